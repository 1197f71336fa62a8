// Writes the committed seed corpora of the fuzz targets: small inputs made with the library's own
// writers and the fixture builder, plus hand-made hostile ones (a binary property list whose
// shared references expand to billions of nodes, a key bag asking for two billion iterations).
// The real samples of the shared fixtures are read where they lie and are not copied here.
//
// Usage: fuzz_make_seeds FOLDER   (writes FOLDER/<target>/<seed>; the committed corpora live in
// tests/fuzz/corpus)

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lexora/formats/plist.h"
#include "support/backup_builder.h"
#include "support/encrypted_backup_writer.h"
#include "support/fixtures.h"
#include "support/mbdb_writer.h"
#include "support/message_history.h"
#include "support/package_builder.h"


namespace {

namespace fs = std::filesystem;
using lexora::Bytes;
using lexora::plist::Array;
using lexora::plist::Dict;
using lexora::plist::Uid;
using lexora::plist::Value;
using casebind::test::keybag_record;
using casebind::test::keybag_u32;
using casebind::test::write_file;

// Set once by main before the first seed is written. Every seed path is built from it, so a writer
// called earlier would resolve its files against an empty path, that is, the current folder.
fs::path out_root;

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    write_file(out_root / target / name, bytes);
}
// Copies the bytes unchanged into a string and hands over to the string overload, so that both
// kinds of input share one way to disk. Zero bytes survive, because the string is built from a
// range and not from a C string.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    seed(target, name, std::string(bytes.begin(), bytes.end()));
}

// The parentheses matter: they pick the count-and-value constructor, while braces would ask for a
// list of two elements.
Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// `more` must not be the same object as `to`, because growing `to` can invalidate the iterators
// being read. The callers here pass temporaries.
void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A binary property list of `levels` arrays, each holding `width` references to the next one:
// a few hundred bytes that name width^levels nodes when every reference is expanded.
std::string reference_bomb(int levels, int width) {
    std::string out = "bplist00";
    // Offset of each object, in object-number order. With 8 levels of width 14 each array takes 15
    // bytes, so the arrays start at 8, 23, 38 and so on up to 113, and the integer at 128.
    std::vector<std::size_t> offsets;
    for (int level = 0; level < levels; ++level) {
        offsets.push_back(out.size());
        // The low four bits of an array marker hold its element count, and 15 there means that a
        // separate count follows. The width must therefore stay between 0 and 14.
        out += static_cast<char>(0xA0 | width);
        // Every element names the same object, the one written next. The last array (level 7 of 8)
        // refers to object 8, the integer, so the chain ends without a cycle.
        for (int i = 0; i < width; ++i) out += static_cast<char>(level + 1);
    }
    // Recorded before the integer is written, so the table gets one entry more than there are
    // arrays: 9 for 8 levels.
    offsets.push_back(out.size());
    out += "\x10\x01";  // the innermost object: the integer 1
    const std::size_t table = out.size();
    // Each offset is written as a single byte, matching the offset size in the trailer. The
    // objects must therefore all start below 256, which limits how far levels and width can grow.
    for (std::size_t offset : offsets) out += static_cast<char>(offset);
    std::string trailer(32, '\0');
    trailer[6] = 1;                                   // offset size
    trailer[7] = 1;                                   // reference size
    // The trailer's counts are 8-byte big-endian numbers, so setting only the last byte is enough
    // for values below 256. The bytes left at zero also make the top object number 0, the
    // outermost array.
    trailer[15] = static_cast<char>(offsets.size());  // object count
    trailer[31] = static_cast<char>(table);           // offset table start (top object 0)
    return out + trailer;
}

// One value covers the scalar and container kinds, including an empty data item and an empty
// dictionary, and is written in both forms so that each parser branch starts from the same
// content. Big is 2^53 + 1, which a double cannot hold exactly, so a detour through floating point
// would change it.
void plist_seeds() {
    Value manifest(Dict{
        {"BackupKeyBag", Bytes{1, 2, 3, 4}},
        {"Date", lexora::plist::Date{767000000.5}},
        {"IsEncrypted", false},
        {"Lockdown", Dict{{"ProductVersion", "17.2"}, {"DeviceName", "Test iPhone"}, {"BuildVersion", "21C62"}}},
        {"SystemDomainsVersion", "20.0"},
        {"Version", 10.0},
        {"Big", std::int64_t{9007199254740993}},
        {"Negative", -42},
        {"List", Array{1, 2.5, "three", Bytes{}, true}},
        {"Empty", Dict{}},
    });
    seed("plist", "manifest.xml", lexora::plist::to_xml(manifest));
    seed("plist", "manifest.bplist", lexora::plist::to_binary(manifest));
    // Each Uid is an index into $objects: the root is entry 1, whose key and value lists point to
    // entries 2 and 3. Inserting an entry in the middle would shift these targets.
    Value archive(Dict{{"$version", 100000},
                       {"$archiver", "NSKeyedArchiver"},
                       {"$top", Dict{{"root", Uid{1}}}},
                       {"$objects", Array{"$null", Dict{{"NS.keys", Array{Uid{2}}}, {"NS.objects", Array{Uid{3}}}},
                                          "key", "value"}}});
    seed("plist", "keyed-archive.bplist", lexora::plist::to_binary(archive));
    // Written by hand to reach spellings a writer may not produce: a named entity, a hexadecimal
    // character reference above U+FFFF, a real with an exponent and a line break inside base64
    // data.
    seed("plist", "info.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Device Name</key>"
         "<string>A&amp;B &#x1F600;</string><key>Last Backup Date</key><date>2024-01-02T03:04:05Z</date>"
         "<key>Count</key><integer>-7</integer><key>Ratio</key><real>1e-3</real><key>Data</key>"
         "<data>AAEC\nAw==</data><key>Flag</key><true/></dict></plist>\n");
    // 14^8 is 1,475,789,056 expanded leaves, from a file of 171 bytes: 130 up to the end of the
    // objects, 9 of offsets and 32 of trailer.
    seed("plist", "reference-bomb.bplist", reference_bomb(8, 14));
}

// Writes the records that precede the classes. When `with_dp` is false, `dp_iterations` is
// ignored, the three DP records are left out and the version drops from 5 to 3. Class records must
// be appended afterwards, since the UUID and WRAP tags occur in both places and only their
// position tells them apart.
Bytes keybag_header(std::uint32_t iterations, std::uint32_t dp_iterations, bool with_dp) {
    Bytes blob;
    append(blob, keybag_u32("VERS", with_dp ? 5 : 3));
    append(blob, keybag_u32("TYPE", 1));
    append(blob, keybag_record("UUID", repeat(0x11, 16)));
    append(blob, keybag_record("HMCK", repeat(0x22, 40)));
    append(blob, keybag_u32("WRAP", 0));
    append(blob, keybag_record("SALT", repeat(0x33, 20)));
    append(blob, keybag_u32("ITER", iterations));
    if (with_dp) {
        append(blob, keybag_u32("DPWT", 1));
        append(blob, keybag_u32("DPIC", dp_iterations));
        append(blob, keybag_record("DPSL", repeat(0x44, 20)));
    }
    return blob;
}

// Appends one class, opening with its UUID. The filler bytes depend on the class number, so class
// 1 gets a UUID of 0x51 bytes and a wrapped key of 0x61 bytes, and mixed-up classes can be told
// apart in a dump.
void append_class(Bytes& blob, std::uint32_t protection_class, std::uint32_t wrap) {
    append(blob, keybag_record("UUID", repeat(static_cast<std::uint8_t>(0x50 + protection_class), 16)));
    append(blob, keybag_u32("CLAS", protection_class));
    append(blob, keybag_u32("WRAP", wrap));
    append(blob, keybag_u32("KTYP", 0));
    append(blob, keybag_record("WPKY", repeat(static_cast<std::uint8_t>(0x60 + protection_class), 40)));
}

void keybag_seeds() {
    Bytes modern = keybag_header(10000, 10000000, true);
    // Classes 1 and 2 get WRAP 2 and class 3 gets WRAP 3, so one key bag holds both values.
    for (std::uint32_t c = 1; c <= 3; ++c) append_class(modern, c, c == 3 ? 3 : 2);
    seed("keybag", "ios10-2.bin", modern);
    Bytes old = keybag_header(10000, 0, false);
    append_class(old, 1, 2);
    seed("keybag", "before-ios10-2.bin", old);
    // What a hostile backup may claim: two billion SHA-256 iterations.
    Bytes huge = keybag_header(10000, 2000000000, true);
    append_class(huge, 1, 2);
    seed("keybag", "dpic-2000000000.bin", huge);
}

void message_blob_seeds() {
    static constexpr char kHeader[] =
        "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00"
        "\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+";
    // The header contains zero bytes, so its length comes from the array size and not from a
    // search for the terminator. The 1 subtracted is that terminator.
    const std::string header(kHeader, sizeof kHeader - 1);
    // The byte after the header's closing plus sign is the text length: 0x0c is 12, the length of
    // "Hello, world". Changing the text means changing this byte too.
    seed("attributed_body", "hello.bin", header + "\x0cHello, world\x86\x84\x02iI\x01\x0c\x92\x84\x84\x84\x0cNSDictionary");
    // Covers the longer length form: 0x81 announces a two-byte little-endian length, and 05 01
    // reads as 0x0105, or 261, which matches the number of x characters.
    seed("attributed_body", "long-length.bin", header + std::string("\x81\x05\x01", 3) + std::string(261, 'x') + "\x86");

    // The URL is reached in steps: root is entry 1, its URL is entry 2, and NS.relative there is
    // entry 3, the text. NS.base points to entry 0, the null entry. The summary is stored inline
    // while the title goes through a Uid, so both ways of holding a text occur.
    Value preview(Dict{{"$version", 100000},
                       {"$archiver", "NSKeyedArchiver"},
                       {"$top", Dict{{"root", Uid{1}}}},
                       {"$objects", Array{"$null",
                                          Dict{{"URL", Uid{2}}, {"title", Uid{4}}, {"summary", "A summary"},
                                               {"siteName", Uid{5}}, {"image", Uid{6}}},
                                          Dict{{"NS.base", Uid{0}}, {"NS.relative", Uid{3}}},
                                          "https://example.com/page", "Title", "Example",
                                          Dict{{"richLinkImageAttachmentSubstituteIndex", 1}}}}});
    seed("link_preview", "preview.bplist", lexora::plist::to_binary(preview));
}

// Summaries as the fixture builder writes them: an edit history of three versions over two parts,
// and unsent parts beside part ranges.
void summary_seeds() {
    using casebind::test::message_summary_info;
    // The ranges are start and length, and they fit the latest texts: "Second" has 6 characters
    // from 0, and "Other part" has 10 from 6.
    seed("message_summary_info", "edited.bplist",
         message_summary_info({.edits = {{0, {{700.25, "First"}, {800.5, "Second"}}}, {1, {{900.75, "Other part"}}}},
                               .part_ranges = {{0, {0, 6}}, {1, {6, 10}}}}));
    seed("message_summary_info", "unsent.bplist",
         message_summary_info({.unsent_parts = {1, 0}, .part_ranges = {{0, {0, 4}}, {1, {4, 4}}}}));
}

// The count of 3 matches two sms and one mms, so keep them in step. The variations are deliberate
// input: one date has ten digits where the others have thirteen, the emoji is a surrogate pair
// written as two decimal references (together U+1F600), and the mms joins two addresses with a
// tilde.
const char* const kExport =
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n"
    "<smses count=\"3\">\n"
    "  <sms protocol=\"0\" address=\"+1 555 010 0001\" date=\"1700000000000\" type=\"1\" body=\"Hi &amp; bye "
    "&#55357;&#56832;\" contact_name=\"Ann Example\" />\n"
    "  <sms address=\"5550100002\" date=\"1700000100\" type=\"2\" body=\"Sent\" contact_name=\"(Unknown)\" />\n"
    "  <mms date=\"1700000200000\" msg_box=\"1\" address=\"+15550100001~+15550100003\" contact_name=\"Ann, Bo\">\n"
    "    <parts>\n"
    "      <part seq=\"0\" ct=\"text/plain\" text=\"Group text\" />\n"
    "      <part seq=\"1\" ct=\"image/png\" name=\"dot.png\" data=\"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlE"
    "QVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\" />\n"
    "      <part seq=\"2\" ct=\"video/mp4\" name=\"v.mp4\" data=\"AAAA\" />\n"
    "    </parts>\n"
    "    <addrs>\n"
    "      <addr address=\"+15550100001\" type=\"137\" />\n"
    "      <addr address=\"+15550100003\" type=\"130\" />\n"
    "      <addr address=\"+15550100009\" type=\"151\" />\n"
    "    </addrs>\n"
    "  </mms>\n"
    "</smses>\n";

void xml_seeds() {
    seed("android_scan", "export.xml", kExport);
    seed("xml_document", "export.xml", kExport);
    // Gathers syntax the export lacks: a document type with an internal entity, both quote styles,
    // a CDATA section holding markup characters, a comment, a processing instruction and an empty
    // element.
    seed("xml_document", "doctype.xml",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"x\">]>\n<a b=\"&lt;\" c='&#x41;'><![CDATA[<x>]]>"
         "<!-- note --><?pi data?><b/>text&gt;</a>\n");
}

// The archives are built in a temporary folder and read back whole, so only their bytes reach the
// corpus. The reads must happen while `temp` is alive.
void package_seeds() {
    casebind::test::TempDir temp;
    casebind::test::TestPackageSpec plan;
    plan.attachments = {"first attachment bytes"};
    plan.messages_db = std::string("not a database, but small");
    const auto package = casebind::test::build_test_package(temp.path() / "small.casebind", plan);
    seed("package", "small.casebind", casebind::test::read_file(package.path));
    // Members are written under the names given: one climbs out of its folder, one is a bare
    // folder entry, and two manifests sit side by side. Nothing is unpacked here, so the climbing
    // name stays mere data inside the archive.
    casebind::test::write_raw_zip(temp.path() / "names.zip", {{"manifest.json", "{\"created\": \"2026-01-01\"}"},
                                                               {"Manifest.plist", "<plist/>"},
                                                               {"../escape.txt", "x"},
                                                               {"dir/", ""}});
    seed("package", "hostile-names.casebind", casebind::test::read_file(temp.path() / "names.zip"));
}

}  // namespace

// Old backups' file manifests: a folder, a file with its key and properties, a link; and the same
// cut inside a record.
void manifest_mbdb_seeds() {
    using casebind::test::mbdb_file;
    lexora::MbdbRecord folder = mbdb_file("HomeDomain", "Library/SMS", 0);
    // The high four bits of a mode give the file type and the low nine the permissions: 0x41ED is
    // a directory with 0755, and 0xA1ED below is a symbolic link with the same permissions.
    folder.mode = 0x41ED;
    lexora::MbdbRecord database = mbdb_file("HomeDomain", "Library/SMS/sms.db", 40960);
    database.data_hash = Bytes(20, 0xAB);
    database.key_class = 3;
    // The fuzz target for these manifests aborts on a wrapped key that is not 40 bytes long, so
    // this length must stay.
    database.wrapped_key = Bytes(40, 0x5C);
    database.properties = {{"name", "value"}};
    lexora::MbdbRecord link = mbdb_file("MediaDomain", "Library/link", 0);
    link.mode = 0xA1ED;
    link.link_target = "/var/mobile/Media";
    const std::string whole = casebind::test::manifest_mbdb_bytes({folder, database, link});
    seed("manifest_mbdb", "three-records.bin", whole);
    seed("manifest_mbdb", "cut.bin", whole.substr(0, whole.size() / 2));
    seed("manifest_mbdb", "empty.bin", casebind::test::manifest_mbdb_bytes({}));

    // Whole manifests of old backups as the fixture builder lays them out, plain and encrypted:
    // folders, the messages database, an address book and attachments.
    casebind::test::TempDir temp;
    // Each round builds into its own subfolder, so the encrypted backup never lands on top of the
    // plain one. Apart from the encryption, both rounds use the same plan.
    for (const bool encrypted : {false, true}) {
        casebind::test::BackupSpec plan;
        plan.flat_layout = true;
        plan.messages = casebind::test::MessagesDb{};
        plan.address_book = casebind::test::AddressBookSpec{};
        // The two attachments spell their location differently, one from the home folder and one
        // as an absolute path.
        plan.files = {casebind::test::attachment_file("~/Library/SMS/Attachments/0c/12/IMG_0412.JPG", "jpeg"),
                      casebind::test::attachment_file("/var/mobile/Library/SMS/Attachments/5e/14/Ann.vcf", "vcard")};
        if (encrypted) plan.encryption = casebind::test::EncryptionSpec{};
        const fs::path folder = casebind::test::build_backup(plan, temp / (encrypted ? "encrypted" : "plain"));
        seed("manifest_mbdb", encrypted ? "old-backup-encrypted.bin" : "old-backup-plain.bin",
             casebind::test::read_file(folder / "Manifest.mbdb"));
    }
}

int main(int argc, char** argv) {
    // Exactly one argument is accepted, and the check comes before anything is written. A wrong
    // call ends with status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER\n");
        return 2;
    }
    out_root = argv[1];
    plist_seeds();
    keybag_seeds();
    message_blob_seeds();
    summary_seeds();
    xml_seeds();
    package_seeds();
    manifest_mbdb_seeds();
    return 0;
}
