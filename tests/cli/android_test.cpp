/*
 * Runs the two Android commands in-process on export files and checks their exit status, output
 * and error text. The scan tests read one JSON document or a text summary, while the message tests
 * split the output into one JSON record per line. Most inputs are shared fixtures, whose absence
 * skips a test; the last test writes its own export to have a large attachment with known bytes.
 * Expected numbers belong to the fixtures, so changing a fixture means changing them as well.
 */
#include <cstdio>
#include <sstream>

#include <QByteArray>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_runner.h"
#include "support/fixtures.h"
#include "support/package_builder.h"

namespace {

using casebind::test::CliResult;
using casebind::test::run_casebind;
using Json = nlohmann::ordered_json;

// Parses every line as a document of its own, so a blank or malformed line throws and fails the
// test. The newline after the last record adds no extra entry, and empty output gives an empty
// vector.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

TEST(CliAndroidScan, JsonCarriesTheScanFieldsInOrder) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sample_small.xml");
    const CliResult r = run_casebind({"android-scan", path.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json scan = Json::parse(r.out);
    // The order can be checked because ordered_json keeps members as they were printed; plain
    // nlohmann::json would sort the names and hide a swap.
    std::vector<std::string> keys;
    for (const auto& [key, value] : scan.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"total_count", "date_range", "phone_numbers", "phone_names", "months",
                                              "conversations"}));
    EXPECT_EQ(scan["total_count"], 7);
    EXPECT_EQ(scan["date_range"].size(), 2u);
    EXPECT_EQ(scan["phone_numbers"], Json::array({"5550000001", "5550000002"}));
    EXPECT_EQ(scan["phone_names"]["5550000002"], "Contact B");
    // The first key printed is the earlier month, and the two monthly counts, 5 and 2, add up to
    // the total of 7.
    EXPECT_EQ(scan["months"].begin().key(), "2017-12");
    EXPECT_EQ(scan["months"]["2017-12"], 5);
    EXPECT_EQ(scan["months"]["2024-07"], 2);
    const Json& first = scan["conversations"]["5550000001"];
    EXPECT_EQ(first["message_count"], 4);
    EXPECT_EQ(first["attachment_count"], 0);
    // Only the year and the presence of a fraction are compared, which leaves the exact time of
    // day open.
    EXPECT_EQ(first["date_range"][0].get<std::string>().substr(0, 4), "2017");
    EXPECT_NE(first["date_range"][0].get<std::string>().find('.'), std::string::npos);  // milliseconds kept
}

TEST(CliAndroidScan, TextSummaryAndEmptyExport) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/empty.xml");
    const CliResult r = run_casebind({"android-scan", path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the same idiom checks the error text in the next test.
    EXPECT_EQ(r.out.rfind("Messages: 0\n", 0), 0u) << r.out;
    const CliResult j = run_casebind({"android-scan", path.string(), "--json"});
    const Json scan = Json::parse(j.out);
    // An export without messages still gives a range of two elements, so a reader can index both
    // ends without checking the length first.
    EXPECT_EQ(scan["date_range"], Json::array({nullptr, nullptr}));
    EXPECT_TRUE(scan["conversations"].empty());
}

TEST(CliAndroidScan, TruncatedExportIsAFailureNamingTheFile) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sms_and_mms.xml");
    const CliResult r = run_casebind({"android-scan", path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("casebind: error: XML file '" + path.string() + "' is not well-formed: unexpected end of file", 0), 0u)
        << r.err;
    // A command line without its file is a usage error with status 2, unlike the unreadable
    // content above, which gives status 1.
    EXPECT_EQ(run_casebind({"android-scan"}).status, 2);
}

TEST(CliAndroidMessages, AttachmentsAsSizesAndDigests) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sample_mms.xml");
    const CliResult r = run_casebind({"android-messages", path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 4u);
    const Json& image_record = lines[0];
    EXPECT_EQ(image_record["conversation"], "5550000003");
    EXPECT_EQ(image_record["month"], "2024-07");
    EXPECT_EQ(image_record["sender_name"], "Contact C");
    // These two keys must be absent altogether, unlike the group below, which must be present with
    // a null value.
    EXPECT_FALSE(image_record.contains("service"));
    EXPECT_FALSE(image_record.contains("link_preview"));
    // What becomes of a message after it is sent is not in an export: null throughout.
    for (const char* key : {"guid", "edits", "edited_at", "unsent_at", "unsent_parts", "event", "reply_to_guid", "deleted_at"})
        EXPECT_TRUE(image_record.contains(key) && image_record[key].is_null()) << key;
    // A kind of attachment the message does not have is null, not an empty array.
    EXPECT_EQ(image_record["videos"], nullptr);
    const Json& image = image_record["images"][0];
    EXPECT_EQ(image["type"], "image/png");
    EXPECT_EQ(image["size"], 70);
    EXPECT_EQ(image["sha256"], "6b7fa434f92a8b80aab02d9bf1a12e49ffcae424e4013a1c4f68b67e3d2bbcd0");
    // The error key appears only on an attachment that could not be decoded, as the broken images
    // in the next test show.
    EXPECT_FALSE(image.contains("error"));
    const Json& video = lines[1]["videos"][0];
    EXPECT_EQ(video["filename"], "video.mp4");
    EXPECT_EQ(video["size"], 42);  // the decoded byte count, not the content location
    EXPECT_EQ(video["data_size"], 42);  // videos are hashed like every other attachment
    EXPECT_EQ(video["sha256"], "ec42d5f9eb16842754f87d5631e2344e68cee031606433c9aeee7704aa1db9f8");
    const Json& audio = lines[2]["audios"][0];
    EXPECT_EQ(audio["data_size"], 56);
    const Json& pdf = lines[3]["files"][0];
    EXPECT_EQ(pdf["filename"], "document.pdf");
    EXPECT_EQ(pdf["content_type"], "application/pdf");
}

TEST(CliAndroidMessages, FiltersAndBrokenImages) {
    SKIP_WITHOUT_SHARED_FIXTURE(small, "android/sample_small.xml");
    SKIP_WITHOUT_SHARED_FIXTURE(corrupt, "android/corrupt_attachments.xml");
    // The filters combine: of the two messages in July 2024 one belongs to this conversation. It
    // was sent by the owner, so the name given with --owner becomes the sender and there is no
    // sender number.
    const auto july = json_lines(run_casebind({"android-messages", small.string(), "--month", "2024-07",
                                               "--conversation", "5550000002", "--owner", "Owner"}).out);
    ASSERT_EQ(july.size(), 1u);
    EXPECT_EQ(july[0]["sender_name"], "Owner");
    EXPECT_EQ(july[0]["sender_phone"], nullptr);
    // The start date drops the five messages of December 2017 and leaves the two of July 2024.
    EXPECT_EQ(json_lines(run_casebind({"android-messages", small.string(), "--from", "2024-01-01"}).out).size(), 2u);

    // An attachment that cannot be decoded does not cost the message: both records are still
    // printed, with null for size and digest and the reason in the error field.
    const auto broken = json_lines(run_casebind({"android-messages", corrupt.string()}).out);
    ASSERT_EQ(broken.size(), 2u);
    // The error text counts 21 data characters, which is 5 groups of 4 and one over. A single
    // base64 character carries 6 bits, too few for a byte, so no padding can complete it.
    const Json& image = broken[0]["images"][0];
    EXPECT_EQ(image["size"], nullptr);
    EXPECT_EQ(image["sha256"], nullptr);
    EXPECT_EQ(image["error"],
              "Invalid base64-encoded string: number of data characters (21) cannot be 1 more than a multiple of 4");
    EXPECT_EQ(broken[1]["files"][0]["error"], image["error"]);

    // Both values are rejected as usage errors: the first is no date, and the second has the right
    // shape but a month beyond 12.
    EXPECT_EQ(run_casebind({"android-messages", small.string(), "--from", "yesterday"}).status, 2);
    EXPECT_EQ(run_casebind({"android-messages", small.string(), "--month", "2024-13"}).status, 2);
}


// Builds an export around a 300,000-byte video and compares the reported size and digest with
// those of the same bytes written to a plain file. A size or digest taken from the base64 text, or
// from only part of the data, would not match.
TEST(CliAndroidMessages, VideoSizeAndDigestAreThoseOfTheDecodedBytes) {
    casebind::test::TempDir dir;
    std::string bytes(300'000, '\0');
    // A fixed seed makes the bytes the same on every run. The unsigned arithmetic wraps at 32 bits
    // by definition, and the top byte is used because the low bits of such a generator repeat in
    // short cycles. The first step gives 3554416254, hence the byte 0xD3.
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    std::string base64 = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
    // The break is written as a character reference because an XML parser turns a raw newline in
    // an attribute into a space. The index counts the inserted text too: the first break comes
    // after 76 data characters, the next at index 153, which is 72 data characters after the 5 of
    // the reference.
    for (std::size_t at = 76; at < base64.size(); at += 77) base64.insert(at, "&#10;");  // wrapped lines
    casebind::test::write_file(dir / "video.bin", bytes);
    casebind::test::write_file(dir / "export.xml",
                               "<smses><mms date=\"1704100000000\" msg_box=\"1\" address=\"5551234567\"><parts>"
                               "<part ct=\"text/plain\" text=\"clip\"/><part ct=\"video/mp4\" cl=\"clip.mp4\" data=\"" +
                                   base64 + "\"/></parts></mms></smses>");
    const CliResult r = run_casebind({"android-messages", (dir / "export.xml").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    const Json& video = lines[0]["videos"][0];
    EXPECT_EQ(video["size"], bytes.size());
    EXPECT_EQ(video["filename"], "clip.mp4");
    EXPECT_EQ(video["data_size"], bytes.size());
    const std::string expected = casebind::test::sha256sum_of(dir / "video.bin");
    // A SHA-256 digest has 64 hex digits, so a reference digest that came back empty or cut short
    // stops the test here instead of being compared.
    ASSERT_EQ(expected.size(), 64u) ;
    EXPECT_EQ(video["sha256"], expected);
}

}  // namespace
