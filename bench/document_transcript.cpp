// Time and peak memory of casebind-documents writing the transcript of one conversation of
// 10,000 messages, 500 of them with a picture (1600 x 1200 JPEG photos, as a phone sends them),
// in each style. The tool runs as a child process, so its peak resident memory is its own.
#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/messages_db_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

constexpr int kMessages = 10'000;
constexpr int kPictures = 500;

// Returns the encoded JPEG file as bytes. The drawing depends on nothing but the seed, so the same
// seed gives the same picture on every run.
std::string photo(int seed) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 1200);
    sky.setColorAt(0, QColor::fromHsv(seed * 37 % 360, 120, 230));
    sky.setColorAt(1, QColor::fromHsv(seed * 53 % 360, 200, 120));
    painter.fillRect(image.rect(), sky);
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(QColor::fromHsv((seed * 17 + i * 29) % 360, 180, 220));
        // The remainders keep each centre on the canvas while the radii grow with i: seed 1 and i
        // 20 give centre (1117, 641) with radii 80 and 60.
        painter.drawEllipse(QPointF((seed * 97 + i * 131) % 1600, (seed * 61 + i * 89) % 1200), 60 + i, 40 + i);
    }
    // Painting has to be finished before the image is encoded below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin when constructed;
    // the child processes inherit the setting too.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TempDir tmp;
    MessagesDb db = synthetic_messages_db({.chats = 1, .messages = kMessages, .attachments = kPictures, .start_year = 2022});
    BackupSpec plan;
    plan.messages = db;
    std::vector<std::string> photos;
    // Ten encoded photos serve all the attachments in rotation, so attachment 10 gets photo 0
    // again and encoding stays a small part of the set-up.
    for (int i = 0; i < 10; ++i) photos.push_back(photo(i));
    std::size_t picture_bytes = 0;
    for (std::size_t i = 0; i < db.attachments.size(); ++i) {
        plan.files.push_back(attachment_file(*db.attachments[i].filename, photos[i % photos.size()]));
        // Counts a reused photo each time it is attached, giving the total size of the attachment
        // files.
        picture_bytes += photos[i % photos.size()].size();
    }
    const fs::path backup = build_backup(plan, tmp / "backup");
    std::printf("Transcript of %d messages with %zu pictures (%.1f MB of JPEG) in one conversation\n", kMessages,
                db.attachments.size(), picture_bytes / 1e6);

    bool ok = true;
    for (const std::string style : {"classic", "ios"}) {
        const fs::path pdf = tmp / (style + ".pdf");
        const casebind::bench::ChildRun run = casebind::bench::run_child({CASEBIND_DOCUMENTS_PROGRAM, "pdf", backup.string(), "--out", pdf.string(), "--style", style});
        // A run that left no PDF shows as 0 MB, since file_size would throw on a missing file.
        const double mb = fs::exists(pdf) ? fs::file_size(pdf) / 1e6 : 0;
        std::printf("  %-8s %6.1f s   peak memory %6.1f MB   PDF %6.1f MB   %s\n", style.c_str(), run.seconds,
                    run.peak_kib / 1024.0, mb,
                    run.status == 0 && run.seconds < 60 && run.peak_kib < 500 * 1024 ? "within 60 s and 500 MB" : "OVER BUDGET");
        // Only the exit status decides the result; a child ended by a signal has status -1 and
        // counts as failed, while going over budget is just printed.
        ok = ok && run.status == 0;
    }
    return ok ? 0 : 1;
}
