// casebind-sample-backup FOLDER: writes a small, realistic iPhone backup for trying the
// application and the tool on a machine that has no backup of its own: five conversations (one
// of them a group, one by SMS with a number that is in no contact), address-book names with
// contact photos, and photo and document attachments. Everything in it is invented.
// With --every-kind it writes instead one group conversation that holds a message of every kind
// a transcript marks, texts in several scripts and a HEIC photo, for looking at the pages.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include "lexora/system/os.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/message_history.h"
#ifdef CASEBIND_HAVE_LIBHEIF
#include "documents/heic_picture.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

// An image as the phone stores it: a JPEG or PNG of a gradient "scene" with a few discs, so the
// pictures look different from each other and decode everywhere.
std::string picture(int width, int height, QColor sky, QColor ground, int seed, const char* format) {
    // RGB32 has no transparency, which JPEG could not store.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, 0, height);
    background.setColorAt(0.0, sky);
    background.setColorAt(1.0, ground);
    painter.fillRect(image.rect(), background);
    for (int i = 0; i < 5; ++i) {
        // Positions, sizes and colours are computed from seed and i, with no random numbers, so a
        // seed gives the same picture on each run.
        const double angle = seed * 1.7 + i * 2.3;
        // The radius runs from height / 10 to just under three tenths of the height. With height
        // 600 and seed 1, disc 0 gets 60 + 13 % 120 = 73 and disc 4 gets 60 + 129 % 120 = 69. A
        // height below 5 would divide by zero.
        const int radius = height / 10 + (seed * 13 + i * 29) % (height / 5);
        // The shift from the middle is at most a third of the width and a quarter of the height,
        // so the centre stays inside the picture, though a disc may be cut off at the edge.
        const QPointF centre(width / 2.0 + std::cos(angle) * width / 3.0, height / 2.0 + std::sin(angle) * height / 4.0);
        QRadialGradient disc(centre, radius);
        // The remainder keeps the hue in the range that fromHsv accepts: seed 5 and i = 4 give
        // 479, which becomes 119. The last argument is the opacity, which falls from 220 to 0 at
        // the rim, so the disc fades into the background.
        disc.setColorAt(0.0, QColor::fromHsv((seed * 47 + i * 61) % 360, 160, 250, 220));
        disc.setColorAt(1.0, QColor::fromHsv((seed * 47 + i * 61) % 360, 200, 160, 0));
        painter.setBrush(disc);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(centre, radius, radius);
    }
    // Painting has to be finished before the image is read for encoding.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // save reports failure by its result, for instance when Qt has no writer for the format. The
    // exception carries the reason to main, which prints it.
    if (!image.save(&buffer, format, 85)) throw std::runtime_error(std::string("cannot encode a ") + format + " image");
    return bytes.toStdString();
}

// A contact photo: a plain face-like disc on a coloured square, as a small JPEG.
std::string contact_photo(int hue) {
    const int size = 120;
    QImage image(size, size, QImage::Format_RGB32);
    // hue must lie between 0 and 359. The figure uses the same hue with more saturation and less
    // brightness, so it stands out from its background.
    image.fill(QColor::fromHsv(hue, 90, 230));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromHsv(hue, 160, 140));
    painter.drawEllipse(QPointF(size / 2.0, size * 0.40), size * 0.20, size * 0.20);  // head
    // The centre lies on the bottom edge, at y = 120, so only the upper half of the ellipse shows
    // and looks like shoulders.
    painter.drawEllipse(QPointF(size / 2.0, size * 1.00), size * 0.38, size * 0.34);  // shoulders
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", 90)) throw std::runtime_error("cannot encode a JPEG image");
    return bytes.toStdString();
}

// A one-page PDF with a line of text, small enough to write by hand.
std::string small_pdf(const std::string& line) {
    // The text goes into a PDF string as it is, so line must not contain a backslash or an
    // unmatched parenthesis. The position is in points: 72 from the left and 720 up on a page 792
    // high.
    const std::string stream = "BT /F1 18 Tf 72 720 Td (" + line + ") Tj ET";
    // An object's number is its place in this list plus one, and references such as "4 0 R" rely
    // on that, so inserting or moving an entry means renumbering them.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte where the object starts. The
        // first one is 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects, here 6 for 5, because entry 0 is the
    // head of the free list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char entry[32];
        // A table entry must be exactly 20 bytes long, as readers compute its position from the
        // object number. The space before the line break is part of that length.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    // The number after "startxref" is the byte position of the word "xref". Readers begin there,
    // so it has to be taken before the table is appended.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// One text message of a conversation. The month and year are not stored here: SampleWriter::chat
// puts every line in March 2024.
struct Line {
    int day;
    int hour;
    int minute;
    std::int64_t from;  // handle row ID; 0: sent from the phone
    std::string text;
};

class SampleWriter {
public:
    void chat(ChatRow row, const std::vector<Line>& lines) {
        const std::int64_t chat_id = row.rowid;
        for (const Line& line : lines) {
            MessageRow message;
            message.rowid = next_message_++;
            message.chats = {chat_id};
            message.text = line.text;
            message.date = apple_ns(2024, 3, line.day, line.hour, line.minute);
            // A sender of 0 marks the message as sent from the phone and also leaves it with
            // handle 0, which matches no row in the handle list.
            message.is_from_me = line.from == 0;
            message.handle_id = line.from;
            // Taken from the conversation, so the messages of an SMS conversation are marked as
            // SMS too.
            message.service = row.service_name;
            db_.messages.push_back(std::move(message));
        }
        // row is moved away here, so it has to come after the loop, which still reads the service
        // name.
        db_.chats.push_back(std::move(row));
    }

    // An attachment on a message of its own, sent by `from` (0: the phone) at the given time.
    void attachment(std::int64_t chat_id, int day, int hour, int minute, std::int64_t from, const std::string& name,
                    const std::string& mime_type, std::string bytes) {
        MessageRow message;
        message.rowid = next_message_++;
        message.chats = {chat_id};
        message.text = "\xEF\xBF\xBC";  // the object replacement character that stands for the attachment
        message.date = apple_ns(2024, 3, day, hour, minute);
        message.is_from_me = from == 0;
        message.handle_id = from;
        // No service is set, so the message keeps the default of MessageRow. The sample adds
        // attachments only to conversations that do not name a service either.
        db_.messages.push_back(std::move(message));

        const std::int64_t rowid = static_cast<std::int64_t>(db_.attachments.size()) + 1;
        char folder[128];
        // Row 1 gives "25/01/4A7C0001-5A3E-4C1B-9D2F-000000000001", since 37 is 25 in hexadecimal.
        // The row ID is part of the name, so two attachments with the same file name still get
        // different paths. The last group keeps its twelve digits up to row 99.
        std::snprintf(folder, sizeof folder, "%02llx/%02lld/%08llX-5A3E-4C1B-9D2F-0000000000%02lld",
                      static_cast<long long>(rowid * 37 % 256), static_cast<long long>(rowid % 100),
                      static_cast<long long>(0x4A7C0000 + rowid), static_cast<long long>(rowid));
        const std::string filename = "~/Library/SMS/Attachments/" + std::string(folder) + "/" + name;
        AttachmentRow row;
        row.rowid = rowid;
        // message was moved into the list above, so its row ID is read back from there.
        row.messages = {db_.messages.back().rowid};
        row.filename = filename;
        row.mime_type = mime_type;
        row.transfer_name = name;
        // The size has to be read before bytes is moved into the stored file below.
        row.total_bytes = static_cast<std::int64_t>(bytes.size());
        db_.attachments.push_back(std::move(row));
        // Uses the same path string as the database row, since that is what links the row to its
        // file.
        files_.push_back(attachment_file(filename, std::move(bytes)));
    }

    MessagesDb& db() { return db_; }
    std::vector<StoredFile>& files() { return files_; }

private:
    MessagesDb db_;
    std::vector<StoredFile> files_;
    std::int64_t next_message_ = 1;
};

BackupSpec sample_backup() {
    BackupSpec plan;
    plan.device_name = "Sample iPhone";
    plan.product_type = "iPhone14,2";
    plan.product_version = "17.4";
    plan.manifest_product_version = "17.4";
    plan.serial_number = "F17SAMPLE0A1";
    plan.phone_number = "+1 (555) 010-0199";
    plan.date = utc_date(2024, 3, 28, 18, 5, 0);
    plan.last_backup_date = plan.date;

    SampleWriter w;
    // These row IDs are what the conversations' handle lists and the sender numbers in the lines
    // refer to.
    w.db().handles = {{.rowid = 1, .id = "+15551234567"},
                      {.rowid = 2, .id = "+15559876543"},
                      {.rowid = 3, .id = "carol@example.com"},
                      {.rowid = 4, .id = "+15554440000", .service = "SMS"}};

    // A line reads day, hour, minute, sender, text: the first is 4 March at 09:12 from handle 1,
    // and a sender of 0 is the owner of the phone.
    w.chat({.rowid = 1, .chat_identifier = "+15551234567", .handles = {1}},
           {{4, 9, 12, 1, "Morning! Did you get the documents from the landlord?"},
            {4, 9, 15, 0, "Not yet. They said they'd send them by Friday."},
            {4, 9, 16, 1, "OK. Keep every message from them, just in case."},
            {8, 17, 40, 0, "They finally replied. Sending you photos of the letter."},
            {8, 18, 2, 1, "Thanks, that's really helpful."},
            {12, 8, 30, 1, "Can we meet at the office on Tuesday at 10?"},
            {12, 8, 41, 0, "Tuesday 10 works."},
            {19, 11, 5, 0, "I'm here, parking now."},
            {19, 11, 6, 1, "Great, see you in a minute."}});
    // Sent at 17:45, between the lines of 17:40 and 18:02, so the photo falls into place once
    // messages are sorted by date, despite its higher row ID.
    w.attachment(1, 8, 17, 45, 0, "IMG_4127.JPG", "image/jpeg", picture(800, 600, QColor::fromRgb(0x8ecae6), QColor::fromRgb(0x219ebc), 1, "JPEG"));
    w.attachment(1, 8, 17, 46, 0, "IMG_4128.JPG", "image/jpeg", picture(800, 600, QColor::fromRgb(0xffb703), QColor::fromRgb(0xfb8500), 2, "JPEG"));

    w.chat({.rowid = 2, .chat_identifier = "+15559876543", .handles = {2}},
           {{6, 14, 0, 2, "Hi, this is Bob from the agency. The contract draft is ready."},
            {6, 14, 3, 0, "Great, please send it over."},
            {6, 16, 20, 0, "Read it. Page 3 has the wrong move-in date."},
            {7, 10, 5, 2, "Fixed. New version attached."},
            {7, 10, 30, 0, "Looks right now. Thank you!"}});
    w.attachment(2, 6, 14, 5, 2, "Contract draft.pdf", "application/pdf", small_pdf("Tenancy agreement - draft 1"));
    w.attachment(2, 7, 10, 6, 2, "Contract v2.pdf", "application/pdf", small_pdf("Tenancy agreement - draft 2"));

    // Three handles and a display name make this the group. Its identifier is no phone number or
    // address, so a sender can be told only from the handle of the message.
    w.chat({.rowid = 3, .chat_identifier = "chat493827461", .display_name = "Project Team", .handles = {1, 2, 3}},
           {{10, 9, 0, 3, "Kick-off notes are in the shared folder."},
            {10, 9, 4, 1, "Thanks Carol!"},
            {10, 9, 10, 2, "I'll add the budget numbers this afternoon."},
            {11, 13, 45, 0, "Whiteboard from today's meeting:"},
            {11, 15, 0, 3, "Perfect, that's everything we agreed."},
            {15, 16, 30, 2, "Final numbers are in. We're under budget."},
            {15, 16, 31, 1, "\xF0\x9F\x8E\x89"}});  // party popper
    w.attachment(3, 11, 13, 46, 0, "IMG_4190.PNG", "image/png", picture(640, 480, QColor::fromRgb(0xf1faee), QColor::fromRgb(0xa8dadc), 3, "PNG"));

    // This number is deliberately absent from the address book below, so the conversation has no
    // name to show.
    w.chat({.rowid = 4, .chat_identifier = "+15554440000", .service_name = "SMS", .handles = {4}},
           {{14, 20, 11, 4, "Your parcel could not be delivered. Reply with a time that suits you."},
            {14, 20, 15, 0, "Tomorrow after 5 pm please."},
            {15, 9, 2, 4, "Thanks, rescheduled for 15 March after 5 pm."}});

    // The same handle also takes part in the group. Its contact has a different phone number, so
    // the name can be matched only by the e-mail address.
    w.chat({.rowid = 5, .chat_identifier = "carol@example.com", .handles = {3}},
           {{2, 19, 30, 3, "Are you still coming on Saturday?"},
            {2, 19, 42, 0, "Yes! I'll bring the photos from the trip."},
            {3, 22, 10, 3, "They're lovely, thank you for sharing."}});
    w.attachment(5, 3, 21, 58, 0, "IMG_3981.JPG", "image/jpeg", picture(1024, 768, QColor::fromRgb(0x264653), QColor::fromRgb(0xe9c46a), 4, "JPEG"));
    w.attachment(5, 3, 21, 59, 0, "IMG_3982.JPG", "image/jpeg", picture(1024, 768, QColor::fromRgb(0x2a9d8f), QColor::fromRgb(0xf4a261), 5, "JPEG"));

    // db() and files() return references, so these are copies of what the writer holds now.
    // Conversations or attachments added later would be missing from the plan.
    plan.messages = w.db();
    plan.files = w.files();
    // The phone numbers are written differently from the handles: "(555) 987-6543" stands for
    // "+15559876543". Finding the name therefore takes more than comparing the text. A thumbnail
    // belongs to the person whose rowid equals its record_id.
    plan.address_book = AddressBookSpec{
        .people = {{.rowid = 1, .first = "Ann", .last = "Lee", .phones = {"+1 (555) 123-4567"}},
                   {.rowid = 2, .first = "Bob", .last = "Mart\xC3\xADnez", .organization = "Harbour Lettings",
                    .phones = {"(555) 987-6543"}},
                   {.rowid = 3, .first = "Carol", .last = "Nguyen", .phones = {"+44 20 7946 0123"},
                    .emails = {"carol@example.com"}}},
        .thumbnails = {{.record_id = 1, .data = contact_photo(200)},
                       {.record_id = 2, .data = contact_photo(30)},
                       {.record_id = 3, .data = contact_photo(320)}},
        .full_size_images = {}};
    return plan;
}

// Edits, unsent messages and parts, replies, group changes and a recently deleted message; then
// Chinese and Japanese, Arabic and Hebrew, and a HEIC photo from the camera (where this build
// has libheif to write one).
BackupSpec every_kind_backup() {
    BackupSpec plan = message_history_backup();
    plan.device_name = "Sample iPhone";
    plan.phone_number = "+1 (555) 010-0199";
    // A reference into the plan, so the rows pushed below land in the backup that is returned.
    // Their row IDs start at 30 and must not occur in the history that it already holds.
    std::vector<MessageRow>& messages = plan.messages->messages;
    // The argument is the minute after noon on 1 May 2023. Steps of one minute keep the added
    // messages in order.
    auto at = [](int minute) { return apple_ns(2023, 5, 1, 12, minute); };
    // Written as UTF-8 bytes, so the text does not depend on the encoding the compiler assumes for
    // this file.
    messages.push_back({.rowid = 30, .chats = {1},
                        .text = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE6\x98\x8E\xE5\xA4\xA9\xE8\xA7\x81"  // 你好，明天见
                                " / \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE4\xB8\x96\xE7\x95\x8C",  // こんにちは世界
                        .date = at(0), .handle_id = 1, .guid = "G30"});
    messages.push_back({.rowid = 31, .chats = {1},
                        .text = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85",  // مرحبا بالعالم
                        .date = at(1), .is_from_me = true, .guid = "G31"});
    messages.push_back({.rowid = 32, .chats = {1}, .text = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D",  // שלום עולם
                        .date = at(2), .handle_id = 2, .guid = "G32"});
#ifdef CASEBIND_HAVE_LIBHEIF
    std::string heic = heic_picture(1008, 756);
    // An empty result skips the message, the attachment row and the file together, so no message
    // points to a photo that is not there.
    if (!heic.empty()) {
        messages.push_back({.rowid = 33, .chats = {1}, .text = "\xEF\xBF\xBC", .date = at(3), .handle_id = 1, .guid = "G33"});
        const std::string filename = "~/Library/SMS/Attachments/3c/12/8E1D2A4B-0C7F-4B9E-A1D3-5F6E7A8B9C0D/IMG_5012.HEIC";
        plan.messages->attachments.push_back({.rowid = 1, .messages = {33}, .filename = filename, .mime_type = "image/heic",
                                              .transfer_name = "IMG_5012.HEIC",
                                              .total_bytes = static_cast<std::int64_t>(heic.size())});
        // Moved last, because the row above still needs the size of the data.
        plan.files.push_back(attachment_file(filename, std::move(heic)));
    }
#endif
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    // Created before a picture is encoded, as Qt looks for its image format plugins along the
    // library paths of the application.
    QCoreApplication app(argc, argv);
    // Folder names may be any text: Windows hands narrow arguments over in its ANSI code page.
    std::vector<std::string> args = lexora::os::utf8_arguments(argc, argv);
    std::optional<std::string> pass_phrase_file;
    bool every_kind = false;
    // The options have a fixed order, since each is looked for at the front of what is left.
    // "--encrypt FILE --every-kind FOLDER" has four arguments, matches neither test and ends with
    // the usage text.
    if (!args.empty() && args[0] == "--every-kind") {
        every_kind = true;
        args.erase(args.begin());
    }
    if (args.size() == 3 && args[0] == "--encrypt") {
        pass_phrase_file = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // Refusing a leading dash keeps a mistyped option from becoming the name of a new folder.
    // Wrong usage returns 2, while a failure during the work returns 1.
    if (args.size() != 1 || args[0].starts_with("-")) {
        std::cerr << "usage: casebind-sample-backup [--every-kind] [--encrypt PASSWORD_FILE] FOLDER\n"
                     "Writes a small sample iPhone backup (invented conversations, contacts, photos and\n"
                     "documents) into FOLDER, which must not exist yet or be empty, and prints FOLDER.\n"
                     "With --every-kind the backup holds one group conversation with a message of every\n"
                     "kind a transcript marks, texts in several scripts and a HEIC photo.\n"
                     "With --encrypt the backup is encrypted with the first line of PASSWORD_FILE.\n";
        return 2;
    }
    // Made absolute so that the printed path still holds when it is used from another working
    // folder.
    const fs::path folder = fs::absolute(lexora::os::utf8_to_path(args[0]));
    std::error_code ec;
    // With an error code these calls do not throw. is_empty gives false on an error, so a folder
    // that exists but cannot be listed is refused like a full one.
    if (fs::exists(folder, ec) && !fs::is_empty(folder, ec)) {
        std::cerr << "casebind-sample-backup: error: " << lexora::os::path_to_utf8(folder) << " exists and is not empty\n";
        return 1;
    }
    try {
        // The whole plan, pictures included, is made in memory before build_backup is given the
        // folder, so a picture that cannot be encoded stops the run earlier.
        BackupSpec plan = every_kind ? every_kind_backup() : sample_backup();
        if (pass_phrase_file) {
            std::string text = read_file(lexora::os::utf8_to_path(*pass_phrase_file));
            // Keeps the text before the first line break of either kind: "abc\r\nnote" gives
            // "abc". Without a line break find_first_of returns npos and the whole text is kept.
            text = text.substr(0, text.find_first_of("\r\n"));
            plan.encryption = EncryptionSpec{.pass_phrase = text};
        }
        build_backup(plan, folder);
    } catch (const std::exception& e) {
        std::cerr << "casebind-sample-backup: error: " << e.what() << "\n";
        return 1;
    }
    // The path is all that goes to standard output, while errors and usage go to standard error,
    // so a script can capture the folder directly.
    std::cout << lexora::os::path_to_utf8(folder) << "\n";
    return 0;
}
