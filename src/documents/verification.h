#pragma once
// Verification reports of packages, for the legal team that receives one: the package file's
// SHA-256, every field of its "manifest.json", every member's CRC and SHA-256, and the result of
// each of the checks `casebind verify` runs (the library's verify_package, not a copy of it), as
// a PDF and as JSON.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "documents/document_output.h"
#include "documents/page_layout.h"
#include "lexora/core/json_writer.h"
#include "lexora/packages/package_verify.h"

namespace casebind::documents {

// Lower-case hexadecimal SHA-256 of a file's content, read in pieces. Throws
// lexora::InputOutputError when the file cannot be read.
std::string compute_file_hash(const std::filesystem::path& path);

struct MemberFacts {
    std::string name;
    // What the member is, in words: its path in the backup ("Library/SMS/Attachments/.../x.jpg",
    // "messages database") by the package's "Manifest.db", or the package's own file's name.
    std::string description;
    std::uint64_t size = 0;
    std::string crc32;  // as the archive's directory states it, 8 hexadecimal digits
    bool crc_ok = false;
    std::optional<std::string> sha256;  // absent when the member cannot be read whole
    std::string error;                  // why not
};

struct VerificationReport {
    std::filesystem::path package;
    std::uint64_t package_size = 0;
    std::string package_sha256;
    std::optional<lexora::OrderedJson> manifest;  // "manifest.json" as stored, when readable
    std::vector<MemberFacts> members;
    std::vector<lexora::PackageCheck> checks;
    bool all_passed = false;
};

// The facts without writing anything. Throws when the package file cannot be read at all.
VerificationReport verify_package_facts(const std::filesystem::path& package);

// The facts, written as a PDF on the chosen pages to `output` and put in place
// (DocumentOutput::finish).
VerificationReport generate_verification_report(const std::filesystem::path& package, DocumentOutput& output,
                                                const PageChoices& pages = {});
// The same into a new file `output` (DocumentOutput's refusals, never replacing one).
VerificationReport generate_verification_report(const std::filesystem::path& package, const std::filesystem::path& output);

// The same facts as one JSON object: "package", "package_size", "package_sha256", "manifest",
// "members" (name, description, size, crc32, crc_ok, sha256, error), "checks" (ok, text, in the order of
// `casebind verify`), "all_passed".
lexora::OrderedJson verification_report_json(const VerificationReport& report);

}  // namespace casebind::documents
