// Attachments are read when their page needs them: videos and other files are hashed in pieces,
// pictures read and decoded for their page (ahead of it on other threads, within a budget) and
// let go once drawn, from every kind of source.
#include <QBuffer>
#include <QImage>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_runner.h"
#include "documents/page_layout.h"
#include "documents_runner.h"
#include "lexora/packages/package_format.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/resource_bound.h"

namespace {

[[maybe_unused]] const auto* const reads_pdfs = ::testing::AddGlobalTestEnvironment(new casebind::test::PdfReadingEnvironment);

namespace fs = std::filesystem;
using namespace casebind::test;

const std::string kDir = "~/Library/SMS/Attachments/ab/01/X/";

// A camera-sized JPEG that does not compress to nothing: colour under pixel noise.
std::string camera_photo() {
    QImage image(4032, 3024, QImage::Format_RGB32);
    QRandomGenerator noise(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = static_cast<int>(noise.bounded(64));
            line[x] = qRgb(120 + n, 60 + y / 24, 200 - n);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes.toStdString();
}

std::string small_png() {
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(QColor("#3366CC"));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// "1,087" as the transcripts write byte counts.
std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string sha256_hex(const std::string& bytes) {
    lexora::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex_digest();
}

// One chat whose second message carries `pictures` copies of `picture` and a video.
BackupSpec chat_with_attachments(const std::string& picture, int pictures, const std::string& video) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}}};
    db.messages = {{.rowid = 1, .chats = {1}, .text = "Look at these", .date = apple_ns(2024, 4, 1, 9), .handle_id = 1},
                   {.rowid = 2, .chats = {1}, .text = "Photos", .date = apple_ns(2024, 4, 1, 10), .is_from_me = true},
                   {.rowid = 3, .chats = {1}, .text = "Thanks", .date = apple_ns(2024, 4, 1, 11), .handle_id = 1}};
    BackupSpec plan;
    for (int i = 1; i <= pictures; ++i) {
        const std::string name = "IMG_" + std::to_string(i) + ".jpg";
        db.attachments.push_back({.rowid = i, .messages = {2}, .filename = kDir + name, .mime_type = "image/jpeg",
                                  .transfer_name = name});
        plan.files.push_back(attachment_file(kDir + name, picture));
    }
    db.attachments.push_back({.rowid = pictures + 1, .messages = {2}, .filename = kDir + "clip.mov",
                              .mime_type = "video/quicktime", .transfer_name = "clip.mov"});
    plan.files.push_back(attachment_file(kDir + "clip.mov", video));
    plan.messages = db;
    return plan;
}

// The widths of the pictures drawn larger than an emoji.
std::vector<int> photo_widths(const fs::path& pdf) {
    std::istringstream images(poppler("pdfimages", {"-list", q(pdf)}));
    std::string line;
    std::getline(images, line);
    std::getline(images, line);
    std::vector<int> widths;
    while (std::getline(images, line)) {
        std::istringstream fields(line);
        std::string page, num, type;
        int width = 0;
        fields >> page >> num >> type >> width;
        if (type == "image" && width > 200) widths.push_back(width);
    }
    return widths;
}

// A backup folder, its encrypted twin and a package made of it all read their attachments when
// the pages need them: the same hashes, the picture drawn.
TEST(TranscriptAttachments, EverySourceKindHashesAndDrawsThem) {
    TempDir tmp;
    const std::string picture = small_png();
    const std::string video = "not really a film, but bytes all the same";
    const BackupSpec plan = chat_with_attachments(picture, 1, video);
    const fs::path plain = build_backup(plan, tmp / "plain");
    BackupSpec encrypted_plan = plan;
    encrypted_plan.encryption = EncryptionSpec{.pass_phrase = "fixture-pass"};
    const fs::path encrypted = build_backup(encrypted_plan, tmp / "encrypted");
    fs::create_directories(tmp / "out");
    const CliResult made = run_casebind({"package", plain.string(), "--all", "--client", "Doe", "--out", (tmp / "out").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path package = made.out.substr(0, made.out.size() - 1);

    const std::string picture_line = "Picture: IMG_1.jpg - image/jpeg - " + grouped(picture.size()) +
                                     " bytes - reduced copy; SHA-256 of the original " + sha256_hex(picture);
    const std::string video_line = "Video: clip.mov - video/quicktime - " + grouped(video.size()) +
                                   " bytes - SHA-256 " + sha256_hex(video);
    struct Case {
        const char* name;
        fs::path source;
        std::vector<std::string> extra;
        std::string input;
    };
    for (const Case& c : {Case{"plain backup", plain, {}, ""},
                          Case{"encrypted backup", encrypted, {"--password-stdin"}, "fixture-pass\n"},
                          Case{"package", package, {}, ""}}) {
        SCOPED_TRACE(c.name);
        const fs::path pdf = tmp / (std::string(c.name) + ".pdf");
        std::vector<std::string> args{"pdf", c.source.string(), "--out", pdf.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const DocumentsResult r = run_documents(args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text;
        for (const std::string& page : page_texts(pdf)) text += page;
        text = without_space(text);
        EXPECT_NE(text.find(without_space(picture_line)), std::string::npos) << text;
        EXPECT_NE(text.find(without_space(video_line)), std::string::npos) << text;
        EXPECT_EQ(photo_widths(pdf), std::vector<int>{400});
    }
}

// A file the backup holds but that cannot be decrypted is said to be unreadable, with the reason,
// not "not in the source"; the other attachments and the rest of the transcript stand.
TEST(TranscriptAttachments, AStoredFileThatCannotBeDecryptedIsSaidSo) {
    TempDir tmp;
    const std::string picture = small_png();
    BackupSpec plan = chat_with_attachments(picture, 1, "not really a film, but bytes all the same");
    plan.encryption = EncryptionSpec{.pass_phrase = "fixture-pass"};
    const fs::path backup = build_backup(plan, tmp / "encrypted");
    const fs::path stored = stored_path(backup, "MediaDomain", "Library/SMS/Attachments/ab/01/X/clip.mov");
    ASSERT_TRUE(fs::exists(stored));
    fs::resize_file(stored, fs::file_size(stored) - 5);  // no longer whole cipher blocks

    const fs::path pdf = tmp / "t.pdf";
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--password-stdin"}, "fixture-pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text;
    for (const std::string& page : page_texts(pdf)) text += page;
    text = without_space(text);
    EXPECT_NE(text.find(without_space("Video: clip.mov - video/quicktime - could not be read (Encrypted data of "
                                      "Library/SMS/Attachments/ab/01/X/clip.mov is damaged (truncated))")),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("filenotinthesource"), std::string::npos);
    EXPECT_NE(text.find(without_space("SHA-256 of the original " + sha256_hex(picture))), std::string::npos);
}

// Photos and a large video are never all held: each photo is read for its hash and again for its
// page, the video hashed in pieces, so the memory the transcript takes stays far below the
// bytes of its attachments (300 MiB of video and 24 photos of several MB).
TEST(TranscriptAttachments, LargeAttachmentsAreNotHeld) {
    TempDir tmp;
    const std::string photo = camera_photo();
    const BackupSpec plan = chat_with_attachments(photo, 24, "");
    const fs::path backup = build_backup(plan, tmp / "backup");
    // A sparse file: no disk is spent on it, yet every byte is read and hashed.
    constexpr std::uint64_t kVideoBytes = std::uint64_t{300} << 20;
    const fs::path video = stored_path(backup, "MediaDomain", "Library/SMS/Attachments/ab/01/X/clip.mov");
    fs::resize_file(video, kVideoBytes);
    const std::uint64_t attachment_bytes = kVideoBytes + 24 * photo.size();

    // Fonts and the rest of what any transcript loads once are in place before the measure.
    ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", (tmp / "warm.pdf").string(), "--chat", "1"}).status, 0);
    const fs::path pdf = tmp / "out.pdf";
    DocumentsResult r;
    const ResourceCost cost = measure_cost([&] { r = run_documents({"pdf", backup.string(), "--out", pdf.string()}); });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text;
    for (const std::string& page : page_texts(pdf)) text += page;
    EXPECT_NE(without_space(text).find(without_space("Video: clip.mov - video/quicktime - " + grouped(kVideoBytes) + " bytes - SHA-256 " +
                                                     lexora::sha256_file_hex(video))),
              std::string::npos);
    EXPECT_EQ(photo_widths(pdf).size(), 24u);

    const std::uint64_t grew = cost.heap_measured ? cost.peak_heap_growth_bytes : cost.peak_growth_bytes;
    EXPECT_LT(grew, 160 * MEGABYTE) << "the attachments hold " << attachment_bytes / MEGABYTE << " MB";
}

// Work started ahead of the pages: in painting order, each block's before it is drawn, within the
// budget (one block alone may pass it), and released once the block is drawn.
class PreparedBlock : public casebind::documents::Flowable {
public:
    PreparedBlock(int id, std::size_t bytes, std::vector<std::string>& log) : id_(id), bytes_(bytes), log_(log) {}
    double wrap(const QPaintDevice*, double) override { return 250; }
    void draw(QPainter&, QPointF, double, double, double) const override { note("draw"); }
    std::size_t preparation_bytes() const override { return bytes_; }
    void start_preparing() const override { note("start"); }
    void release_prepared() const override { note("release"); }

private:
    void note(const char* what) const { log_.push_back(std::string(what) + " " + std::to_string(id_)); }
    int id_;
    std::size_t bytes_;
    std::vector<std::string>& log_;
};

TEST(TranscriptAttachments, WorkAheadOfThePagesStaysWithinItsBudget) {
    using casebind::documents::PREPARATION_BUDGET;
    std::vector<std::string> log;
    casebind::documents::MadeStory story([&log](casebind::documents::Story& blocks) {
        // Blocks 0-5 take a third of the budget each, block 6 more than all of it, block 7 none.
        for (int i = 0; i < 6; ++i) blocks.push_back(std::make_unique<PreparedBlock>(i, PREPARATION_BUDGET / 3, log));
        blocks.push_back(std::make_unique<PreparedBlock>(6, PREPARATION_BUDGET * 2, log));
        blocks.push_back(std::make_unique<PreparedBlock>(7, 0, log));
    });
    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    casebind::documents::PageSetup setup;
    EXPECT_EQ(casebind::documents::write_story_pdf(pdf, story, setup), 4);

    const std::vector<std::string> expected{
        "start 0", "start 1", "start 2",  // three fit the budget
        "draw 0",  "release 0", "start 3", "draw 1", "release 1", "start 4", "draw 2", "release 2", "start 5",
        "draw 3",  "release 3", "draw 4",  "release 4", "draw 5", "release 5",
        "start 6", "draw 6",    "release 6",  // more than the budget: only when nothing else is held
        "draw 7"};
    EXPECT_EQ(log, expected);
}

}  // namespace
