#include "documents/verification.h"

#include <QSaveFile>
#include <cstdio>

#include "documents/emoji.h"
#include "documents/fonts.h"
#include "documents/page_layout.h"
#include "documents/pdf_generator.h"
#include "lexora/core/errors.h"
#include "lexora/core/version.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "lexora/packages/package_opening.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// "source_backup.device_name" = "Test iPhone", one entry per scalar of the manifest.
void flatten(const lexora::OrderedJson& value, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_object()) {
        if (value.empty()) out.emplace_back(path, "{}");
        for (auto it = value.begin(); it != value.end(); ++it) flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    } else if (value.is_array()) {
        if (value.empty()) out.emplace_back(path, "[]");
        for (std::size_t i = 0; i < value.size(); ++i) flatten(value[i], path + "[" + std::to_string(i) + "]", out);
    } else if (value.is_string()) {
        out.emplace_back(path, value.get<std::string>());
    } else {
        out.emplace_back(path, value.dump());
    }
}

TextStyle text_style(double size, const QColor& color = Qt::black, bool bold = false) {
    TextStyle s;
    s.font = QFont(text_font_family());
    s.font.setPointSizeF(size);
    s.font.setBold(bold);
    s.color = color;
    return s;
}

void write_pdf(const VerificationReport& report, const fs::path& output) {
    register_roboto_font();
    EmojiHandler* emoji = nullptr;
    const QColor secondary("#757575"), green("#1B5E20"), red("#C62828");
    Story story;
    const QString title = "Verification report: " + qs(lexora::os::path_to_utf8(report.package.filename()));
    story.push_back(std::make_unique<TitleBreak>(title));
    story.push_back(std::make_unique<RoundedBubble>("Package verification report", text_style(10, secondary), emoji,
                                                    RoundedBubble::Look{}));
    story.push_back(std::make_unique<RoundedBubble>(qs(lexora::os::path_to_utf8(report.package.filename())), text_style(18, Qt::black, true),
                                                    emoji, RoundedBubble::Look{.space_before = 4}));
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
    fact("Generated", lexora::LocalDateTime::now().format("%Y-%m-%d %H:%M:%S") + " by casebind-documents (lexora " +
                          std::string(lexora::VERSION) + ")",
         value);

    heading("Checks");
    for (const auto& check : report.checks) {
        fact(check.ok ? "PASSED" : "FAILED", check.text, text_style(9.5, check.ok ? Qt::black : red));
    }

    heading("manifest.json");
    if (!report.manifest) {
        fact("manifest.json", "not readable", text_style(9.5, red));
    } else {
        std::vector<std::pair<std::string, std::string>> fields;
        flatten(*report.manifest, "", fields);
        for (const auto& [key, text] : fields) fact(key, text, value);
    }

    heading(QString("Members (%1)").arg(report.members.size()));
    for (const MemberFacts& m : report.members) {
        std::string text = std::to_string(m.size) + " bytes, CRC-32 " + m.crc32 + (m.crc_ok ? " (matches)" : " (FAILED)");
        text += m.sha256 ? "\nSHA-256 " + *m.sha256 : "\n" + m.error;
        story.push_back(std::make_unique<RoundedBubble>(qs(m.name), text_style(9, Qt::black, true), emoji,
                                                        RoundedBubble::Look{.space_before = 6, .keep_with_next = true}));
        story.push_back(std::make_unique<RoundedBubble>(qs(text), text_style(8.5, m.crc_ok ? secondary : red), emoji,
                                                        RoundedBubble::Look{.indent = 12}));
    }

    QSaveFile file(qs(lexora::os::path_to_utf8(output)));
    if (!file.open(QIODevice::WriteOnly))
        throw lexora::InputOutputError("Cannot write " + lexora::os::path_to_utf8(output) + ": " + file.errorString().toStdString());
    PageSetup setup;
    setup.document_title = title;
    setup.header_family = text_font_family();
    write_story_pdf(file, story, setup);
    if (!file.commit())
        throw lexora::InputOutputError("Cannot write " + lexora::os::path_to_utf8(output) + ": " + file.errorString().toStdString());
}

}  // namespace

std::string compute_file_hash(const fs::path& path) { return lexora::sha256_file_hex(path); }

VerificationReport verify_package_facts(const fs::path& package) {
    VerificationReport report;
    report.package = package;
    std::error_code ec;
    if (!fs::is_regular_file(package, ec)) throw lexora::FileNotFoundError("Package not found: " + lexora::os::path_to_utf8(package));
    report.package_size = fs::file_size(package);
    report.package_sha256 = compute_file_hash(package);
    report.checks = lexora::verify_package(package);
    report.all_passed = lexora::all_checks_passed(report.checks);
    try {
        lexora::zip::ZipReader reader(package);
        for (const lexora::zip::MemberInfo& member : reader.members()) {
            if (member.is_directory()) continue;
            MemberFacts facts{member.name, member.size, hex32(member.crc), false, std::nullopt, {}};
            try {
                lexora::Sha256 sha;
                reader.read(member, [&](const char* data, std::size_t size) { sha.update(data, size); });
                facts.sha256 = sha.hex_digest();
                facts.crc_ok = true;
            } catch (const std::exception& e) {
                facts.error = e.what();
            }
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

VerificationReport generate_verification_report(const fs::path& package, const fs::path& output) {
    VerificationReport report = verify_package_facts(package);
    write_pdf(report, output);
    return report;
}

lexora::OrderedJson verification_report_json(const VerificationReport& report) {
    lexora::OrderedJson object = lexora::OrderedJson::object();
    object["package"] = lexora::os::path_to_utf8(report.package);
    object["package_size"] = report.package_size;
    object["package_sha256"] = report.package_sha256;
    object["manifest"] = report.manifest ? *report.manifest : lexora::OrderedJson(nullptr);
    lexora::OrderedJson members = lexora::OrderedJson::array();
    for (const MemberFacts& m : report.members) {
        lexora::OrderedJson member = lexora::OrderedJson::object();
        member["name"] = m.name;
        member["size"] = m.size;
        member["crc32"] = m.crc32;
        member["crc_ok"] = m.crc_ok;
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
