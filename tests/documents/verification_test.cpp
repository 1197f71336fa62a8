/*
 * Runs the verification report command on small test packages and checks both outputs: the JSON on
 * standard output and the text of the PDF. The expected values come from elsewhere, namely the
 * lines of `casebind verify`, the sha256sum tool and the values the package builder returns. One
 * intact package is built per test, and the damage tests write altered copies of it, so the
 * original stays the reference. Exit status 0 goes with a report whose checks all passed, 1 with a
 * failed check or a package that isn't there, and 2 with a bad option.
 */
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "documents/verification.h"
#include "documents_runner.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/package_format.h"
#include "support/fixtures.h"
#include "support/package_builder.h"

namespace {

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer, so it must not be deleted here.
[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;
using nlohmann::json;

// `casebind verify`'s lines as the JSON form of the report gives its checks.
json verify_checks(const fs::path& package) {
    // The exit status is left unchecked because damaged packages come through here too. A line
    // that starts with "ok: " loses those 4 characters, and any other line loses its first 8. So
    // "ok: abc" becomes {"ok": true, "text": "abc"}. A failing line shorter than 8 characters
    // would make substr throw.
    const CliResult r = run_casebind({"verify", package.string()});
    json checks = json::array();
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const bool ok = line.rfind("ok: ", 0) == 0;
        checks.push_back({{"ok", ok}, {"text", line.substr(ok ? 4 : 8)}});
    }
    return checks;
}

std::string sha256_of(const std::string& bytes) {
    return lexora::crypto::to_hex(lexora::crypto::sha256(lexora::crypto::view(bytes)));
}

TEST(VerificationReport, GoodPackagePassesEveryCheck) {
    TempDir tmp;
    const TestPackage built = build_test_package(tmp / "good.casebind");
    const fs::path pdf = tmp / "report.pdf";
    const DocumentsResult r = run_documents({"verification-report", built.path.string(), "--out", pdf.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out);
    EXPECT_TRUE(report["all_passed"].get<bool>());
    EXPECT_EQ(report["checks"], verify_checks(built.path));
    // Taken with an outside tool, so the report's digest isn't compared with one from the same
    // hashing code. 64 is the 32 bytes of a SHA-256 in hex; the assertion stops the test early
    // when the tool gave nothing.
    const std::string sum = sha256sum_of(built.path);
    ASSERT_EQ(sum.size(), 64u) << "sha256sum (coreutils) gave no digest";
    EXPECT_EQ(report["package_sha256"], sum);
    EXPECT_EQ(report["manifest"]["checksums"]["sms_db_sha256"], built.messages_db_sha256);

    // A default spec stands for the package built above without one. The comparison relies on
    // plan.attachments[i] holding the bytes stored under built.attachment_ids[i].
    const TestPackageSpec plan;
    for (std::size_t i = 0; i < built.attachment_ids.size(); ++i) {
        const std::string member = lexora::stored_file_member(built.attachment_ids[i]);
        // Without this flag, a member absent from the report would skip every expectation in the
        // loop and pass unnoticed.
        bool found = false;
        for (const json& m : report["members"]) {
            if (m["name"] != member) continue;
            found = true;
            EXPECT_TRUE(m["crc_ok"].get<bool>());
            EXPECT_EQ(m["sha256"], sha256_of(plan.attachments[i]));
            // Named by where it lies in the backup, as the package's Manifest.db says.
            EXPECT_EQ(m["description"], "Library/SMS/Attachments/0" + std::to_string(i) + "/attachment" + std::to_string(i) + ".bin");
        }
        EXPECT_TRUE(found) << member;
    }
    // operator[] on the map gives an empty string for a name the report lacks, so a missing member
    // shows up as a plain mismatch.
    std::map<std::string, std::string> described;
    for (const json& m : report["members"]) described[m["name"]] = m["description"];
    EXPECT_EQ(described[lexora::stored_file_member(lexora::MESSAGES_DB_HASH)], "messages database");
    EXPECT_EQ(described["manifest.json"], "manifest.json");

    // White space is dropped from the page text and from the words searched for, because a line
    // break on the page may fall inside a phrase.
    const std::string text = without_space([&] {
        std::string all;
        for (const auto& page : page_texts(pdf)) all += page;
        return all;
    }());
    EXPECT_NE(text.find(without_space("All " + std::to_string(report["checks"].size()) + " checks passed")), std::string::npos);
    EXPECT_NE(text.find(report["package_sha256"].get<std::string>()), std::string::npos);
    // Labels are words; members are named by their path in the backup; every time has its zone.
    for (const std::string words : {"Source backup: device name", "Selected conversations 1: chat ID",
                                    "Checksums: SMS database SHA-256", "Library/SMS/Attachments/00/attachment0.bin",
                                    "messages database", "2026-01-23T10:00:00 (local time of the computer that made the package"}) {
        EXPECT_NE(text.find(without_space(words)), std::string::npos) << words << "\n" << text;
    }
    EXPECT_EQ(text.find("source_backup"), std::string::npos) << "no JSON key on the page";
    // Nor a JSON value: what the package leaves out and its yes-or-no facts are in words.
    EXPECT_NE(text.find(without_space("Source backup: backup date not recorded")), std::string::npos) << text;
    EXPECT_NE(text.find(without_space("Source backup: was encrypted no")), std::string::npos) << text;
    // This searches the whole report, so test data containing "null" or "false" in a name or path
    // would fail here as well.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(text.find("false"), std::string::npos) << text;
    // Cuts out the stretch from "Generated" to the program's name, so that a "UTC" elsewhere on
    // the pages can't satisfy the check. The end marker is written without a space because the
    // text has none left.
    const std::size_t generated = text.find("Generated");
    ASSERT_NE(generated, std::string::npos);
    EXPECT_NE(text.substr(generated, text.find("bycasebind-documents", generated) - generated).find("UTC"), std::string::npos)
        << text.substr(generated, 120);
    EXPECT_EQ(text.find("FAILED"), std::string::npos);
}

// The report's pages are chosen as a transcript's are: the paper, and the case on every header.
TEST(VerificationReport, PaperAndCaseAsForTranscripts) {
    TempDir tmp;
    const TestPackage built = build_test_package(tmp / "good.casebind");
    const std::string case_text = "Doe v. Roe, No. 24-CV-0042";
    const fs::path a4 = tmp / "a4.pdf";
    // The case is passed with a space at each end but expected without them, and the paper is
    // given in upper case although the error text below spells it a4.
    DocumentsResult r = run_documents(
        {"verification-report", built.path.string(), "--out", a4.string(), "--paper", "A4", "--case", " " + case_text + " "});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_paper_and_case(a4, "A4", case_text);

    const fs::path letter = tmp / "letter.pdf";
    ASSERT_EQ(run_documents({"verification-report", built.path.string(), "--out", letter.string(), "--paper", "letter"}).status, 0);
    EXPECT_NE(info_field(poppler("pdfinfo", {q(letter)}), "Page size").find("(letter)"), std::string::npos);
    EXPECT_EQ(without_space(page_texts(letter).front()).find(without_space(case_text)), std::string::npos);

    r = run_documents({"verification-report", built.path.string(), "--out", (tmp / "x.pdf").string(), "--paper", "legal"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("option '--paper' must be letter or a4, not 'legal'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "x.pdf"));
}

TEST(VerificationReport, OneChangedAttachmentByteFailsThatMembersCrc) {
    TempDir tmp;
    const TestPackage built = build_test_package(tmp / "good.casebind");
    // The second attachment is the one changed, which leaves the first among the members that must
    // still pass.
    const std::string member = lexora::stored_file_member(built.attachment_ids[1]);
    const fs::path bad = tmp / "bad.casebind";
    copy_with_member_byte_flipped(built.path, bad, member);

    const fs::path pdf = tmp / "report.pdf";
    const DocumentsResult r = run_documents({"verification-report", bad.string(), "--out", pdf.string(), "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("casebind-documents: error:"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(pdf)) << "the report is written whatever it finds";
    const json report = json::parse(r.out);
    EXPECT_FALSE(report["all_passed"].get<bool>());
    EXPECT_EQ(report["checks"], verify_checks(bad));
    for (const json& m : report["members"]) {
        // Checks both directions at once: crc_ok must be false for the changed member and true for
        // every other one.
        EXPECT_EQ(m["crc_ok"].get<bool>(), m["name"] != member) << m.dump();
        if (m["name"] == member) {
            // A member that fails its CRC has a null digest, not the digest of the damaged bytes.
            EXPECT_TRUE(m["sha256"].is_null());
        }
    }
    std::string failed;
    for (const json& c : report["checks"]) {
        if (!c["ok"].get<bool>()) failed += c["text"].get<std::string>() + "\n";
    }
    EXPECT_NE(failed.find("CRC"), std::string::npos) << failed;

    std::string text;
    for (const auto& page : page_texts(pdf)) text += page;
    EXPECT_NE(text.find("FAILED"), std::string::npos);
    EXPECT_NE(without_space(text).find(member + ""), std::string::npos);
}

// Each way a package can be damaged fails the report exactly as it fails `casebind verify`, and
// the report shows the manifest's fields only when the manifest is one the checks could read.
TEST(VerificationReport, DamagedPackagesFailAsVerifyDoes) {
    TempDir tmp;
    const TestPackage built = build_test_package(tmp / "good.casebind");
    // Starts from the intact manifest, then removes one field and turns the attachment count into
    // a string. The result is still valid JSON, which is why that case expects the manifest to be
    // shown.
    json manifest = json::parse(lexora::zip::ZipReader(built.path).read_all(lexora::PACKAGE_MANIFEST_NAME));
    manifest.erase("created");
    manifest["attachment_count"] = "2";
    // One byte over the limit: 9 characters before the padding, MAX_PACKAGE_MANIFEST_SIZE - 10 of
    // padding and 2 after it make the limit plus 1. Changing the key's length changes this sum.
    const std::string oversized =
        "{\"pad\": \"" + std::string(lexora::MAX_PACKAGE_MANIFEST_SIZE - 10, 'x') + "\"}";
    // One kind of damage: make writes the damaged copy to the path it is given, and manifest_shown
    // says whether the report's "manifest" should be non-null. The name only labels failures.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool manifest_shown;
    };
    // The lambdas capture the package and both manifests by reference, so they may only be called
    // while this test's locals are alive.
    const std::vector<Case> cases = {
        {"mistyped fields",
         [&](const fs::path& to) {
             copy_with_member_replaced(built.path, to, lexora::PACKAGE_MANIFEST_NAME, manifest.dump(2));
         },
         true},
        {"no manifest.json",
         [&](const fs::path& to) { copy_without_member(built.path, to, lexora::PACKAGE_MANIFEST_NAME); }, false},
        {"an attachment without a row",
         [&](const fs::path& to) {
             // "ab" and 38 zeros make a 40-character ID, the length of a SHA-1 in hex.
             copy_with_member_added(built.path, to, lexora::stored_file_member("ab" + std::string(38, '0')), "x");
         },
         true},
        {"an unreadable Manifest.db",
         [&](const fs::path& to) {
             // 4096 letters lack the header that opens every SQLite file, so this can't be read as
             // a database. manifest.json is untouched and still shown.
             copy_with_member_replaced(built.path, to, lexora::MANIFEST_DB_NAME, std::string(4096, 'z'));
         },
         true},
        {"a manifest.json over the limit",
         [&](const fs::path& to) { copy_with_member_replaced(built.path, to, lexora::PACKAGE_MANIFEST_NAME, oversized); },
         false},
    };
    for (const Case& c : cases) {
        const fs::path damaged = tmp / "damaged.casebind";
        c.make(damaged);
        const DocumentsResult r =
            run_documents({"verification-report", damaged.string(), "--out", (tmp / "report.pdf").string(), "--json", "--replace"});
        EXPECT_EQ(r.status, 1) << c.name;
        const json report = json::parse(r.out);
        EXPECT_FALSE(report["all_passed"].get<bool>()) << c.name;
        EXPECT_EQ(report["checks"], verify_checks(damaged)) << c.name;
        EXPECT_EQ(!report["manifest"].is_null(), c.manifest_shown) << c.name;
        // Each case uses the same two paths, so both files go before the next one and no case can
        // be judged by what the previous one left.
        fs::remove(damaged);
        fs::remove(tmp / "report.pdf");
    }
}

TEST(VerificationReport, ComputeFileHashStreamsAnyFile) {
    TempDir tmp;
    write_file(tmp / "abc", "abc");
    // The expected value is the well-known SHA-256 of "abc", written out so that the hash is not
    // checked against itself.
    EXPECT_EQ(casebind::documents::compute_file_hash(tmp / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A package that doesn't exist gives the same status as a damaged one, but no PDF is written,
    // whereas a damaged package still gets its report.
    const DocumentsResult r = run_documents({"verification-report", (tmp / "none.casebind").string(), "--out",
                                             (tmp / "r.pdf").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(tmp / "r.pdf"));
}

}  // namespace
