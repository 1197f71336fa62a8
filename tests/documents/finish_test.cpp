// The finish legal teams expect: HEIC pictures drawn, an outline per conversation and day,
// clickable links, the paper, the document's metadata, the device owner on the cover, a case's
// name on every page, and bubble colours that keep text readable.

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents/ios_pdf_style.h"
#include "documents/page_layout.h"
#include "documents_runner.h"
#include "heic_picture.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/reader_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;
using nlohmann::json;

const std::string kDir = "~/Library/SMS/Attachments/ab/01/X/";

// Two chats: Ann's over two days (a link, a picture with `picture` as its bytes when given), and Bob's.
fs::path two_chats(const fs::path& folder, const std::optional<std::string>& picture = std::nullopt) {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}};
    db.chats = {{.rowid = 1, .chat_identifier = "+15551230001", .handles = {1}},
                {.rowid = 2, .chat_identifier = "+15551230002", .handles = {2}}};
    db.messages = {
        {.rowid = 1, .chats = {1}, .text = "Look at https://example.com/a?b=1 and www.example.org/x",
         .date = apple_ns(2024, 3, 1, 9), .handle_id = 1},
        {.rowid = 2, .chats = {1}, .text = "Next day", .date = apple_ns(2024, 3, 2, 9), .is_from_me = true},
        {.rowid = 3, .chats = {2}, .text = "Hi Bob", .date = apple_ns(2024, 3, 3, 9), .is_from_me = true},
    };
    BackupSpec plan;
    if (picture) {
        db.attachments = {{.rowid = 1, .messages = {2}, .filename = kDir + "IMG_0001.HEIC", .mime_type = "image/heic",
                           .transfer_name = "IMG_0001.HEIC"}};
        plan.files = {attachment_file(kDir + "IMG_0001.HEIC", *picture)};
    }
    plan.messages = db;
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"555-123-0001"}},
                                                   {.rowid = 2, .first = "Bob", .last = "Ray", .phones = {"555-123-0002"}}}};
    return build_backup(plan, folder);
}

std::string tool_output(const QString& tool, const QStringList& args) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) return {};
    QProcess process;
    process.start(tool, args);
    if (!process.waitForFinished(120000)) return {};
    return process.readAllStandardOutput().toStdString();
}

// Links open their address; the outline lists each conversation with its days folded under it;
// the metadata name the document, its conversations and range, the tool and the time.
TEST(Finish, LinksOutlineAndMetadata) {
    SKIP_WHERE_PDFS_CANNOT_BE_READ();
    TempDir tmp;
    const fs::path backup = two_chats(tmp / "backup");
    const fs::path pdf = tmp / "out.pdf";
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string info = poppler("pdfinfo", {q(pdf)});
    EXPECT_EQ(info_field(info, "Title"), "Message transcript");
    EXPECT_EQ(info_field(info, "Subject"),
              "Message transcript: Ann Lee (Chat ID 1), messages from Mar 1, 2024 9:00:00 AM to Mar 2, 2024 9:00:00 AM; "
              "Bob Ray (Chat ID 2), messages from Mar 3, 2024 9:00:00 AM to Mar 3, 2024 9:00:00 AM");
    EXPECT_EQ(info_field(info, "Creator"), "casebind-documents");
    EXPECT_FALSE(info_field(info, "CreationDate").empty()) << info;

    const std::string dump = tool_output("qpdf", {"--json", "--json-key=outlines", "--json-key=pages", q(pdf)});
    if (dump.empty()) GTEST_SKIP() << "qpdf is not installed";
    const json doc = json::parse(dump);
    const json& outlines = doc["outlines"];
    ASSERT_EQ(outlines.size(), 2u) << outlines.dump(1);
    EXPECT_EQ(outlines[0]["title"], "Ann Lee");
    EXPECT_EQ(outlines[0]["destpageposfrom1"], 1);
    ASSERT_EQ(outlines[0]["kids"].size(), 2u);
    EXPECT_EQ(outlines[0]["kids"][0]["title"], "Friday, March 1, 2024");
    EXPECT_EQ(outlines[0]["kids"][1]["title"], "Saturday, March 2, 2024");
    EXPECT_EQ(outlines[1]["title"], "Bob Ray");
    EXPECT_EQ(outlines[1]["kids"][0]["title"], "Sunday, March 3, 2024");
    EXPECT_GT(outlines[1]["destpageposfrom1"].get<int>(), outlines[0]["kids"][1]["destpageposfrom1"].get<int>());

    // The annotations of the page with the links, read from the file itself.
    const std::string qdf = (tmp / "qdf.pdf").string();
    tool_output("qpdf", {"--qdf", "--object-streams=disable", q(pdf), QString::fromStdString(qdf)});
    std::ifstream in(qdf, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("/URI (https://example.com/a?b=1)"), std::string::npos);
    EXPECT_NE(text.find("/URI (http://www.example.org/x)"), std::string::npos);
    EXPECT_NE(text.find("/Subtype /Link"), std::string::npos);
}

// A4 pages with the case's name in every page's header; the paper is checked.
TEST(Finish, PaperAndCaseHeader) {
    SKIP_WHERE_PDFS_CANNOT_BE_READ();
    TempDir tmp;
    const fs::path backup = two_chats(tmp / "backup");
    const fs::path pdf = tmp / "a4.pdf";
    const std::string case_text = "Smith v. Jones, No. 24-CV-0117";
    const DocumentsResult r =
        run_documents({"pdf", backup.string(), "--out", pdf.string(), "--paper", "a4", "--case", "  " + case_text + " "});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_paper_and_case(pdf, "A4", case_text);
    EXPECT_GE(page_texts(pdf).size(), 4u);

    const fs::path letter = tmp / "letter.pdf";
    ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", letter.string(), "--paper", "Letter"}).status, 0);
    EXPECT_NE(info_field(poppler("pdfinfo", {q(letter)}), "Page size").find("(letter)"), std::string::npos);

    const DocumentsResult bad = run_documents({"pdf", backup.string(), "--out", (tmp / "x.pdf").string(), "--paper", "legal"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("option '--paper' must be letter or a4, not 'legal'"), std::string::npos) << bad.err;
}

// The cover names the owner given and the device's own number.
TEST(Finish, CoverNamesTheDeviceOwner) {
    SKIP_WHERE_PDFS_CANNOT_BE_READ();
    TempDir tmp;
    const fs::path backup = two_chats(tmp / "backup");
    const fs::path pdf = tmp / "out.pdf";
    ASSERT_EQ(run_documents({"pdf", backup.string(), "--out", pdf.string(), "--owner", "Dana Cole", "--chat", "1"}).status, 0);
    const std::string cover = without_space(page_texts(pdf).front());
    EXPECT_NE(cover.find(without_space("Device owner Dana Cole 555-010-0000")), std::string::npos) << cover;
}

// WCAG 2 contrast of text on each sent bubble: at least 4.5:1 for the SMS green and the iMessage blue.
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

TEST(Finish, SmsBubbleTextContrast) {
    using casebind::documents::iOSBubble;
    for (const iOSBubble::Kind kind : {iOSBubble::Kind::SentSms, iOSBubble::Kind::SentIMessage}) {
        const double a = luminance(iOSBubble::background(kind));
        const double b = luminance(iOSBubble::text_color(kind));
        EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5) << static_cast<int>(kind);
    }
}

#ifdef CASEBIND_HAVE_LIBHEIF

// The HEIC picture is drawn as a reduced copy, in its colours, beside its original's hash.
TEST(Finish, HeicPictureDrawn) {
    SKIP_WHERE_PDFS_CANNOT_BE_READ();
    const std::string heic = heic_picture(640, 480);
    if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
    TempDir tmp;
    const fs::path backup = two_chats(tmp / "backup", heic);
    const fs::path pdf = tmp / "out.pdf";
    const DocumentsResult r = run_documents({"pdf", backup.string(), "--out", pdf.string(), "--chat", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = without_space(page_texts(pdf)[1]);
    EXPECT_NE(text.find(without_space("IMG_0001.HEIC - image/heic")), std::string::npos) << text;
    EXPECT_NE(text.find(without_space("reduced copy; SHA-256 of the original")), std::string::npos) << text;
    EXPECT_EQ(text.find("cannotbeshown"), std::string::npos) << text;

    // The page as a picture: red on the left of the photo, blue on the right.
    const fs::path png = tmp / "page";
    poppler("pdftoppm", {"-r", "72", "-f", "2", "-l", "2", "-png", "-singlefile", q(pdf), q(png)});
    QImage page(q(tmp / "page.png"));
    ASSERT_FALSE(page.isNull());
    int red = 0, blue = 0;
    for (int y = 0; y < page.height(); y += 2) {
        for (int x = 0; x < page.width(); x += 2) {
            const QColor c = page.pixelColor(x, y);
            if (c.red() > 170 && c.green() < 80 && c.blue() < 80) ++red;
            if (c.blue() > 170 && c.red() < 60 && c.green() < 110) ++blue;
        }
    }
    EXPECT_GT(red, 500);
    EXPECT_GT(blue, 500);
}
#endif

}  // namespace
