/*
 * Gathers what can be told about a package file into one VerificationReport and presents it as a
 * PDF or as JSON. verify_package_facts does the reading, and write_pdf and
 * verification_report_json work from its result without opening the package again. The verdict
 * comes from the list of checks alone; the members and the manifest are read separately to be
 * shown. Failures in that second reading are caught, so a damaged package still gets a report,
 * while a missing file throws.
 */
#include "documents/verification.h"

#include <cstdio>
#include <map>

#include "documents/emoji.h"
#include "documents/fonts.h"
#include "documents/page_layout.h"
#include "documents/pdf_generator.h"
#include "documents/time_zone.h"
#include "lexora/core/errors.h"
#include "lexora/core/version.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "lexora/packages/package_opening.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Eight digits and the closing zero fill the nine bytes. Small values are padded, so 255 gives
// "000000ff".
std::string hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// "source_backup.device_name" = "Test iPhone", one entry per scalar of the manifest.
void flatten(const lexora::OrderedJson& value, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
    // Calls itself with a longer path for nested values: {"a": {"b": [5]}} yields "a.b[0]" with
    // the value "5". At the top the path is empty and no dot is put before the key.
    if (value.is_object()) {
        // An empty object or array has no scalar to list, so it gets an entry of its own and its
        // key still shows in the report.
        if (value.empty()) out.emplace_back(path, "{}");
        for (auto it = value.begin(); it != value.end(); ++it) flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    } else if (value.is_array()) {
        if (value.empty()) out.emplace_back(path, "[]");
        for (std::size_t i = 0; i < value.size(); ++i) flatten(value[i], path + "[" + std::to_string(i) + "]", out);
    } else if (value.is_string()) {
        out.emplace_back(path, value.get<std::string>());
    } else if (value.is_null()) {
        // Words for the reader, as the labels are.
        out.emplace_back(path, "not recorded");
    } else if (value.is_boolean()) {
        out.emplace_back(path, value.get<bool>() ? "yes" : "no");
    } else {
        out.emplace_back(path, value.dump());
    }
}

// "source_backup.device_name" → "Source backup: device name"; "selected_conversations[0].chat_id"
// → "Selected conversations 1: chat ID". Labels stay words, so their column wraps between words.
std::string field_label(const std::string& path) {
    // Looked up by whole word, so "messages_db" ends in "database" while a word that merely
    // contains "db" stays as it is.
    static const std::map<std::string, std::string> WORDS{
        {"id", "ID"}, {"ios", "iOS"}, {"udid", "UDID"}, {"sms", "SMS"}, {"db", "database"}, {"sha256", "SHA-256"}};
    std::string label;
    std::string word;
    // Adds the collected word, or its replacement, to the label and starts a new one. Nothing
    // happens when no letters were collected, as at the dot that follows a "]".
    auto end_word = [&] {
        if (word.empty()) return;
        auto known = WORDS.find(word);
        label += known == WORDS.end() ? word : known->second;
        word.clear();
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '_' || c == '.' || c == '[') {
            end_word();
            if (c == '_') label += ' ';
            if (c == '.') label += ": ";
            if (c == '[') {
                const std::size_t close = path.find(']', i);
                // Positions count from 0 in the path and from 1 in the label, so "[0]" becomes "
                // 1". Setting `i` to the closing bracket lets the loop go on just after it.
                label += " " + std::to_string(std::stoull(path.substr(i + 1, close - i - 1)) + 1);
                i = close;
            }
        } else {
            word += c;
        }
    }
    // The last word has no separator behind it and would be lost without this call.
    end_word();
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

// The manifest's times with the zone they are in: the backup's date is the property list's UTC;
// the package's own date is the local time of the computer that made it, which it does not name.
std::string field_value(const std::string& path, const std::string& value) {
    // The text compared here must stay the same as the one `flatten` writes for null, or an absent
    // date would read "not recorded UTC".
    if (path == "source_backup.backup_date" && value != "not recorded") return value + " UTC";
    if (path == "created") return value + " (local time of the computer that made the package; the package does not name its zone)";
    return value;
}

// What each stored member is, by the package's "Manifest.db" rows; the fixed databases by name.
std::map<std::string, std::string> member_descriptions(const fs::path& package) {
    std::map<std::string, std::string> descriptions;
    try {
        // Keyed by the member's name in the archive, which is what verify_package_facts looks up.
        // Rows without a path are left out, and such a member is shown under its own name.
        for (const lexora::ManifestFileRow& row : lexora::package_manifest_rows(package)) {
            if (row.relative_path && !row.relative_path->empty())
                descriptions[lexora::stored_file_member(row.file_id)] = *row.relative_path;
        }
    } catch (const std::exception&) {
        // The checks say what is wrong with "Manifest.db"; the members keep their names.
    }
    // Set after the rows, so these names replace the paths given there and are present even when
    // the rows could not be read.
    descriptions[lexora::stored_file_member(lexora::MESSAGES_DB_HASH)] = "messages database";
    descriptions[lexora::stored_file_member(lexora::CONTACTS_DB_HASH)] = "address book database";
    descriptions[lexora::stored_file_member(lexora::CONTACTS_IMAGES_DB_HASH)] = "address book pictures database";
    return descriptions;
}

TextStyle text_style(double size, const QColor& color = Qt::black, bool bold = false) {
    TextStyle s;
    s.font = QFont(text_font_family());
    s.font.setPointSizeF(size);
    s.font.setBold(bold);
    s.color = color;
    return s;
}

// The report's blocks, under the title `title`, generated at `now`.
void add_report(Story& story, const VerificationReport& report, const QString& title, const lexora::LocalDateTime& now) {
    // Null for all blocks of the report: its text is laid out without an emoji handler.
    EmojiHandler* emoji = nullptr;
    const QColor secondary("#757575"), green("#1B5E20"), red("#C62828");
    story.push_back(std::make_unique<TitleBreak>(title));
    story.push_back(std::make_unique<RoundedBubble>("Package verification report", text_style(10, secondary), emoji,
                                                    RoundedBubble::Look{}));
    story.push_back(std::make_unique<RoundedBubble>(qs(lexora::os::path_to_utf8(report.package.filename())), text_style(18, Qt::black, true),
                                                    emoji, RoundedBubble::Look{.space_before = 4}));
    // Counted for the wording alone; whether the verdict is the green or the red one depends on
    // `all_passed`. Two failures among twelve checks read "2 of 12 checks FAILED".
    std::size_t failed = 0;
    for (const auto& c : report.checks) failed += c.ok ? 0 : 1;
    const QString verdict = report.all_passed
                                ? QString("All %1 checks passed").arg(report.checks.size())
                                : QString("%1 of %2 checks FAILED").arg(failed).arg(report.checks.size());
    story.push_back(std::make_unique<RoundedBubble>(verdict, text_style(13, report.all_passed ? green : red, true), emoji,
                                                    RoundedBubble::Look{.space_before = 8}));
    story.push_back(std::make_unique<VerticalSpace>(12));

    const TextStyle label = text_style(9.5, secondary, true);
    const TextStyle value = text_style(9.5);
    auto fact = [&](const std::string& name, const std::string& text, const TextStyle& style) {
        story.push_back(std::make_unique<FactRow>(qs(name), qs(text), label, style, emoji));
    };
    auto heading = [&](const QString& text) {
        story.push_back(std::make_unique<RightAlignedHeader>(text, text_style(12, green, true), emoji, Qt::AlignLeft, 0, 16));
    };
    fact("Package", lexora::os::path_to_utf8(report.package), value);
    fact("Size", std::to_string(report.package_size) + " bytes", value);
    fact("SHA-256", report.package_sha256, value);
    // `now` is the computer's local time, and zone_label expects a time that is local in the zone
    // it is given, so the two belong together.
    fact("Generated", now.format("%Y-%m-%d %H:%M:%S") + " " + zone_label(computer_time_zone(), now) +
                          " by casebind-documents (lexora " + std::string(lexora::VERSION) + ")",
         value);

    heading("Checks");
    for (const auto& check : report.checks) {
        fact(check.ok ? "PASSED" : "FAILED", check.text, text_style(9.5, check.ok ? Qt::black : red));
    }

    heading("manifest.json");
    // Absent both when the package has no manifest and when it could not be read or parsed. One
    // red row then stands in for the fields.
    if (!report.manifest) {
        fact("manifest.json", "not readable", text_style(9.5, red));
    } else {
        std::vector<std::pair<std::string, std::string>> fields;
        flatten(*report.manifest, "", fields);
        for (const auto& [key, text] : fields) fact(field_label(key), field_value(key, text), value);
    }

    heading(QString("Members (%1)").arg(report.members.size()));
    for (const MemberFacts& m : report.members) {
        // Without a description of its own a member has its name as the heading below, and
        // repeating it in the text would add nothing.
        std::string text = m.description == m.name ? std::string() : "Member " + m.name + "\n";
        text += std::to_string(m.size) + " bytes, CRC-32 " + m.crc32 + (m.crc_ok ? " (matches)" : " (FAILED)");
        // A hash exists only for a member that was read to its end; otherwise the reason for the
        // failure takes its place.
        text += m.sha256 ? "\nSHA-256 " + *m.sha256 : "\n" + m.error;
        // Kept with the next block so that a page break does not part the heading from its facts.
        story.push_back(std::make_unique<RoundedBubble>(qs(m.description), text_style(9, Qt::black, true), emoji,
                                                        RoundedBubble::Look{.space_before = 6, .keep_with_next = true}));
        story.push_back(std::make_unique<RoundedBubble>(qs(text), text_style(8.5, m.crc_ok ? secondary : red), emoji,
                                                        RoundedBubble::Look{.indent = 12}));
    }
}

void write_pdf(const VerificationReport& report, DocumentOutput& output, const PageChoices& pages) {
    // Done before the story is made, because the text styles ask for the font family by name.
    register_roboto_font();
    const QString title = "Verification report: " + qs(lexora::os::path_to_utf8(report.package.filename()));
    // Once: each pass over the story must make the same blocks.
    const lexora::LocalDateTime now = lexora::LocalDateTime::now();
    // The function holds references to the report, the title and the time. These live until this
    // function returns, and the PDF is written before that.
    MadeStory made([&](Story& story) { add_report(story, report, title, now); });

    PageSetup setup;
    setup.document_title = title;
    setup.header_family = text_font_family();
    setup.paper = pages.paper;
    setup.case_text = qs(pages.case_text);
    write_story_pdf(output.device(), made, setup);
    // Reached only when the whole PDF was written; if writing throws, the output is left
    // unfinished.
    output.finish();
}

}  // namespace

std::string compute_file_hash(const fs::path& path) { return lexora::sha256_file_hex(path); }

VerificationReport verify_package_facts(const fs::path& package) {
    VerificationReport report;
    report.package = package;
    std::error_code ec;
    // Tested first so that a missing path or a folder gives this message rather than an error from
    // the size or hash calls. A path that cannot be examined is treated the same way.
    if (!fs::is_regular_file(package, ec)) throw lexora::FileNotFoundError("Package not found: " + lexora::os::path_to_utf8(package));
    report.package_size = fs::file_size(package);
    report.package_sha256 = compute_file_hash(package);
    report.checks = lexora::verify_package(package);
    // Settled here, before the members are read. A member that fails below is marked in its own
    // entry and does not change this value.
    report.all_passed = lexora::all_checks_passed(report.checks);
    try {
        lexora::zip::ZipReader reader(package);
        const std::map<std::string, std::string> descriptions = member_descriptions(package);
        // Members are listed in the order the reader gives them, folders left out.
        for (const lexora::zip::MemberInfo& member : reader.members()) {
            if (member.is_directory()) continue;
            const auto described = descriptions.find(member.name);
            // Starts out as failed, with no hash and `crc_ok` false. The values change only after
            // the member has been read through, so an exception halfway leaves the entry correct.
            MemberFacts facts{member.name, described == descriptions.end() ? member.name : described->second,
                              member.size, hex32(member.crc), false, std::nullopt, {}};
            try {
                lexora::Sha256 sha;
                // Hashed piece by piece as it is read, so a large member is not gathered in memory
                // first.
                reader.read(member, [&](const char* data, std::size_t size) { sha.update(data, size); });
                facts.sha256 = sha.hex_digest();
                facts.crc_ok = true;
            } catch (const std::exception& e) {
                facts.error = e.what();
            }
            // Added after a failure too: one bad member is listed with its error and the loop goes
            // on to the next.
            report.members.push_back(std::move(facts));
        }
        if (reader.contains(lexora::PACKAGE_MANIFEST_NAME)) {
            try {
                // The same bound as the checks': a manifest they refuse to read is not shown either.
                report.manifest = lexora::parse_json_bytes(
                    reader.read_all(lexora::PACKAGE_MANIFEST_NAME, lexora::MAX_PACKAGE_MANIFEST_SIZE));
            } catch (const std::exception&) {
                // The checks say what is wrong with it.
            }
        }
    } catch (const std::exception&) {
        // No readable archive: the checks report it; there are no members to list.
    }
    return report;
}

VerificationReport generate_verification_report(const fs::path& package, DocumentOutput& output,
                                                const PageChoices& pages) {
    VerificationReport report = verify_package_facts(package);
    // If writing the PDF throws, the caller gets no report either. To have the facts without a
    // document, call verify_package_facts.
    write_pdf(report, output, pages);
    return report;
}

// Makes the output from a path and passes it to the overload above, with the default page choices.
VerificationReport generate_verification_report(const fs::path& package, const fs::path& output) {
    DocumentOutput document(output, package, false);
    return generate_verification_report(package, document);
}

// Holds the same facts as the PDF, but as stored: the manifest keeps its nesting and its own keys,
// and the labels and added words of the page are left out.
lexora::OrderedJson verification_report_json(const VerificationReport& report) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["package"] = lexora::os::path_to_utf8(report.package);
    object["package_size"] = report.package_size;
    object["package_sha256"] = report.package_sha256;
    // Null when there is no readable manifest, so the key is there in either case.
    object["manifest"] = report.manifest ? *report.manifest : lexora::OrderedJson(nullptr);
    // Made as an array from the start, so a package without readable members gives [] and not
    // null. The checks below are done the same way.
    lexora::OrderedJson members = lexora::OrderedJson::array();
    for (const MemberFacts& m : report.members) {
        lexora::OrderedJson member = lexora::OrderedJson::object();
        member["name"] = m.name;
        member["description"] = m.description;
        member["size"] = m.size;
        member["crc32"] = m.crc32;
        member["crc_ok"] = m.crc_ok;
        // A member that was read has a hash and a null error; one that failed has a null hash, and
        // its error holds the reason when there is a text for it.
        member["sha256"] = m.sha256 ? lexora::OrderedJson(*m.sha256) : lexora::OrderedJson(nullptr);
        member["error"] = m.error.empty() ? lexora::OrderedJson(nullptr) : lexora::OrderedJson(m.error);
        members.push_back(std::move(member));
    }
    object["members"] = std::move(members);
    lexora::OrderedJson checks = lexora::OrderedJson::array();
    for (const auto& check : report.checks) {
        lexora::OrderedJson c = lexora::OrderedJson::object();
        c["ok"] = check.ok;
        c["text"] = check.text;
        checks.push_back(std::move(c));
    }
    object["checks"] = std::move(checks);
    object["all_passed"] = report.all_passed;
    return object;
}

}  // namespace casebind::documents
