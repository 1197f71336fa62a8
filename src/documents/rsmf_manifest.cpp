/*
 * Turns the records of one conversation into people, events, attachments, reactions and edits held
 * in memory, then renders these as the JSON manifest and as plain text. rsmf_conversation() runs a
 * Builder once over the records; attachments are only named and pointed to, with no bytes read
 * from storage here. rsmf_part_events() copies out a range of events, and that list is what
 * rsmf_part_participants(), rsmf_manifest() and rsmf_body_text() take beside the conversation.
 * People are kept once in a map by ID, and events, reactions and edits refer to them by that ID,
 * so an ID must be in the map before the manifest is made.
 */
#include "documents/rsmf_manifest.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lexora/core/phone_utils.h"

namespace casebind::documents {

namespace {

// The owner gets a fixed ID rather than one made from an account, because sent records are
// recognised by is_sent and the owner's phone number may be unknown.
const char* const OWNER_ID = "owner";

// Only `text` is put in lower case, so `end` must be passed in lower case already. The length test
// comes first because the subtraction after it would wrap round for a text shorter than `end`.
bool ends_with(const std::string& text, std::string_view end) {
    const std::string low = ascii_lower(text);
    return low.size() >= end.size() && low.compare(low.size() - end.size(), end.size(), end) == 0;
}

// The participant ID of an account: an address as written, a number in its normalised digits.
std::string account_id(const std::string& account) {
    // Different spellings of one number meet in the same digits and so in one participant. The
    // e-mail test matters for an address with digits in it, which must not be cut down to them; an
    // account that gives no digits stays as it is.
    const std::string digits = lexora::normalize_phone(account);
    return digits.empty() || lexora::is_email_address(account) ? account : digits;
}

// A name that is a plain file name in every unpacker: no folder parts, none of the characters
// Windows refuses, no leading dot.
std::string file_name_of(const std::string& display) {
    // For example "a/b:c.jpg. " becomes "a_b_c.jpg". Bytes above 0x7F pass unchanged, so UTF-8
    // names keep their letters.
    std::string name;
    for (char c : display) {
        const unsigned char u = static_cast<unsigned char>(c);
        name += (u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) ? '_' : c;
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    // Trimming can leave nothing, as with "...", so the fallback has to come before front() is
    // called. The leading dot is looked at last because trimming spaces can bring one to the
    // front: " .x" ends as "_.x".
    if (name.empty()) name = "attachment";
    if (name.front() == '.') name.insert(name.begin(), '_');
    return name;
}

// Used only to name attachments that have no file name. A type not in the table gives an empty
// string, so the made-up name then has no extension.
std::string extension_for(const std::string& content_type) {
    static const std::map<std::string, std::string> known = {
        {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},   {"image/heic", ".heic"},
        {"image/heif", ".heif"}, {"video/mp4", ".mp4"}, {"video/quicktime", ".mov"}, {"audio/mpeg", ".mp3"},
        {"audio/mp4", ".m4a"}, {"audio/x-caf", ".caf"}, {"application/pdf", ".pdf"}};
    auto it = known.find(ascii_lower(content_type));
    return it == known.end() ? "" : it->second;
}

// Either sign is enough: the type may be absent or general while the name still tells, and the
// other way round.
bool is_heic(const RsmfAttachment& a) {
    const std::string type = ascii_lower(a.content_type);
    return type == "image/heic" || type == "image/heif" || ends_with(a.display, ".heic") || ends_with(a.display, ".heif");
}

// Names in rsmf.zip, unique whatever their case (unpackers on Windows and macOS fold it).
class ZipNames {
public:
    // A number goes before the extension so that the file still opens by its type: after
    // "IMG.JPG", a wanted "img.jpg" becomes "img_2.jpg" and the next one "img_3.jpg". Each
    // candidate is tested again, since a numbered name may itself have been taken as a real one.
    std::string take(const std::string& wanted) {
        std::string name = file_name_of(wanted);
        const std::size_t dot = name.rfind('.');
        const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        for (int n = 2; taken_.count(ascii_lower(name)); ++n) name = stem + "_" + std::to_string(n) + ext;
        taken_.insert(ascii_lower(name));
        return name;
    }

private:
    // The manifest's own name is taken from the start, so an attachment called
    // "rsmf_manifest.json" goes in as "rsmf_manifest_2.json" and cannot displace it.
    std::unordered_set<std::string> taken_{"rsmf_manifest.json"};
};

// Good for one build() call, which moves the result out. It holds references to its arguments, and
// the attachments it makes point at bytes inside the conversation's records, so the conversation
// must outlive the result too.
class Builder {
public:
    Builder(const TranscriptSource& source, const TranscriptConversation& conversation, const std::string& owner_name)
        : source_(source), conversation_(conversation), owner_name_(owner_name) {}

    // The order counts: the owner and the members come first so that they head the participant
    // list, then the events, and the reactions last, once each event has its final place.
    RsmfConversation build() {
        result_.id = conversation_.identifier;
        result_.display = conversation_.title;
        result_.platform = rsmf_application(source_.kind);
        result_.group = conversation_.is_group;
        result_.custodian = OWNER_ID;
        RsmfParticipant owner{OWNER_ID, owner_name_, source_.owner_phone.value_or("")};
        result_.people[OWNER_ID] = owner;
        result_.participants.push_back(OWNER_ID);
        members();

        // The GUIDs are gathered in a pass of their own because a reaction may stand before its
        // message in the list. Tapbacks are left out, so a reaction aimed at another reaction is
        // not attached to it.
        std::unordered_set<std::string> message_guids;
        for (const lexora::MessageRecord& r : conversation_.messages) {
            if (r.guid && !r.is_tapback.value_or(false)) message_guids.insert(*r.guid);
        }
        std::vector<const lexora::MessageRecord*> reactions;
        for (const lexora::MessageRecord& r : conversation_.messages) {
            // A reaction is folded into its message only if that message is in this conversation.
            // Otherwise it stays an event of its own, so that it is not lost.
            if (r.is_tapback.value_or(false) && r.reaction_target_guid && message_guids.count(*r.reaction_target_guid)) {
                reactions.push_back(&r);
            } else {
                result_.events.push_back(event_of(r));
            }
        }
        // react() keeps a reference into the event list and looks its target up by GUID, so no
        // event may be added from here on.
        for (const lexora::MessageRecord* r : reactions) react(*r);
        return std::move(result_);
    }

private:
    // The conversation's members from its key, named by their line of the conversation's listing.
    void members() {
        // The key is split at '|' and its nth part is paired with the nth name of the listing;
        // where the listing is shorter, the part serves as the name. The loop ends because the
        // last part sets `start` one past the key's size. An empty key gives no members.
        std::size_t start = 0, n = 0;
        while (start <= conversation_.key.size() && !conversation_.key.empty()) {
            std::size_t bar = conversation_.key.find('|', start);
            if (bar == std::string::npos) bar = conversation_.key.size();
            const std::string part = conversation_.key.substr(start, bar - start);
            const std::string display = n < conversation_.participants.size() ? conversation_.participants[n] : part;
            const std::string id = person(display, part, false);
            // Two parts of the key can come down to the same ID, for instance one number written
            // in two ways; the member is then listed once.
            if (std::find(result_.participants.begin(), result_.participants.end(), id) == result_.participants.end())
                result_.participants.push_back(id);
            start = bar + 1;
            ++n;
        }
    }

    // The ID of someone named `name` with the account `account` ("" when unknown); the owner has
    // no account in the records. A member's line of the listing names them until a record
    // gives the name they go by.
    std::string person(const std::string& name, const std::string& account, bool as_named = true) {
        // Someone without an account is told apart by name alone, and the "name:" prefix keeps
        // such an ID from being taken for an account. All who have neither share the ID "unknown".
        std::string id = account.empty() ? (name.empty() ? "unknown" : "name:" + name) : account_id(account);
        auto [it, fresh] = result_.people.try_emplace(id);
        // A name is set when the ID is new and may be replaced once more, as erase() gives 1 only
        // while the ID is still marked as named by the listing. Listed as "Ann Example" and called
        // "Ann" in the first record, a member becomes "Ann"; a later "Annie" changes nothing.
        if (fresh || (as_named && listing_named_.erase(id) && !name.empty())) it->second = {id, name.empty() ? id : name, account};
        if (fresh && !as_named) listing_named_.insert(id);
        return id;
    }
    // A sent record is the owner's whatever name or number it carries, so person() is not asked
    // and makes no second entry for the owner.
    std::string sender(const lexora::MessageRecord& r) {
        return r.is_sent ? OWNER_ID : person(r.sender_name, r.sender_phone.value_or(""));
    }
    // Group changes have no sent flag, so the owner is known by name, and only when no phone is
    // given. The name passed in for the owner must therefore be the one these records use, or the
    // owner shows up as a separate person.
    std::string actor(const std::string& name, const std::optional<std::string>& phone) {
        if (!phone && name == owner_name_) return OWNER_ID;
        return person(name, phone.value_or(""));
    }

    // Repeats of an ID are numbered: "g", then "g_2", then "g_3". The insertion is the test
    // itself, so the ID returned is already reserved.
    std::string unique_event_id(std::string id) {
        const std::string base = id;
        for (int n = 2; !event_ids_.insert(id).second; ++n) id = base + "_" + std::to_string(n);
        return id;
    }

    // Both people go through actor(), which also enters them among the conversation's people, so
    // the manifest can look up whichever becomes the participant. `whom` is empty only when the
    // change names no target, as person() does not return an empty ID.
    void group_change(RsmfEvent& e, const lexora::MessageEvent& change) {
        const std::string who = actor(change.actor_name, change.actor_phone);
        const std::string whom = change.target_name ? actor(*change.target_name, change.target_phone) : "";
        const std::string target_name = change.target_name.value_or("someone");
        e.custom.emplace_back("group_change", change.kind);
        e.custom.emplace_back("actor", who);
        // The participant is the one who joins or leaves, not the one who did it. If Ann removes
        // Bob, the event is a "leave" by Bob, with Ann in the "actor" field and in the body.
        // Without a target the actor stands in and the body says "someone".
        if (change.kind == "member_added" || change.kind == "member_removed") {
            e.type = change.kind == "member_added" ? "join" : "leave";
            e.participant = whom.empty() ? who : whom;
            e.body = change.actor_name + (change.kind == "member_added" ? " added " : " removed ") + target_name;
        } else if (change.kind == "member_left") {
            e.type = "leave";
            e.participant = who;
            e.body = change.actor_name + " left the conversation";
        } else if (change.kind == "renamed") {
            e.type = "disclaimer";
            e.participant = who;
            e.body = change.actor_name + " named the conversation \"" + change.new_name.value_or("") + "\"";
            if (change.new_name && !change.new_name->empty()) e.custom.emplace_back("new_name", *change.new_name);
        } else {
            // Kinds not handled above also end here with a general sentence; their exact kind is
            // still in the "group_change" field.
            e.type = "disclaimer";
            e.participant = who;
            e.body = change.actor_name + (change.kind == "photo_changed" ? " changed the group photo" : " changed the group");
        }
    }

    // Bytes held in the record are pointed to, not copied, and give the size at once. Failing
    // that, the stored name is kept for the bytes to be found by. With neither, the attachment is
    // only noted as missing and uses up no name in the ZIP.
    void add_attachment(RsmfEvent& e, const std::string& display, const std::string& type, const lexora::Bytes* data,
                        const std::optional<std::string>& stored_name) {
        RsmfAttachment a;
        a.display = display;
        a.content_type = type;
        if (data) {
            a.data = data;
            a.size = data->size();
        } else if (stored_name && !stored_name->empty()) {
            a.stored_name = stored_name;
        } else {
            e.missing.push_back(display);
            e.custom.emplace_back("missing_attachment", display);
            return;
        }
        a.id = names_.take(display);
        const bool heic = is_heic(a);
        // Copied now because `a` is moved into the list on the next line, and the rendering needs
        // the ID afterwards.
        const std::string original = a.id;
        e.attachments.push_back(std::move(a));
        if (heic) {
            // Review shows only PNG, JPEG and GIF pictures inline: a JPEG rendering goes beside.
            RsmfAttachment rendering;
            // The name is made from the ZIP name, not the display name, so the two files stay
            // recognisable as a pair: "IMG_1_2.heic" gives "IMG_1_2.jpg". The entry has no bytes
            // or stored name of its own; rendering_of tells which entry it belongs to.
            const std::size_t dot = original.rfind('.');
            rendering.display = (dot == std::string::npos ? original : original.substr(0, dot)) + ".jpg";
            rendering.id = names_.take(rendering.display);
            rendering.content_type = "image/jpeg";
            rendering.rendering_of = original;
            e.attachments.push_back(std::move(rendering));
        }
    }

    void attachments(RsmfEvent& e, const lexora::MessageRecord& r) {
        if (r.images) {
            for (const lexora::ImageAttachment& i : *r.images) {
                // Pictures without a name all start as, say, "image.heic"; take() then numbers
                // their ZIP names while the display name stays the same.
                const std::string display = i.filename && !i.filename->empty() ? *i.filename : "image" + extension_for(i.type);
                add_attachment(e, display, i.type, i.data ? &*i.data : nullptr, i.location);
            }
        }
        for (const auto* list : {&r.videos, &r.audios, &r.files}) {
            if (!*list) continue;
            for (const lexora::FileAttachment& f : **list) {
                const std::string display = f.filename && !f.filename->empty() ? *f.filename : "attachment" + extension_for(f.content_type);
                add_attachment(e, display, f.content_type, f.data ? &*f.data : nullptr, f.location);
            }
        }
    }

    // Reads e.participant for the edits, so it must run after the sender has been set.
    void history(RsmfEvent& e, const lexora::MessageRecord& r) {
        if (r.edits && !r.edits->empty()) {
            const std::vector<lexora::MessageEdit>& versions = *r.edits;
            for (std::size_t i = 0; i < versions.size(); ++i) {
                RsmfEdit edit;
                edit.participant = e.participant;
                const bool last = i + 1 == versions.size();
                edit.previous = versions[i].text;
                // Each stored version is paired with the one that replaced it, and the last with
                // the current text. The time of an edit is thus that of the newer version: "a"
                // from 10:00 and "b" from 10:05, with text "c" edited at 10:09, give a to b at
                // 10:05 and b to c at 10:09.
                edit.next = last ? std::optional<std::string>(r.text) : versions[i + 1].text;
                if (!last) {
                    edit.timestamp = utc_timestamp(versions[i + 1].timestamp);
                } else if (r.edited_at) {
                    edit.timestamp = utc_timestamp(*r.edited_at);
                }
                e.edits.push_back(std::move(edit));
            }
        }
        if (r.edited_at) e.custom.emplace_back("edited_at", utc_timestamp(*r.edited_at));
        if (r.unsent_at) {
            e.custom.emplace_back("unsent_at", utc_timestamp(*r.unsent_at));
            // Only a message unsent as a whole counts as deleted. If parts of it remain, the event
            // stays live and the numbers of the unsent parts are listed, as in "0, 2".
            if (lexora::is_wholly_unsent(r)) {
                e.deleted = true;
            } else if (r.unsent_parts && !r.unsent_parts->empty()) {
                std::string parts;
                for (std::int64_t p : *r.unsent_parts) parts += (parts.empty() ? "" : ", ") + std::to_string(p);
                e.custom.emplace_back("unsent_parts", parts);
            }
        }
        if (r.deleted_at) {
            e.deleted = true;
            e.custom.emplace_back("recently_deleted_at", utc_timestamp(*r.deleted_at));
        }
        // The parent is a GUID, which matches the target because event_of() uses a record's GUID
        // as the event ID when there is one.
        if (r.reply_to_guid) e.parent = r.reply_to_guid;
    }

    RsmfEvent event_of(const lexora::MessageRecord& r) {
        RsmfEvent e;
        const std::size_t n = result_.events.size() + 1;
        // The GUID comes first as replies point to it, then the row, as in "M42", and last the
        // event's place counted from 1, as in "E7".
        e.id = unique_event_id(r.guid ? *r.guid : r.row_id ? "M" + std::to_string(*r.row_id) : "E" + std::to_string(n));
        if (r.dated) e.timestamp = utc_timestamp(r.timestamp);
        if (r.event) {
            group_change(e, *r.event);
        } else {
            e.participant = sender(r);
            e.direction = r.is_sent ? "outgoing" : "incoming";
            e.body = r.text;
            // A tapback reaches this point only when build() found no message for it, so the GUID
            // it was aimed at is kept as a field.
            if (r.is_tapback.value_or(false) && r.reaction_target_guid)
                e.custom.emplace_back("reaction_to_guid", *r.reaction_target_guid);
            attachments(e, r);
            history(e, r);
            if (r.link_preview) e.custom.emplace_back("link_preview_url", r.link_preview->url);
        }
        if (r.guid) e.custom.emplace_back("guid", *r.guid);
        if (r.service && !r.service->empty()) e.custom.emplace_back("service", *r.service);
        if (r.row_id) e.custom.emplace_back("row_id", std::to_string(*r.row_id));
        // The lack of a date is said outright, since the event otherwise just has no timestamp.
        if (!r.dated) e.custom.emplace_back("date", "none stored");
        // The event is appended only after this returns, so the current size is the index it will
        // get.
        if (r.guid) event_by_guid_[*r.guid] = result_.events.size();
        return e;
    }

    // The lookup by at() does not throw here: build() passes on only reactions whose target GUID
    // belongs to a message, and event_of() has entered each of those.
    void react(const lexora::MessageRecord& r) {
        RsmfEvent& target = result_.events[event_by_guid_.at(*r.reaction_target_guid)];
        // The reaction is what stands before the phrase: "Liked Reacted to a photo" gives "Liked".
        // Text without the phrase is taken whole.
        const std::size_t cut = r.text.find(" Reacted to");
        std::string value = cut == std::string::npos ? r.text : r.text.substr(0, cut);
        if (value.empty()) value = "reaction";
        const std::string who = sender(r);
        auto it = std::find_if(target.reactions.begin(), target.reactions.end(), [&](const auto& x) { return x.value == value; });
        // Equal reactions share one entry that gathers their senders. The iterator is taken anew
        // from insert(), because growing the vector can make the old one invalid.
        if (it == target.reactions.end()) it = target.reactions.insert(target.reactions.end(), RsmfReaction{value, {}});
        it->participants.push_back(who);
    }

    const TranscriptSource& source_;
    const TranscriptConversation& conversation_;
    const std::string& owner_name_;
    RsmfConversation result_;
    ZipNames names_;
    std::unordered_set<std::string> event_ids_;
    // IDs whose display name so far comes only from the conversation's listing.
    std::unordered_set<std::string> listing_named_;
    // Holds indices rather than pointers, because the event list moves in memory as it grows.
    std::unordered_map<std::string, std::size_t> event_by_guid_;
};

// Pairs with an empty name or value are dropped, and the "custom" key is left out when none
// remain, so callers may add fields without testing them first.
void add_custom(lexora::OrderedJson& object, const std::vector<std::pair<std::string, std::string>>& custom) {
    lexora::OrderedJson list = lexora::OrderedJson::array();
    for (const auto& [name, value] : custom) {
        if (!name.empty() && !value.empty()) list.push_back({{"name", name}, {"value", value}});
    }
    if (!list.empty()) object["custom"] = std::move(list);
}

lexora::OrderedJson event_json(const RsmfConversation& conversation, const RsmfEvent& e) {
    lexora::OrderedJson j;
    j["id"] = e.id;
    j["type"] = e.type;
    j["participant"] = e.participant;
    j["conversation"] = conversation.id;
    if (e.timestamp) j["timestamp"] = *e.timestamp;
    if (e.direction) j["direction"] = *e.direction;
    j["body"] = e.body;
    // Worked on as a copy since the event is const and its attachments add hashes and rendering
    // links; the list is therefore written at the very end.
    std::vector<std::pair<std::string, std::string>> custom = e.custom;
    if (!e.attachments.empty()) {
        lexora::OrderedJson list = lexora::OrderedJson::array();
        for (const RsmfAttachment& a : e.attachments) {
            list.push_back({{"id", a.id}, {"display", a.display}, {"size", a.size}});
            if (!a.sha256.empty()) custom.emplace_back("SHA-256 of " + a.id, a.sha256);
            if (!a.rendering_of.empty()) custom.emplace_back("JPEG rendering of " + a.rendering_of, a.id);
        }
        j["attachments"] = std::move(list);
    }
    if (!e.reactions.empty()) {
        lexora::OrderedJson list = lexora::OrderedJson::array();
        for (const RsmfReaction& r : e.reactions)
            list.push_back({{"value", r.value}, {"count", r.participants.size()}, {"participants", r.participants}});
        j["reactions"] = std::move(list);
    }
    if (!e.edits.empty()) {
        lexora::OrderedJson list = lexora::OrderedJson::array();
        for (const RsmfEdit& edit : e.edits) {
            lexora::OrderedJson one{{"participant", edit.participant}};
            if (edit.timestamp) one["timestamp"] = *edit.timestamp;
            if (edit.previous) one["previous"] = *edit.previous;
            if (edit.next) one["new"] = *edit.next;
            list.push_back(std::move(one));
        }
        j["edits"] = std::move(list);
    }
    if (e.deleted) j["deleted"] = true;
    if (e.parent) j["parent"] = *e.parent;
    add_custom(j, custom);
    return j;
}

}  // namespace

// Any source kind other than the Android export gets the iMessage label, so a new kind needs its
// own case here.
std::string rsmf_application(SourceKind kind) { return kind == SourceKind::AndroidExport ? "Android SMS/MMS" : "iMessage/SMS"; }

// The time is converted before "Z" is added: the mark says UTC, and on an unconverted local time
// it would shift the moment by the zone's offset.
std::string utc_timestamp(const lexora::LocalDateTime& when) {
    return lexora::LocalDateTime::utc_from_unix_seconds(when.to_unix_seconds()).iso8601() + "Z";
}

RsmfConversation rsmf_conversation(const TranscriptSource& source, const TranscriptConversation& conversation,
                                   const std::string& owner_name) {
    return Builder(source, conversation, owner_name).build();
}

// Takes the events from `first` up to but not including `last`; the caller must keep first <= last
// <= the number of events, as nothing checks it here. With 250 events split by 100, the third part
// is 200 to 250. The conversation itself is not changed.
std::vector<RsmfEvent> rsmf_part_events(const RsmfConversation& conversation, std::size_t first, std::size_t last) {
    std::vector<RsmfEvent> events(conversation.events.begin() + static_cast<std::ptrdiff_t>(first),
                                  conversation.events.begin() + static_cast<std::ptrdiff_t>(last));
    std::unordered_set<std::string> ids;
    for (const RsmfEvent& e : events) ids.insert(e.id);
    for (RsmfEvent& e : events) {
        // A parent must be an event of the same file. A reply in part 2 to a message in part 1
        // loses its parent link, but keeps the GUID as a custom field.
        if (e.parent && !ids.count(*e.parent)) {
            e.custom.emplace_back("reply_to_guid", *e.parent);
            e.parent.reset();
        }
    }
    return events;
}

// Starts with the members, in their order, and appends anyone else this part mentions, such as a
// sender or reactor who is not in the conversation's key. The set only guards against repeats; the
// vector keeps the order.
std::vector<std::string> rsmf_part_participants(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events) {
    std::vector<std::string> ids = conversation.participants;
    std::set<std::string> seen(ids.begin(), ids.end());
    auto add = [&](const std::string& id) {
        if (!id.empty() && seen.insert(id).second) ids.push_back(id);
    };
    for (const RsmfEvent& e : events) {
        add(e.participant);
        for (const RsmfReaction& r : e.reactions)
            for (const std::string& p : r.participants) add(p);
        for (const RsmfEdit& edit : e.edits) add(edit.participant);
    }
    return ids;
}

lexora::OrderedJson rsmf_manifest(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events) {
    lexora::OrderedJson manifest;
    manifest["version"] = "2.0.0";
    lexora::OrderedJson people = lexora::OrderedJson::array();
    for (const std::string& id : rsmf_part_participants(conversation, events)) {
        // at() throws for an unknown ID. The IDs set by Builder are all either the owner's or come
        // from person(), and both are entered in the map.
        const RsmfParticipant& p = conversation.people.at(id);
        lexora::OrderedJson one{{"id", p.id}, {"display", p.display}};
        if (!p.account_id.empty()) one["account_id"] = p.account_id;
        people.push_back(std::move(one));
    }
    manifest["participants"] = std::move(people);
    // Lists only the conversation's own members, whereas the participants above also cover others
    // seen in these events.
    manifest["conversations"] = lexora::OrderedJson::array({lexora::OrderedJson{
        {"id", conversation.id},
        {"display", conversation.display},
        {"platform", conversation.platform},
        {"type", conversation.group ? "channel" : "direct"},
        {"participants", conversation.participants},
        {"custodian", conversation.custodian},
    }});
    lexora::OrderedJson list = lexora::OrderedJson::array();
    for (const RsmfEvent& e : events) list.push_back(event_json(conversation, e));
    manifest["events"] = std::move(list);
    return manifest;
}

// Lines end in CRLF, as e-mail text requires. Give it the same events as the manifest, so that the
// readable text and the JSON tell of the same part.
std::string rsmf_body_text(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events,
                           const std::string& heading) {
    auto name = [&conversation](const std::string& id) {
        auto it = conversation.people.find(id);
        return it == conversation.people.end() ? id : it->second.display;
    };
    std::string text = heading + "\r\n";
    std::string members;
    for (const std::string& id : conversation.participants) members += (members.empty() ? "" : ", ") + name(id);
    text += "Participants: " + members + "\r\n\r\n";
    for (const RsmfEvent& e : events) {
        const std::string when = e.timestamp.value_or("(no date)");
        // Joins, leaves and other changes take a single line without a sender, because their body
        // already names who did what.
        if (e.type != "message") {
            text += when + "  -- " + e.body + "\r\n\r\n";
            continue;
        }
        text += when + "  " + name(e.participant) + (e.deleted ? " (deleted)" : "") + "\r\n";
        std::size_t start = 0;
        // Each line of the body is indented by itself, and a '\r' before the '\n' is dropped so
        // that "a\r\nb" does not end up with doubled returns. An empty body gives no line, and a
        // final newline no extra one.
        while (start < e.body.size()) {
            std::size_t end = e.body.find('\n', start);
            if (end == std::string::npos) end = e.body.size();
            std::string line = e.body.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            text += "    " + line + "\r\n";
            start = end + 1;
        }
        for (const RsmfAttachment& a : e.attachments) text += "    [Attachment: " + a.display + ", " + std::to_string(a.size) + " bytes]\r\n";
        for (const std::string& m : e.missing) text += "    [Attachment not in the source: " + m + "]\r\n";
        for (const std::string& u : e.unreadable) text += "    [Attachment could not be read: " + u + "]\r\n";
        // Only the earlier text is shown, as the current one is already printed as the body.
        for (const RsmfEdit& edit : e.edits) text += "    [Edited; earlier: " + edit.previous.value_or("") + "]\r\n";
        for (const RsmfReaction& r : e.reactions) {
            std::string who;
            for (const std::string& p : r.participants) who += (who.empty() ? "" : ", ") + name(p);
            text += "    [" + r.value + " from " + who + "]\r\n";
        }
        text += "\r\n";
    }
    return text;
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences are not broken. Taking each char as
// unsigned also keeps negative values away from tolower(), for which they are undefined.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return text;
}

}  // namespace casebind::documents
