/*
 * Turns a source into conversations and passes them one at a time to a visitor. visit_transcript
 * finds the kind of source, stores in the transcript the object that opens attachments, and runs
 * one of two readers: an unpacked package goes through the same reader as a backup folder, an
 * Android export through its own. read_transcript is the same run with a visitor that collects the
 * conversations. Records carry a `location` instead of bytes, so whoever uses them must keep the
 * transcript's `attachments` alive, and for a backup folder the caller's opened backup as well.
 */
#include "documents/transcript.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "documents/picture.h"
#include "lexora/android/xml_parser.h"
#include "lexora/backup/address_book.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/contacts/contacts.h"
#include "lexora/core/errors.h"
#include "lexora/core/temp_folder.h"
#include "lexora/core/phone_utils.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/messages/message_reader.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_format.h"
#include "lexora/packages/package_opening.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;

namespace {

// Removes an unpacked package's folder however reading ends.
class UnpackedPackage {
public:
    explicit UnpackedPackage(const fs::path& package) : opened_(lexora::open_casebind_package(package)) {}
    ~UnpackedPackage() { opened_.cleanup(); }
    // Not copyable: a copy's destructor would clean up the folder while the first object still
    // reads from it.
    UnpackedPackage(const UnpackedPackage&) = delete;
    UnpackedPackage& operator=(const UnpackedPackage&) = delete;
    const lexora::OpenedPackage& opened() const { return opened_; }

private:
    lexora::OpenedPackage opened_;
};

// A backup's attachments, by their `filename` column; the backup stays open meanwhile.
class BackupAttachments : public AttachmentFiles {
public:
    explicit BackupAttachments(lexora::iPhoneBackup& backup) : backup_(backup) {}
    std::unique_ptr<lexora::ByteReader> open(const std::string& location) override {
        return backup_.open_attachment(location);
    }

private:
    // Not owned. The backup has to outlive this object, which for a backup folder means the caller
    // keeps its extractor open.
    lexora::iPhoneBackup& backup_;
};

// A package's attachments: the package stays unpacked, and opened, until they are read.
class PackageAttachments : public AttachmentFiles {
public:
    // Members are built in the order they are declared, so the package is unpacked before the
    // extractor is given its path. Loading here means `extractor()` and `open` can count on a
    // loaded backup.
    explicit PackageAttachments(const fs::path& package) : package_(package), extractor_(package_.opened().path) {
        extractor_.load();
    }
    lexora::BackupExtractor& extractor() { return extractor_; }
    std::unique_ptr<lexora::ByteReader> open(const std::string& location) override {
        return extractor_.loaded_backup().open_attachment(location);
    }

private:
    UnpackedPackage package_;  // removed after the extractor is closed
    lexora::BackupExtractor extractor_;
};

// An export's attachment parts, written into a private folder as each message is read, so that
// no more than one message's parts are held at once. The folder goes with the object.
class ExportAttachments : public AttachmentFiles {
public:
    ExportAttachments() : folder_(lexora::create_private_temp_dir()) {}
    ~ExportAttachments() override { lexora::remove_tree_quietly(folder_); }
    // Not copyable, as the destructor removes the folder and a copy would take the files from
    // under the original.
    ExportAttachments(const ExportAttachments&) = delete;
    ExportAttachments& operator=(const ExportAttachments&) = delete;

    // Moves the bytes of every attachment of the record into a file of the folder.
    void keep_parts(lexora::MessageRecord& record) {
        // Images have a type of their own and need their own loop; the other three lists share one
        // type and are walked through pointers below. An absent list is skipped.
        if (record.images) {
            for (lexora::ImageAttachment& image : *record.images) keep(image.data, image.location);
        }
        for (auto* list : {&record.videos, &record.audios, &record.files}) {
            if (!*list) continue;
            for (lexora::FileAttachment& file : **list) keep(file.data, file.location);
        }
    }

    // A location is the decimal index that `keep` gave out. The whole text must be a number within
    // `files_`: with three files "2" opens the last one, while "3", "2x", "-1" and an empty text
    // all give null.
    std::unique_ptr<lexora::ByteReader> open(const std::string& location) override {
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(location.data(), location.data() + location.size(), index);
        if (error != std::errc() || end != location.data() + location.size() || index >= files_.size()) return nullptr;
        lexora::os::FilePtr in = lexora::os::open_without_links(folder_, files_[index]);
        if (!in) return nullptr;
        return lexora::read_in_pieces(std::move(in), lexora::os::path_to_utf8(folder_ / files_[index]));
    }

private:
    // Gives the part a file and puts the file's index in `location`, so the first part kept
    // becomes "0" and the next "1". A part without data is left alone, its location included.
    void keep(std::optional<lexora::Bytes>& data, std::optional<std::string>& location) {
        if (!data) return;
        const fs::path file = lexora::os::create_private_file(folder_, "part-", "");
        lexora::os::FilePtr out = lexora::os::open_private_output(file);
        // Empty data still gets a file, so that its location opens like the others. The result of
        // fclose counts too, because buffered bytes may reach the disk only then. `release` hands
        // the file over to that fclose, so the pointer does not close it again; after a short
        // write the pointer still owns the file and closes it as the exception leaves.
        if ((!data->empty() && std::fwrite(data->data(), 1, data->size(), out.get()) != data->size()) ||
            std::fclose(out.release()) != 0)
            throw lexora::InputOutputError("Cannot write " + lexora::os::path_to_utf8(file));
        // Taken before the push, when the size equals the index the new name will have. The bytes
        // are dropped last, once the file is complete.
        location = std::to_string(files_.size());
        files_.push_back(file.filename());
        data.reset();
    }

    fs::path folder_;
    std::vector<fs::path> files_;  // names in folder_, by location
};

// The name followed by whatever details the backup has, in brackets: a device named "Phone" that
// gives only iOS 17.1 becomes "Phone (iOS 17.1)". Without details there are no brackets.
std::string device_text(const lexora::iPhoneBackup& backup) {
    std::string text = backup.device_name().value_or("Unknown device");
    std::vector<std::string> details;
    if (backup.product_type()) details.push_back(*backup.product_type());
    if (backup.ios_version()) details.push_back("iOS " + *backup.ios_version());
    if (backup.serial_number()) details.push_back("serial " + *backup.serial_number());
    if (!details.empty()) {
        text += " (";
        for (std::size_t i = 0; i < details.size(); ++i) text += (i ? ", " : "") + details[i];
        text += ")";
    }
    return text;
}

// A chat's conversation key in the naming rules' form: its participants' normalised numbers
// (an e-mail address or another address without digits as written), joined with "|" for a group.
std::string chat_key(const lexora::ConversationInfo& chat) {
    std::vector<std::string> parts;
    for (const std::string& handle : chat.participants) {
        const std::string normal = lexora::normalize_phone(handle);
        // The e-mail test is needed besides the empty one: an address with digits in it could
        // otherwise be replaced by what normalize_phone makes of those digits.
        parts.push_back(normal.empty() || lexora::is_email_address(handle) ? handle : normal);
    }
    // A chat that lists no participants still gets one part, its own identifier or else "unknown".
    if (parts.empty()) parts.push_back(chat.chat_identifier.empty() ? "unknown" : chat.chat_identifier);
    std::string key;
    for (std::size_t i = 0; i < parts.size(); ++i) key += (i ? "|" : "") + parts[i];
    return key;
}

// Splits the key at its bars and makes one line per part, in the key's order. For "A|B" the parts
// start at 0 and 2, and the next start, 4, is past the size of 3 and ends the loop. Because the
// test is `<=`, an empty key still yields one line.
std::vector<std::string> participant_lines(const std::string& key, const lexora::PhoneMap& names) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t bar = key.find('|', start);
        if (bar == std::string::npos) bar = key.size();
        const std::string part = key.substr(start, bar - start);
        lines.push_back(lexora::get_conversation_subtitle(part, &names));
        start = bar + 1;
    }
    return lines;
}

// `extractor` is loaded.
void read_backup_folder(lexora::BackupExtractor& extractor, const TranscriptRequest& request, Transcript& transcript,
                        const ConversationVisitor& visit, const ReadProgress& progress) {
    lexora::iPhoneBackup& backup = *extractor.backup();
    const lexora::ContactMap contacts = lexora::extract_contacts_from_backup(backup);
    const lexora::PhoneMap names = lexora::to_phone_map(contacts);

    if (transcript.source.device.empty()) transcript.source.device = device_text(backup);
    // An empty number counts as none, so that `owner_phone` stays absent rather than blank.
    if (backup.phone_number() && !backup.phone_number()->empty()) transcript.source.owner_phone = backup.phone_number();
    // For a package visit_transcript has already set the description and the hash of the package
    // file, and these must stand. For a folder the hash is of the messages database file as it
    // lies in the backup, not of a decrypted copy.
    if (transcript.source.kind == SourceKind::Backup) {
        transcript.source.description = backup.is_encrypted() ? "Encrypted iPhone backup folder" : "iPhone backup folder";
        const fs::path db = backup.get_file_path(lexora::MESSAGES_DB_HASH);
        transcript.source.hashed = "messages database as stored (" + lexora::os::path_to_utf8(db) + ")";
        transcript.source.sha256 = lexora::sha256_file_hex(db);
    }

    std::vector<lexora::ConversationInfo> chats = extractor.get_conversations();
    std::vector<lexora::ConversationInfo> chosen;
    // No IDs means all chats. Given IDs are read in the order of the request, and one given twice
    // is read twice.
    if (request.chat_ids.empty()) {
        chosen = chats;
        // Oldest conversation first reads like a file; the listing is newest first.
        std::reverse(chosen.begin(), chosen.end());
    } else {
        for (std::int64_t id : request.chat_ids) {
            auto it = std::find_if(chats.begin(), chats.end(), [id](const auto& c) { return c.chat_id == id; });
            // The choice is checked in full before reading starts, so an unknown ID fails before
            // the visitor has seen a conversation.
            if (it == chats.end()) {
                throw lexora::InvalidValueError("No conversation with chat ID " + std::to_string(id) + " in " +
                                                lexora::os::path_to_utf8(request.source));
            }
            chosen.push_back(*it);
        }
    }

    lexora::iPhoneMessageParser reader(backup);
    // The records name their attachments; the document reads each when it needs it.
    reader.set_reading_attachment_bytes(false);
    // Not used by name again, but held until the function ends so that the reader's scope covers
    // all the calls in the loop.
    auto reading = reader.scope();
    std::size_t n = 0;
    for (const lexora::ConversationInfo& chat : chosen) {
        TranscriptConversation conversation;
        const std::string key = chat_key(chat);
        conversation.identifier = "Chat ID " + std::to_string(chat.chat_id);
        conversation.key = key;
        // A name set on the chat itself goes before one made up from the participants' key.
        conversation.title = chat.display_name.empty() ? lexora::get_conversation_display_name(key, &names) : chat.display_name;
        conversation.subtitle = lexora::get_conversation_subtitle(key, &names);
        conversation.participants = participant_lines(key, names);
        conversation.is_group = chat.is_group;
        if (progress)
            progress("Reading conversation " + std::to_string(++n) + " of " + std::to_string(chosen.size()) + ": " +
                     conversation.title);
        conversation.messages = reader.get_messages(chat.chat_id, request.from, request.to, &names, request.owner_name);
        // Asked with the same chat and dates as the messages above. Different bounds would make
        // the counts disagree with the records shown.
        conversation.unshown = reader.unshown_messages(chat.chat_id, request.from, request.to);
        // The conversation is handed over as a mutable reference and is local to this turn of the
        // loop, so the visitor may move it away; otherwise it is freed before the next chat is
        // read.
        visit(transcript.source, conversation, transcript.attachments.get());
    }
}

// Works in passes: a scan for names, keys and counts, then one reading of the messages that sorts
// them by conversation, then the visits. Unlike a backup's, the records of all chosen
// conversations are in memory before the first visit, though without their attachment bytes.
void read_android_export(const TranscriptRequest& request, Transcript& transcript, const ConversationVisitor& visit,
                         const ReadProgress& progress) {
    transcript.source.description = "Android SMS Backup & Restore export";
    transcript.source.device = "Android phone (the export names no device)";
    transcript.source.hashed = "export file";
    transcript.source.sha256 = lexora::sha256_file_hex(request.source);
    if (progress) progress("Reading the export");

    // The export's own contact names, the only names it carries.
    const lexora::XmlScanResult scan = lexora::scan_xml_metadata(request.source);
    lexora::PhoneMap names;
    for (const auto& [phone, name] : scan.phone_names) names.emplace_back(phone, name);
    const std::optional<std::string> owner_phone = lexora::extract_owner_phone(request.source);
    transcript.source.owner_phone = owner_phone;

    std::vector<std::string> keys = request.conversation_keys;
    if (keys.empty()) {
        for (const auto& [key, stats] : scan.conversations) keys.push_back(key);
    } else {
        // Checked against the scan before any message is read, so a mistyped key fails early. The
        // lookups in the scan further down rely on this.
        for (const std::string& key : keys) {
            if (!scan.conversations.contains(key)) {
                throw lexora::InvalidValueError("No conversation with conversation key " + key + " in " +
                                                lexora::os::path_to_utf8(request.source));
            }
        }
    }

    lexora::XmlParseOptions options;
    options.start_date = request.from;
    options.end_date = request.to;
    // A pointer to the local map, which therefore has to stay in place until the messages have
    // been read.
    options.phone_map = &names;
    options.owner_name = request.owner_name;
    options.extract_videos = true;  // every attachment in the export is hashed
    options.keep_heic_bytes = heic_supported();  // drawn and rendered through libheif
    // One message at a time, its parts moved into private files before the next is read.
    auto parts = std::make_shared<ExportAttachments>();
    // Both pointers share one object: `parts` reaches `keep_parts`, and the transcript's copy
    // keeps the folder after this function returns.
    transcript.attachments = parts;
    std::map<std::string, std::vector<lexora::MessageRecord>> records;
    const lexora::XmlMessageIndex index(request.source, options, std::set<std::string>(keys.begin(), keys.end()));
    index.read_each([&](const lexora::ConversationKey& key, const std::string&, lexora::MessageRecord& record) {
        // Must come before the move below, since it changes the record in place: afterwards the
        // record holds locations where it held bytes.
        parts->keep_parts(record);
        records[key].push_back(std::move(record));
    });

    for (const std::string& key : keys) {
        TranscriptConversation conversation;
        conversation.identifier = "Conversation key " + key;
        conversation.key = key;
        conversation.title = lexora::get_conversation_display_name(key, &names);
        conversation.subtitle = lexora::get_conversation_subtitle(key, &names, owner_phone.value_or(""));
        conversation.participants = participant_lines(key, names);
        conversation.is_group = key.find('|') != std::string::npos;
        // A conversation with no message between the dates has no entry here. It is still visited,
        // with an empty list.
        if (const auto found = records.find(key); found != records.end()) conversation.messages = std::move(found->second);
        // The scan counts what the read returns, messages without a date left out of both.
        conversation.unshown.listed = scan.conversations.find(key)->message_count;
        // With 40 messages listed and 25 read between the dates, 15 are reported as outside them.
        conversation.unshown.outside_dates =
            conversation.unshown.listed - static_cast<std::int64_t>(conversation.messages.size());
        visit(transcript.source, conversation, transcript.attachments.get());
    }
}

}  // namespace

// The error_code forms keep the file system calls from throwing, so a path that cannot be examined
// is reported as not found. Folders are settled first, and the package test sees only paths that
// exist and are not folders.
SourceKind detect_source(const fs::path& source) {
    std::error_code ec;
    if (fs::is_directory(source, ec)) return SourceKind::Backup;
    if (!fs::exists(source, ec)) throw lexora::FileNotFoundError("Source not found: " + lexora::os::path_to_utf8(source));
    if (lexora::is_casebind_package(source)) return SourceKind::Package;
    return SourceKind::AndroidExport;
}

Transcript read_transcript(const TranscriptRequest& request, const ReadProgress& progress) {
    // Collected apart from the transcript, which does not exist in the caller until the visit
    // returns. The visitor moves the conversations out, so messages are not copied.
    std::vector<TranscriptConversation> conversations;
    Transcript transcript = visit_transcript(
        request, [&conversations](const TranscriptSource&, TranscriptConversation& conversation, AttachmentFiles*) {
            conversations.push_back(std::move(conversation));
        }, progress);
    transcript.conversations = std::move(conversations);
    return transcript;
}

Transcript visit_transcript(const TranscriptRequest& request, const ConversationVisitor& visit, const ReadProgress& progress) {
    Transcript transcript;
    transcript.source.path = request.source;
    transcript.source.kind = detect_source(request.source);
    transcript.from = request.from;
    transcript.to = request.to;
    switch (transcript.source.kind) {
        case SourceKind::Backup:
            if (!request.opened_backup) throw lexora::WrongStateError("The backup folder was not opened");
            // This refers to the backup inside the caller's extractor. The returned transcript can
            // open attachments only as long as that extractor lives.
            transcript.attachments = std::make_shared<BackupAttachments>(request.opened_backup->loaded_backup());
            read_backup_folder(*request.opened_backup, request, transcript, visit, progress);
            break;
        case SourceKind::Package: {
            transcript.source.description = ".casebind package";
            transcript.source.hashed = "package file";
            transcript.source.sha256 = lexora::sha256_file_hex(request.source);
            if (progress) progress("Unpacking the package");
            // The transcript's pointer keeps the package unpacked after this block, so attachments
            // can still be opened. When its last owner goes, the extractor is closed and then the
            // folder removed.
            auto package = std::make_shared<PackageAttachments>(request.source);
            transcript.attachments = package;
            read_backup_folder(package->extractor(), request, transcript, visit, progress);
            break;
        }
        case SourceKind::AndroidExport:
            read_android_export(request, transcript, visit, progress);
            break;
    }
    return transcript;
}

// An absent list counts as zero: two images, one audio and no other lists give 3. Entries are
// counted whether they hold bytes or a location.
std::size_t attachment_count(const lexora::MessageRecord& record) {
    std::size_t n = 0;
    for (const auto* list : {&record.videos, &record.audios, &record.files}) n += *list ? (*list)->size() : 0;
    return n + (record.images ? record.images->size() : 0);
}

}  // namespace casebind::documents
