#pragma once
// Builds .casebind packages for tests straight from their members, with the library's own format
// writers, and makes damaged copies of them (a member missing, replaced, or one byte changed).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace casebind::test {

struct TestPackageSpec {
    std::optional<std::string> device_name = "Test iPhone";
    // Contents of the attachment members; each gets a file ID and a Manifest.db row.
    std::vector<std::string> attachments = {"first attachment bytes", "second attachment bytes"};
    // Bytes of the messages database member; absent: a small real messages database.
    std::optional<std::string> messages_db;
    std::string created = "2026-01-23T10:00:00";  // "created" of manifest.json
};

struct TestPackage {
    std::filesystem::path path;
    std::vector<std::string> attachment_ids;  // in the order of plan.attachments
    std::string messages_db_sha256;
};

// Writes a consistent package at `package_path`: Manifest.plist, Info.plist, manifest.json,
// Manifest.db, the messages database and the attachments.
TestPackage build_test_package(const std::filesystem::path& package_path, const TestPackageSpec& plan = {});

// A ZIP archive whose members have exactly these names and contents (hostile names included).
void write_raw_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members);

// A stored (uncompressed) member whose directory entry may claim another size than it holds.
struct ClaimedMember {
    std::string name;
    std::string content;
    std::optional<std::uint64_t> claimed_size{};  // written as a ZIP64 size; absent: the real size
};
// A ZIP archive written byte by byte, so that its central directory can lie about sizes (what a
// crafted file does to make a reader reserve memory it should not).
void write_zip_with_claimed_sizes(const std::filesystem::path& path, const std::vector<ClaimedMember>& members);

// Copies of an archive with one member removed, or with one member's content replaced (the copy's
// CRCs are right: this is what someone who edits an unpacked package and zips it again makes).
void copy_without_member(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& member);
void copy_with_member_replaced(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::string& member, const std::string& content);
// A copy with one more member (what someone slips into an unpacked package before zipping it again).
void copy_with_member_added(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::string& member, const std::string& content);
// A copy with a second member of the same name holding `content`, added after the first (a forgery:
// no honest writer makes one, so it is added under a stand-in name of the same length that is then
// overwritten in its headers).
void copy_with_member_duplicated(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const std::string& member, const std::string& content);
// A byte-for-byte copy in which one byte of the member's stored (compressed) data is changed.
void copy_with_member_byte_flipped(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const std::string& member);

// The exact text of a package's "Manifest.plist" dated `date` ("2026-01-23T14:05:09", written
// with "Z") whose "SystemDomainsVersion" and "Version" are the given elements
// ("<string>20.0</string>", "<real>9.1</real>").
std::string expected_manifest_plist(const std::string& date, const std::string& system_domains_version,
                                    const std::string& version);

// The SHA-256 of a file in lower-case hexadecimal (64 digits), or "" when it cannot be read,
// computed by Qt's own digest rather than the library's, for comparing with our checksums.
std::string sha256sum_of(const std::filesystem::path& file);

}  // namespace casebind::test
