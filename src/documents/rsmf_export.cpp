/*
 * Writes a conversation as .rsmf files, each an e-mail holding the conversation as text and a zip
 * of its manifest and attachments. RsmfWriter::write builds the events, finds a size and a reader
 * for the attachments, picks the file names, and then makes the zip and the e-mail of each part in
 * turn. Attachments are passed along as functions that open a new reader, so they can be read more
 * than once and streamed into the zip. Their hashes are taken on the way in, which is why the
 * manifest goes in last. The names given out are kept between calls, so conversations do not share
 * a file.
 */
#include "documents/rsmf_export.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>

#include "documents/document_output.h"
#include "documents/picture.h"
#include "documents/rsmf_manifest.h"
#include "documents/rsmf_mime.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/output_silencer.h"
#include "lexora/core/phone_utils.h"
#include "lexora/core/temp_folder.h"
#include "lexora/core/unfinished_file.h"
#include "lexora/core/version.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;

namespace {

const char* const BOUNDARY = "=_casebind_rsmf_part";  // "=_" occurs in no base64 or quoted-printable text
const char* const MANIFEST_NAME = "rsmf_manifest.json";
// A picture read whole to draw its JPEG rendering; larger ones go without a rendering.
constexpr std::uint64_t MAX_RENDERED_PICTURE = 128ull * 1024 * 1024;

using Read = std::function<std::size_t(std::uint8_t* out, std::size_t capacity)>;

// Content read through a function, hashed as it passes when asked, and held to the size the
// manifest states: a file that changed meanwhile fails the archive instead of belying it.
class PieceReader : public lexora::zip::ContentReader {
public:
    // The hash is borrowed, not owned, and must outlive the reader; null means that nothing is
    // hashed.
    PieceReader(Read read, lexora::Sha256* sha = nullptr) : read_(std::move(read)), sha_(sha) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        const std::size_t n = read_(out, capacity);
        // Hashes just the bytes delivered, not the whole buffer; a read of 0 marks the end and
        // adds nothing.
        if (n && sha_) sha_->update(out, n);
        return n;
    }

private:
    Read read_;
    lexora::Sha256* sha_;
};

// The reader refers to the bytes without copying them, so they must outlive it. Its position lives
// in the lambda, hence mutable, and each reader starts at 0. At the end the remaining size is 0,
// so further reads return 0.
std::unique_ptr<lexora::zip::ContentReader> bytes_reader(const lexora::Bytes& data) {
    return std::make_unique<PieceReader>([&data, at = std::size_t{0}](std::uint8_t* out, std::size_t capacity) mutable {
        const std::size_t n = std::min(capacity, data.size() - at);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, out);
        at += n;
        return n;
    });
}

// Found means that the size and the open function are set. Absent and Unreadable are kept apart
// because the reader of the export is told which of the two happened.
enum class Located { Found, Absent, Unreadable };

// How the attachment's bytes are read from the source, and how many there are. The count is read
// through where the source cannot tell it. `why` says what failed when the source holds the file
// but it cannot be read (damaged, not decryptable).
Located locate_stored(RsmfAttachment& a, AttachmentFiles& files, std::string& why) {
    std::unique_ptr<lexora::ByteReader> probe;
    try {
        lexora::ScopedOutputSilencer quiet;
        probe = files.open(*a.stored_name);
        if (!probe) return Located::Absent;
        if (const std::optional<std::uint64_t> size = probe->size()) {
            a.size = *size;
        } else {
            // Reads the content once in pieces of 64 KiB just to count it; the zip member needs
            // its size before its bytes are streamed.
            std::vector<std::uint8_t> piece(1 << 16);
            a.size = 0;
            while (const std::size_t n = probe->read(piece.data(), piece.size())) a.size += n;
        }
    } catch (const std::exception& e) {
        why = e.what();
        return Located::Unreadable;
    }
    // Opens the file anew at each call, so a rendering and the zip can both read it from the
    // start. The location is copied because the attachment may move within its vector, but the
    // files object is held by reference and must outlive the conversation's export.
    a.open = [&files, location = *a.stored_name]() -> std::unique_ptr<lexora::zip::ContentReader> {
        std::shared_ptr<lexora::ByteReader> in = files.open(location);
        if (!in) throw lexora::InputOutputError("The source no longer holds " + location);
        // A shared pointer, since std::function needs a callable that can be copied and a unique
        // pointer cannot be.
        return std::make_unique<PieceReader>([in](std::uint8_t* out, std::size_t n) { return in->read(out, n); });
    };
    return Located::Found;
}

// Needs open and size to be set already. The buffer is allocated at the stated size and filled in
// as many reads as it takes; if the content ends early, the result is cut to what arrived.
lexora::Bytes read_whole(RsmfAttachment& a) {
    lexora::Bytes bytes(a.size);
    std::unique_ptr<lexora::zip::ContentReader> in = a.open();
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t n = in->read(bytes.data() + at, bytes.size() - at);
        if (n == 0) break;
        at += n;
    }
    bytes.resize(at);
    return bytes;
}

// The rendering's JPEG file in `folder`; false when the picture cannot be drawn.
bool render_jpeg(RsmfAttachment& rendering, RsmfAttachment& original, const fs::path& folder) {
    // The size is tested before read_whole allocates that much memory. An original without an open
    // function has no bytes to draw from.
    if (!original.open || original.size > MAX_RENDERED_PICTURE) return false;
    const fs::path file = folder / rendering.id;
    try {
        if (!write_jpeg(read_whole(original), file, 90)) return false;
    } catch (const std::exception&) {
        // A picture that fails to read or draw costs the export its rendering, not the
        // conversation.
        return false;
    }
    std::error_code ec;
    rendering.size = fs::file_size(file, ec);
    if (ec) return false;
    // The reader opens the file by its path later, while the zip is written, so the folder must
    // stay until the last part is done.
    rendering.open = [file] { return lexora::zip::open_file_reader(file); };
    return true;
}

// Gives every attachment its reader and size; those the source lacks become missing ones, and
// HEIC pictures get their JPEG renderings (dropped when they cannot be drawn).
void locate_attachments(RsmfConversation& conversation, AttachmentFiles* files, const fs::path& folder) {
    // Works in two passes over each event's attachments. The first settles which originals can be
    // read, the second draws renderings from them, so their order in the list does not matter.
    // Removal waits until both are done, as erasing earlier would shift the elements that the
    // loops and the search refer to.
    for (RsmfEvent& e : conversation.events) {
        std::set<std::string> gone;
        for (RsmfAttachment& a : e.attachments) {
            if (a.data) {
                a.open = [data = a.data] { return bytes_reader(*data); };
            } else if (a.stored_name) {
                std::string why;
                const Located located = files ? locate_stored(a, *files, why) : Located::Absent;
                if (located == Located::Found) continue;
                gone.insert(a.id);
                if (located == Located::Absent) {
                    e.missing.push_back(a.display);
                    // The loss is noted twice, in the event's own list and among its custom
                    // values, because the attachment itself is erased below.
                    e.custom.emplace_back("missing_attachment", a.display);
                } else {
                    e.unreadable.push_back(a.display + " (" + why + ")");
                    e.custom.emplace_back("unreadable_attachment", a.display + ": " + why);
                    lexora::get_logger().warning("Attachment " + a.display + " could not be read: " + why);
                }
            }
        }
        for (RsmfAttachment& a : e.attachments) {
            if (a.rendering_of.empty()) continue;
            auto original = std::find_if(e.attachments.begin(), e.attachments.end(), [&a](const auto& o) { return o.id == a.rendering_of; });
            // A rendering goes when its original is gone, is not in this event, or cannot be
            // drawn. The original stays in the last case.
            if (gone.count(a.rendering_of) || original == e.attachments.end() || !render_jpeg(a, *original, folder)) gone.insert(a.id);
        }
        std::erase_if(e.attachments, [&gone](const RsmfAttachment& a) { return gone.count(a.id) != 0; });
    }
}

std::time_t now() { return std::time(nullptr); }

// rsmf.zip of the run of events in `folder`: its attachments streamed and hashed, then the
// manifest written with their hashes once every one of them is in.
fs::path write_zip(const RsmfConversation& conversation, std::vector<RsmfEvent>& events, const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path zip_path = folder / "rsmf.zip";
    lexora::zip::ZipWriter writer(zip_path, lexora::zip::WriterOptions{.owner_only = true});
    // Each hash has its own allocation, because the open functions keep references to them and a
    // growing vector would move its elements.
    std::vector<std::unique_ptr<lexora::Sha256>> hashes;
    for (RsmfEvent& e : events) {
        for (RsmfAttachment& a : e.attachments) {
            lexora::Sha256& sha = *hashes.emplace_back(std::make_unique<lexora::Sha256>());
            lexora::zip::StreamMember member;
            member.name = a.id;
            member.size = a.size;
            member.mtime = now();
            // Captures the attachment and its hash by reference, so the events must not be added
            // to, removed or moved until the archive is committed.
            member.open = [&a, &sha]() -> std::unique_ptr<lexora::zip::ContentReader> {
                std::shared_ptr<lexora::zip::ContentReader> inner = a.open();
                return std::make_unique<PieceReader>([inner](std::uint8_t* out, std::size_t n) { return inner->read(out, n); }, &sha);
            };
            writer.add_stream(std::move(member));
        }
    }
    const fs::path manifest_path = folder / MANIFEST_NAME;
    lexora::zip::StreamMember manifest;
    // Deferred, because its size is unknown until the hashes are in; prepare writes the manifest
    // to disk and then fills in size and time.
    manifest.name = MANIFEST_NAME;
    manifest.deferred = true;
    manifest.prepare = [&](lexora::zip::StreamMember& self) {
        // Members are written in order: every attachment's bytes have passed their hash by now.
        std::size_t n = 0;
        // Must walk events and attachments in the same order as the loop that made the hashes,
        // since a running index is all that pairs them.
        for (RsmfEvent& e : events)
            for (RsmfAttachment& a : e.attachments) a.sha256 = hashes[n++]->hex_digest();
        std::ofstream out(manifest_path, std::ios::binary);
        lexora::write_json_text(out, rsmf_manifest(conversation, events));
        out.close();
        // Tested after close, so that a failure to flush the last buffered bytes is noticed too.
        if (!out) throw lexora::InputOutputError("Cannot write " + lexora::os::path_to_utf8(manifest_path));
        self.size = fs::file_size(manifest_path);
        self.mtime = now();
    };
    manifest.open = [manifest_path] { return lexora::zip::open_file_reader(manifest_path); };
    writer.add_stream(std::move(manifest));
    writer.commit();
    return zip_path;
}

// Letters and digits (of any script), "-" and "_"; everything else one "_".
std::string file_name_part(const std::string& text, std::size_t max_bytes) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool keep = std::isalnum(c) || c == '-' || c == '_' || c >= 0x80;
        if (keep && c >= 0x80 && out.size() + 4 > max_bytes) break;
        if (keep) {
            // A run of other characters gives one "_", and none at the start; those at the end are
            // stripped below. "Mom & Dad!" becomes "Mom_Dad", and text of punctuation alone
            // becomes empty, which callers must allow for.
            out += static_cast<char>(c);
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
        if (out.size() >= max_bytes && (i + 1 >= text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80)) break;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string address_of(const RsmfParticipant& p) {
    if (plain_address(p.account_id)) return p.account_id;
    // A number has no mail address, nor has an account that mail cannot carry as written: the
    // reserved ".invalid" domain says so to every reader.
    const std::string digits = lexora::normalize_phone(p.account_id);
    std::string local;
    for (char c : digits.empty() ? file_name_part(p.id, 64) : digits) {
        if ((static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c))) || c == '-' || c == '_') local += c;
    }
    return (local.empty() ? "participant" : local) + "@sms.invalid";
}

// The first 19 characters are the date and time to the second, which leaves out fractions and the
// "Z". Without a timestamp, or with one that does not parse, the header gets the current time, so
// the e-mail still has a date.
std::string rfc5322_date(const std::optional<std::string>& utc) {
    lexora::LocalDateTime when = lexora::LocalDateTime::utc_from_unix_seconds(static_cast<double>(now()));
    if (utc) {
        if (auto parsed = lexora::parse_local_date_time(utc->substr(0, 19))) when = *parsed;
    }
    return when.format("%a, %d %b %Y %H:%M:%S +0000");
}

// Orders "Z" timestamps as times: a whole second sorts before its fractions.
std::string time_order(const std::string& utc) { return utc.substr(0, 19) + utc.substr(19, utc.size() - 20); }

// A short write counts as a failure just like an error does, so a full disk cannot leave a cut
// e-mail that passes as complete.
void write_text(QIODevice& out, const std::string& text) {
    if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
        throw lexora::InputOutputError("Cannot write: " + out.errorString().toStdString());
}

void write_email(const RsmfConversation& conversation, const std::vector<RsmfEvent>& events, const fs::path& zip,
                 const std::string& subject, const RsmfOptions& options, DocumentOutput& output) {
    // The earliest and latest time among this part's events, which need not be the first and last
    // in the list. Events without a timestamp still count as events but do not affect the range;
    // if none has one, both headers are left out.
    std::optional<std::string> begin, end;
    std::size_t attachments = 0;
    for (const RsmfEvent& e : events) {
        if (e.timestamp) {
            if (!begin || time_order(*e.timestamp) < time_order(*begin)) begin = e.timestamp;
            if (!end || time_order(*e.timestamp) > time_order(*end)) end = e.timestamp;
        }
        attachments += e.attachments.size();
    }
    const std::vector<std::string> ids = rsmf_part_participants(conversation, events);
    std::string names;
    std::vector<std::string> to;
    for (const std::string& id : ids) {
        // Throws if an id has no entry among the people, so each participant of the part must be
        // known to the conversation.
        const RsmfParticipant& p = conversation.people.at(id);
        names += (names.empty() ? "" : ", ") + p.display;
        // The custodian is the sender in "From" and is left out of "To", but stays in the list of
        // participant names.
        if (id != conversation.custodian) to.push_back(mailbox(p.display, address_of(p)));
    }
    const RsmfParticipant& owner = conversation.people.at(conversation.custodian);

    std::string head;
    head += address_field("From", {mailbox(owner.display, address_of(owner))});
    if (!to.empty()) head += address_field("To", to);
    head += header_field("Subject", subject);
    head += "Date: " + rfc5322_date(begin) + "\r\n";
    head += "MIME-Version: 1.0\r\n";
    head += "X-RSMF-Version: 2.0.0\r\n";
    head += header_field("X-RSMF-Generator", std::string("casebind-documents (lexora ") + lexora::VERSION + ")");
    if (begin) head += "X-RSMF-BeginDate: " + *begin + "\r\n";
    if (end) head += "X-RSMF-EndDate: " + *end + "\r\n";
    head += "X-RSMF-EventCount: " + std::to_string(events.size()) + "\r\n";
    head += "X-RSMF-AttachmentCount: " + std::to_string(attachments) + "\r\n";
    head += header_field("X-RSMF-Custodian", options.owner_name);
    head += header_field("X-RSMF-Participants", names);
    head += header_field("X-RSMF-Application", conversation.platform);
    // The empty line after this header ends the headers. The sentence that follows stands before
    // the first boundary, where mail programs ignore it and a person opening the raw file sees it.
    head += std::string("Content-Type: multipart/mixed; boundary=\"") + BOUNDARY + "\"\r\n\r\n";
    head += "This is an RSMF file: its attachment rsmf.zip holds the conversation's events.\r\n";
    head += std::string("--") + BOUNDARY + "\r\n";
    head += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    write_text(output.device(), head);
    write_text(output.device(), quoted_printable(rsmf_body_text(conversation, events, subject)));
    write_text(output.device(), std::string("\r\n--") + BOUNDARY + "\r\n" +
                                    "Content-Type: application/zip; name=\"rsmf.zip\"\r\n"
                                    "Content-Disposition: attachment; filename=\"rsmf.zip\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\n");
    write_base64_file(output.device(), zip);
    // A boundary must start its own line and no line break is added here, so write_base64_file has
    // to end its output with one.
    write_text(output.device(), std::string("--") + BOUNDARY + "--\r\n");
}

// The conversation's file names, "{base}.rsmf" or "{base}_part001.rsmf" and on, none of them
// one that `taken` holds (case aside: a folder may not tell case apart); they are added to it.
// Two conversations can share a base: their titles and IDs, cut short and with their punctuation
// made "_", may come out alike.
std::vector<std::string> unique_names(const std::string& base, const std::string& identifier, std::size_t parts,
                                      std::set<std::string>& taken) {
    auto names_of = [parts](const std::string& stem) {
        std::vector<std::string> names;
        for (std::size_t part = 0; part < parts; ++part) {
            char number[32] = "";
            // One part gets no number; with three parts the endings are "_part001", "_part002" and
            // "_part003".
            if (parts > 1) std::snprintf(number, sizeof number, "_part%03zu", part + 1);
            names.push_back(stem + number + ".rsmf");
        }
        return names;
    };
    auto unused = [&taken](const std::vector<std::string>& names) {
        return std::none_of(names.begin(), names.end(), [&taken](const std::string& n) { return taken.count(ascii_lower(n)); });
    };
    std::vector<std::string> names = names_of(base);
    // The names are tested as a set, so a clash in one part renames all parts and they keep a
    // common stem. If "ann_7.rsmf" is taken, "ANN_7" becomes "ANN_7_" with eight hex digits from
    // the identifier's hash; should that be taken as well, "_2", "_3" and so on follow.
    if (!unused(names)) {
        lexora::Sha256 sha;
        sha.update(identifier.data(), identifier.size());
        const std::string hashed = base + "_" + sha.hex_digest().substr(0, 8);
        names = names_of(hashed);
        for (int n = 2; !unused(names); ++n) names = names_of(hashed + "_" + std::to_string(n));
    }
    for (const std::string& name : names) taken.insert(ascii_lower(name));
    return names;
}

// The private folder of one conversation's files, removed however the export ends.
struct RemoveTree {
    void operator()(const fs::path* folder) const {
        // The tree must go before the path is deleted, as the path is what names it.
        lexora::remove_tree_quietly(*folder);
        delete folder;
    }
};
using PrivateFolder = std::unique_ptr<const fs::path, RemoveTree>;

}  // namespace

std::vector<fs::path> RsmfWriter::write(const TranscriptSource& source, const TranscriptConversation& conversation,
                                        AttachmentFiles* files) {
    RsmfConversation rsmf = rsmf_conversation(source, conversation, options_.owner_name);
    // Returns before a folder or a name is used up; the caller reads the empty list as a
    // conversation with nothing to write.
    if (rsmf.events.empty()) return {};
    const PrivateFolder folder(new fs::path(lexora::create_private_temp_dir("casebind_rsmf_")));
    // Done once for the whole conversation, before it is split, so that each part's events already
    // carry their readers, sizes and notes of missing files.
    locate_attachments(rsmf, files, *folder);

    const std::size_t per_part = std::max<std::size_t>(1, options_.split_events);
    // Rounds up: 25000 events at 10000 a file give 34999 / 10000 = 3 parts, the last taking events
    // 20000 up to 25000. The minimum of 1 above keeps the division from failing on zero.
    const std::size_t parts = (rsmf.events.size() + per_part - 1) / per_part;
    std::string base = file_name_part(conversation.title, 60);
    const std::string id = file_name_part(conversation.identifier, 80);
    // A title "Mom & Dad" with the identifier "+1 555" gives "Mom_Dad_1_555"; a title without
    // usable characters leaves the identifier alone.
    base = base.empty() ? id : base + "_" + id;
    const std::vector<std::string> names = unique_names(base, conversation.identifier, parts, taken_);
    std::vector<fs::path> written;
    for (std::size_t part = 0; part < parts; ++part) {
        std::string subject = conversation.title;
        if (parts > 1) subject += " (part " + std::to_string(part + 1) + " of " + std::to_string(parts) + ")";
        const fs::path path = options_.out_folder / lexora::os::utf8_to_path(names[part]);
        DocumentOutput output(path, options_.source, options_.replace_existing);
        std::vector<RsmfEvent> events =
            rsmf_part_events(rsmf, part * per_part, std::min(rsmf.events.size(), (part + 1) * per_part));
        const fs::path part_folder = *folder / ("part" + std::to_string(part + 1));
        // Must come before the e-mail: it puts the hashes into the events and makes the zip that
        // write_email encodes.
        const fs::path zip = write_zip(rsmf, events, part_folder);
        write_email(rsmf, events, zip, subject, options_, output);
        // Reached once the closing boundary is written; an exception before this point skips it,
        // so a partial e-mail is not finished under its final name.
        output.finish();
        // Frees the part's zip and manifest before the next part starts. The renderings lie one
        // level up, as later parts still read theirs from there.
        lexora::remove_tree_quietly(part_folder);
        written.push_back(path);
    }
    return written;
}

}  // namespace casebind::documents
