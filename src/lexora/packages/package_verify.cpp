/*
 * Checks a package archive and reports the outcome as a list of passed and failed texts rather
 * than raising the first problem. verify_package builds a Verifier, whose run opens the archive
 * and goes through its checks in a fixed order, each adding to one shared list. The order matters:
 * the pass over the members leaves the digests, and the reading of manifest.json leaves the parsed
 * manifest, which later checks compare. Manifest.db is unpacked into a short-lived temporary
 * folder for its rows. package_manifest_rows uses the same bounded unpacking but lets failures
 * through as exceptions.
 */
#include "lexora/packages/package_verify.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "lexora/formats/backup_file_ids.h"
#include "lexora/core/errors.h"
#include "lexora/core/json_writer.h"
#include "lexora/packages/package_format.h"
#include "lexora/packages/package_opening.h"
#include "lexora/formats/sqlite.h"
#include "lexora/core/temp_folder.h"
#include "lexora/formats/zip_archive.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNamesShown = 5;
// An honest "Manifest.db" is a fraction of its package: each of its rows, about 150 bytes, stands
// for a member that costs the archive about as much in headers alone. 32 times the package's size
// (and at least a megabyte, for the fixed pages of a tiny package) is far above any honest one and
// far below what a bomb inflates to.
constexpr std::uint64_t MANIFEST_DB_EXPANSION = 32;
constexpr std::uint64_t MANIFEST_DB_FLOOR = 1024 * 1024;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// "a, b, c and 4 more"
std::string name_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    // Seven names come out as the first five, then " and 2 more"; exactly five get no such ending.
    if (names.size() > kNamesShown) out += " and " + std::to_string(names.size() - kNamesShown) + " more";
    return out;
}

// Folds only A to F, which is all a hexadecimal digest needs: "AB12" becomes "ab12". Any other
// character stays as it is, so this is no general lower-casing.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Ties the scratch folder's life to a scope, so it is removed on a normal return and on an
// exception alike. An object of this type must not be copied, since each copy's destructor would
// remove the same folder.
struct TempFolder {
    fs::path path = create_private_temp_dir("casebind_");
    ~TempFolder() { remove_tree_quietly(path); }
};

// How much of "Manifest.db" is written to the temporary folder: a member of a kilobyte can
// inflate to a gigabyte, and the temporary folder is the user's disk.
std::uint64_t manifest_db_bound(const fs::path& package) {
    std::error_code ec;
    const std::uint64_t package_size = fs::file_size(package, ec);
    // Without a size there is nothing to scale, so the smallest bound applies.
    if (ec) return MANIFEST_DB_FLOOR;
    // The division comes first because an unsigned product past 64 bits would wrap round to a
    // small bound. A package of 10 KiB gives 320 KiB and is raised to the floor of 1 MiB; one of 1
    // MiB gives 32 MiB. The two meet at 32 KiB.
    return std::max(MANIFEST_DB_FLOOR, package_size > UINT64_MAX / MANIFEST_DB_EXPANSION ? UINT64_MAX
                                                                                          : package_size * MANIFEST_DB_EXPANSION);
}

// The `Files` rows of the package's "Manifest.db", unpacked within the bound.
std::vector<ManifestFileRow> read_manifest_rows(const zip::ZipReader& reader, const fs::path& package) {
    // This check is what allows the result of find to be dereferenced below.
    if (!reader.contains(MANIFEST_DB_NAME)) throw InputOutputError("no Manifest.db");
    // Declared before the database and its statement, so it is destroyed after them: the copy is
    // closed by the time its folder is removed, which Windows requires of an open file.
    TempFolder scratch;
    const fs::path copy = scratch.path / MANIFEST_DB_NAME;
    reader.extract_file(*reader.find(MANIFEST_DB_NAME), copy, manifest_db_bound(package));
    sqlite::Database db = sqlite::Database::open_read_only(copy);
    auto rows = db.prepare("SELECT fileID, domain, relativePath, flags FROM Files");
    std::vector<ManifestFileRow> result;
    while (rows.step()) {
        // A NULL fileID becomes an empty text, which check_manifest_db reports as a row without a
        // member instead of stopping at it.
        result.push_back({rows.get_text(0).value_or(""), rows.get_text(1), rows.get_text(2), rows.get_int(3)});
    }
    return result;
}

// What the package's "manifest.json" lacks, one text per problem.
std::vector<std::string> manifest_problems(const OrderedJson& manifest) {
    std::vector<std::string> problems;
    // The lookups below need an object, so for an array or a plain value this is the only problem
    // reported.
    if (!manifest.is_object()) return {"the top level is not an object"};
    using Check = bool (OrderedJson::*)() const noexcept;
    struct Field {
        const char* key;
        Check is_type;
        const char* type;
    };
    // One row per required key: the type test is a pointer to a member function, called on the
    // value found. A further required field needs only a row here. The integer test takes 3 but
    // not 3.0, and a null value counts as the wrong type, not as missing.
    static const Field kFields[] = {
        {"version", &OrderedJson::is_string, "a text"},
        {"format", &OrderedJson::is_string, "a text"},
        {"created", &OrderedJson::is_string, "a text"},
        {"source_backup", &OrderedJson::is_object, "an object"},
        {"selected_conversations", &OrderedJson::is_array, "an array"},
        {"attachment_count", &OrderedJson::is_number_integer, "an integer"},
        {"checksums", &OrderedJson::is_object, "an object"},
    };
    for (const Field& field : kFields) {
        auto it = manifest.find(field.key);
        if (it == manifest.end()) {
            problems.push_back(quoted(field.key) + " is missing");
        } else if (!((*it).*field.is_type)()) {
            problems.push_back(quoted(field.key) + " is not " + field.type);
        }
    }
    // The value is looked at only when it is a text, because a missing or wrongly typed "format"
    // has been reported by the loop above. The nested checks below avoid double reports in the
    // same way.
    if (auto it = manifest.find("format"); it != manifest.end() && it->is_string() && *it != PACKAGE_FORMAT_NAME) {
        problems.push_back("\"format\" is not \"" + std::string(PACKAGE_FORMAT_NAME) + "\"");
    }
    if (auto it = manifest.find("source_backup"); it != manifest.end() && it->is_object()) {
        for (const char* key : {"device_name", "serial_number", "udid", "product_type", "ios_version", "backup_date",
                                "was_encrypted", "phone_number"}) {
            // Only the key's presence counts here; its value may have any type, null included.
            if (!it->contains(key)) problems.push_back("\"source_backup\" lacks " + quoted(key));
        }
    }
    if (auto it = manifest.find("selected_conversations"); it != manifest.end() && it->is_array()) {
        for (const auto& entry : *it) {
            // The order of the tests matters: the entry is constant, so indexing it with a key it
            // lacks is not allowed, and contains must answer first.
            if (!entry.is_object() || !entry.contains("chat_id") || !entry["chat_id"].is_number_integer()) {
                problems.push_back("an entry of \"selected_conversations\" has no integer \"chat_id\"");
                // One such text stands for the whole array, so a long list of bad entries does not
                // flood the report.
                break;
            }
        }
    }
    if (auto it = manifest.find("checksums"); it != manifest.end() && it->is_object()) {
        auto sha = it->find("sms_db_sha256");
        if (sha == it->end() || !sha->is_string()) problems.push_back("\"checksums\" has no text \"sms_db_sha256\"");
    }
    return problems;
}

// The members that are neither metadata nor one of the three databases.
std::vector<std::string> attachment_members(const zip::ZipReader& reader) {
    // The messages database's write-ahead log is among the fixed names too, so it is neither
    // counted as an attachment nor required to have a Manifest.db row. Names the package does not
    // hold do no harm here.
    const std::set<std::string> fixed = {MANIFEST_PLIST_NAME,
                                         INFO_PLIST_NAME,
                                         PACKAGE_MANIFEST_NAME,
                                         MANIFEST_DB_NAME,
                                         stored_file_member(MESSAGES_DB_HASH),
                                         stored_file_member(MESSAGES_DB_WAL_HASH),
                                         stored_file_member(CONTACTS_DB_HASH),
                                         stored_file_member(CONTACTS_IMAGES_DB_HASH)};
    std::vector<std::string> out;
    for (const auto& member : reader.members()) {
        if (!member.is_directory() && !fixed.count(member.name)) out.push_back(member.name);
    }
    return out;
}

// Holds the state of one verification. run is meant to be called once per object, because it moves
// the collected results out at the end.
class Verifier {
public:
    explicit Verifier(const fs::path& package) : package_(package) {}

    std::vector<PackageCheck> run() {
        try {
            reader_ = std::make_unique<zip::ZipReader>(package_);
        } catch (const std::exception& e) {
            fail(std::string("readable ZIP archive: ") + e.what());
            // Every further check reads through reader_, which is still null here, so the list
            // ends with this one failure. The move is spelled out because returning a data member
            // would otherwise copy it.
            return std::move(checks_);
        }
        pass("readable ZIP archive with " + std::to_string(reader_->members().size()) + " members");
        check_files_only();
        // Must come before the two checksum checks, which use the digests it computes on the way.
        check_crcs();
        check_presence();
        // Fills manifest_, so it has to precede the checksum checks and the attachment count.
        check_manifest_fields();
        check_checksum();
        check_wal_checksum();
        check_manifest_db();
        check_attachment_count();
        return std::move(checks_);
    }

private:
    void pass(std::string text) { checks_.push_back({true, std::move(text)}); }
    void fail(std::string text) { checks_.push_back({false, std::move(text)}); }

    // A package holds files only; a folder entry ("../EVILDIR/", "/") is no part of one.
    void check_files_only() {
        std::vector<std::string> folders;
        for (const auto& member : reader_->members()) {
            if (member.is_directory()) folders.push_back(member.name);
        }
        if (folders.empty()) {
            pass("every member is a file");
        } else {
            fail("every member is a file: folder entries " + name_list(folders));
        }
    }

    // Reads each file member to its end and counts on the reader to throw when the data is
    // damaged. The messages database and its log are hashed during the same pass, which spares a
    // second reading of what may be large members.
    void check_crcs() {
        const std::string db_member = stored_file_member(MESSAGES_DB_HASH);
        const std::string wal_member = stored_file_member(MESSAGES_DB_WAL_HASH);
        std::vector<std::string> damaged;
        for (const auto& member : reader_->members()) {
            if (member.is_directory()) continue;
            try {
                if (member.name == db_member || member.name == wal_member) {
                    Sha256 sha;
                    // The digest is stored only after the read has returned. A member that fails
                    // half-way therefore leaves it unset, and check_digest calls the member
                    // missing or unreadable instead of comparing a partial hash.
                    reader_->read(member, [&](const char* data, std::size_t size) { sha.update(data, size); });
                    (member.name == db_member ? db_sha256_ : wal_sha256_) = sha.hex_digest();
                } else {
                    // The data is thrown away; reading it is the check.
                    reader_->read(member, [](const char*, std::size_t) {});
                }
            } catch (const std::exception& e) {
                // The loop goes on after a failure, so one damaged member does not hide the next.
                // The list shows the exceptions' texts, not the member names.
                damaged.push_back(e.what());
            }
        }
        if (damaged.empty()) {
            pass("every member's CRC matches");
        } else {
            fail("CRC check of the members: " + name_list(damaged));
        }
    }

    void check_presence() {
        // Only these four are required. Info.plist, the write-ahead log and the contacts databases
        // may be absent without a failure.
        for (const std::string& name : {std::string(MANIFEST_PLIST_NAME), std::string(PACKAGE_MANIFEST_NAME),
                                        std::string(MANIFEST_DB_NAME), stored_file_member(MESSAGES_DB_HASH)}) {
            if (reader_->contains(name)) {
                pass("member " + quoted(name) + " present");
            } else {
                fail("member " + quoted(name) + " missing");
            }
        }
    }

    void check_manifest_fields() {
        if (!reader_->contains(PACKAGE_MANIFEST_NAME)) {
            fail("manifest.json fields: no manifest.json");
            return;
        }
        try {
            // The size limit keeps a small compressed member from inflating without bound in
            // memory. If reading or parsing throws, manifest_ stays unset and the later checks
            // report that the manifest gives no value.
            manifest_ = parse_json_bytes(reader_->read_all(PACKAGE_MANIFEST_NAME, MAX_PACKAGE_MANIFEST_SIZE));
        } catch (const std::exception& e) {
            fail(std::string("manifest.json fields: not readable JSON: ") + e.what());
            return;
        }
        // manifest_ is kept even when it has problems, so the later checks still use whichever
        // fields are usable.
        std::vector<std::string> problems = manifest_problems(*manifest_);
        if (problems.empty()) {
            pass("manifest.json has the package's fields");
        } else {
            std::string text;
            for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
            fail("manifest.json fields: " + text);
        }
    }

    // A text of the manifest's "checksums"; absent when it has none under `key`.
    std::optional<std::string> manifest_checksum(const char* key = "sms_db_sha256") const {
        // Tests each level again, as a manifest that failed its field check still reaches this
        // point. A value that is not a text counts as absent.
        if (!manifest_ || !manifest_->is_object()) return std::nullopt;
        auto checksums = manifest_->find("checksums");
        if (checksums == manifest_->end() || !checksums->is_object()) return std::nullopt;
        auto sha = checksums->find(key);
        if (sha == checksums->end() || !sha->is_string()) return std::nullopt;
        return sha->get<std::string>();
    }

    // The manifest's digest under `key` against the one computed of the member holding `content`.
    void check_digest(const std::string& key, const std::optional<std::string>& expected,
                      const std::optional<std::string>& computed, const std::string& member, const std::string& content) {
        // The cases go from the least known to the most: no stated digest, no computed one, then a
        // comparison. Only the stated digest is folded to lower case, so the comparison relies on
        // hex_digest giving lower-case letters; the message shows the stated one as written.
        if (!expected) {
            fail(key + ": manifest.json gives no checksum");
        } else if (!computed) {
            fail(key + ": the " + member + " member is missing or unreadable");
        } else if (lower(*expected) != *computed) {
            fail(key + " " + *expected + " differs from the SHA-256 of the " + content + " " + *computed);
        } else {
            pass(key + " matches the SHA-256 of the " + content + " " + *computed);
        }
    }

    void check_checksum() {
        check_digest("sms_db_sha256", manifest_checksum(), db_sha256_, "messages database", "messages database");
    }

    // Only a package that carries the messages database's write-ahead log (or says it does).
    void check_wal_checksum() {
        std::optional<std::string> expected = manifest_checksum("sms_db_wal_sha256");
        // Either one alone is enough to go on: a log without a checksum and a checksum without a
        // log both end as failures in check_digest. With neither, no result is added at all.
        if (!expected && !reader_->contains(stored_file_member(MESSAGES_DB_WAL_HASH))) return;
        check_digest("sms_db_wal_sha256", expected, wal_sha256_, "write-ahead log", "messages database's write-ahead log");
    }

    void check_manifest_db() {
        const char* rows_check = "every Manifest.db file row names a member";
        const char* members_check = "every attachment member has a Manifest.db row";
        std::vector<std::string> row_ids;
        try {
            for (ManifestFileRow& row : read_manifest_rows(*reader_, package_)) row_ids.push_back(std::move(row.file_id));
        } catch (const std::exception& e) {
            // Both results are reported as failed, because neither question can be answered
            // without the rows.
            fail(std::string(rows_check) + ": " + e.what());
            fail(std::string(members_check) + ": " + e.what());
            return;
        }
        // Holds member names, not file IDs, so that it can be compared directly with the archive's
        // names below. Repeated IDs fall together here, while the row count in the passed text
        // counts each row.
        std::set<std::string> listed;
        std::vector<std::string> without_member;
        for (const std::string& id : row_ids) {
            std::string member = stored_file_member(id);
            listed.insert(member);
            // An empty ID fails whatever name stored_file_member makes of it, and is given a
            // visible text in the list.
            if (id.empty() || !reader_->contains(member)) without_member.push_back(id.empty() ? "(empty fileID)" : id);
        }
        if (without_member.empty()) {
            pass(std::string(rows_check) + " (" + std::to_string(row_ids.size()) + " rows)");
        } else {
            fail(std::string(rows_check) + ": no member for " + name_list(without_member));
        }
        std::vector<std::string> without_row;
        for (const std::string& name : attachment_members(*reader_)) {
            if (!listed.count(name)) without_row.push_back(name);
        }
        if (without_row.empty()) {
            pass(members_check);
        } else {
            fail(std::string(members_check) + ": no row for " + name_list(without_row));
        }
    }

    void check_attachment_count() {
        const std::size_t members = attachment_members(*reader_).size();
        std::optional<std::int64_t> stated;
        if (manifest_ && manifest_->is_object()) {
            auto it = manifest_->find("attachment_count");
            if (it != manifest_->end() && it->is_number_integer()) stated = it->get<std::int64_t>();
        }
        if (!stated) {
            fail("attachment_count: manifest.json gives no count");
        } else if (*stated < 0 || static_cast<std::size_t>(*stated) != members) {
            // The sign is tested before the cast, since -1 would turn into a huge unsigned number.
            // With 3 stated and 2 members found, the text names both numbers.
            fail("attachment_count is " + std::to_string(*stated) + " but the package holds " +
                 std::to_string(members) + " attachment members");
        } else {
            pass("attachment_count matches the " + std::to_string(members) + " attachment members");
        }
    }

    fs::path package_;
    std::unique_ptr<zip::ZipReader> reader_;
    std::vector<PackageCheck> checks_;
    // Unset until check_manifest_fields has parsed manifest.json; it may hold JSON that is not an
    // object.
    std::optional<OrderedJson> manifest_;
    // This digest and the next are set by check_crcs, and only for a member that was read to its
    // end.
    std::optional<std::string> db_sha256_;
    std::optional<std::string> wal_sha256_;
};

}  // namespace

std::vector<PackageCheck> verify_package(const fs::path& package) {
    try {
        return Verifier(package).run();
    } catch (const std::exception& e) {
        // Catches what the single checks do not handle themselves. The results gathered so far are
        // lost with the Verifier, and this one failure takes their place.
        return {PackageCheck{false, std::string("package check stopped: ") + e.what()}};
    }
}

std::vector<ManifestFileRow> package_manifest_rows(const fs::path& package) {
    // Opens the archive anew and runs none of the checks, so a caller gets rows even from a
    // package that would fail some of them.
    const zip::ZipReader reader(package);
    return read_manifest_rows(reader, package);
}

bool all_checks_passed(const std::vector<PackageCheck>& checks) {
    for (const auto& check : checks) {
        if (!check.ok) return false;
    }
    // An empty list means that nothing was checked, which must not count as passed.
    return !checks.empty();
}

}  // namespace lexora
