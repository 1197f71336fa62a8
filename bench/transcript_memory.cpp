// Pages per second and peak resident memory of casebind-documents writing the transcript of one
// large conversation: by default 20,000 messages with 200 photos of 4032 x 3024 (JPEG encodes of
// a gradient with noise, a few MB each, as a phone camera's are) and one video of 600 MiB (random
// bytes in a .mov, which is only hashed). The source is built once and every program given runs
// on it in turn, as a child process whose peak memory is its own, so that two builds (before and
// after a change) stand side by side.
//
// Usage: bench_transcript_memory [--messages N] [--photos N] [--video-mib N] [--rounds N] LABEL=PROGRAM...
// With --rounds the programs take turns, and each one's median is printed after the rounds.
#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "support/backup_builder.h"
#include "support/fixtures.h"
#include "support/messages_db_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace casebind::test;

struct Plan {
    int messages = 20'000;
    int photos = 200;
    int video_mib = 600;
    int rounds = 1;
    std::vector<std::pair<std::string, std::string>> programs;  // label, path
};

// A camera-sized photo that JPEG cannot shrink to nothing: a gradient under pixel noise.
std::string photo(int seed) {
    constexpr int kWidth = 4032, kHeight = 3024;
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QRandomGenerator noise(static_cast<quint32>(seed + 1));
    const int hue = seed * 47 % 360;
    for (int y = 0; y < kHeight; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const QColor base = QColor::fromHsv(hue, 90 + y * 120 / kHeight, 230 - y * 100 / kHeight);
        for (int x = 0; x < kWidth; ++x) {
            const int n = static_cast<int>(noise.bounded(48)) - 24;
            line[x] = qRgb(std::clamp(base.red() + n + x / 64, 0, 255), std::clamp(base.green() + n, 0, 255),
                           std::clamp(base.blue() - n, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes.toStdString();
}

// Random bytes written in pieces, never held whole.
void write_random_file(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(600);
    std::vector<std::uint64_t> piece(1 << 17);
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : piece) word = random();
        const std::uint64_t n = std::min<std::uint64_t>(bytes - written, piece.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Run {
    casebind::bench::ChildRun child;
    int pages = 0;
};

// The tool's run, with the page count it reports on standard error.
Run run_tool(const std::vector<std::string>& args, const fs::path& err_file) {
    Run run{casebind::bench::run_child(args, err_file.string())};
    std::ifstream err(err_file);
    std::stringstream text;
    text << err.rdbuf();
    std::smatch wrote;
    const std::string all = text.str();
    if (std::regex_search(all, wrote, std::regex("Wrote ([0-9]+) page"))) run.pages = std::stoi(wrote[1]);
    if (run.child.status != 0) std::fprintf(stderr, "%s\n", all.c_str());
    return run;
}

void print_row(const std::string& label, const std::string& round, const Run& run) {
    const double seconds = run.child.seconds;
    std::printf("  %-12s %5s %8.1f %7d %10.1f %9.1f MB%s\n", label.c_str(), round.c_str(), seconds, run.pages,
                seconds > 0 ? run.pages / seconds : 0.0, run.child.peak_kib / 1024.0,
                run.child.status == 0 ? "" : "   FAILED");
}

// The median time and the median peak of the runs (each figure's own median).
Run median(std::vector<Run> runs) {
    const std::size_t middle = runs.size() / 2;
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.child.seconds < b.child.seconds; });
    Run result = runs[middle];
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.child.peak_kib < b.child.peak_kib; });
    result.child.peak_kib = runs[middle].child.peak_kib;
    return result;
}

// "0.52 0.58 0.59 1/389 12345" as /proc/loadavg has it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

Plan parse(int argc, char** argv) {
    Plan plan;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&] {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a number");
            return std::stoi(argv[++i]);
        };
        if (arg == "--messages") {
            plan.messages = number();
        } else if (arg == "--photos") {
            plan.photos = number();
        } else if (arg == "--video-mib") {
            plan.video_mib = number();
        } else if (arg == "--rounds") {
            plan.rounds = std::max(1, number());
        } else if (const auto eq = arg.find('='); eq != std::string::npos) {
            plan.programs.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        } else {
            throw std::runtime_error("usage: bench_transcript_memory [--messages N] [--photos N] [--video-mib N] [--rounds N] "
                                     "LABEL=PROGRAM...");
        }
    }
    if (plan.programs.empty()) plan.programs.emplace_back("this build", CASEBIND_DOCUMENTS_PROGRAM);
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Plan plan;
    try {
        plan = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    TempDir tmp;
    // The photos and, last, the video, spread over the one conversation.
    MessagesDb db = synthetic_messages_db(
        {.chats = 1, .messages = plan.messages, .attachments = plan.photos + 1, .start_year = 2022});
    AttachmentRow& video = db.attachments.back();
    video.filename = "~/Library/SMS/Attachments/00/00/VIDEO/IMG_0001.mov";
    video.mime_type = "video/quicktime";
    video.transfer_name = "IMG_0001.mov";
    video.total_bytes = std::int64_t{plan.video_mib} << 20;

    BackupSpec backup_plan;
    backup_plan.messages = db;
    std::vector<std::string> photos;
    for (int i = 0; i < std::min(plan.photos, 8); ++i) photos.push_back(photo(i));
    std::size_t photo_bytes = 0;
    for (int i = 0; i < plan.photos; ++i) {
        const std::string& bytes = photos[static_cast<std::size_t>(i) % photos.size()];
        backup_plan.files.push_back(attachment_file(*db.attachments[static_cast<std::size_t>(i)].filename, bytes));
        photo_bytes += bytes.size();
    }
    const StoredFile video_file = attachment_file(*video.filename, "");
    backup_plan.files.push_back(video_file);
    const fs::path backup = build_backup(backup_plan, tmp / "backup");
    write_random_file(stored_path(backup, video_file.domain, video_file.relative_path),
                      std::uint64_t{static_cast<std::uint64_t>(plan.video_mib)} << 20);

    std::printf("Transcript of %d messages in one conversation, %d photos of 4032 x 3024 (%.0f MB of JPEG), "
                "one video of %d MiB\n",
                plan.messages, plan.photos, photo_bytes / 1e6, plan.video_mib);
    std::printf("Load before: %s", load_average().c_str());
    std::printf("  %-12s %5s %8s %7s %10s %12s\n", "build", "round", "seconds", "pages", "pages/s", "peak memory");
    bool ok = true;
    // The programs take turns round by round, so a change in the machine's load falls on each.
    std::vector<std::vector<Run>> runs(plan.programs.size());
    for (int round = 1; round <= plan.rounds; ++round) {
        for (std::size_t p = 0; p < plan.programs.size(); ++p) {
            const auto& [label, program] = plan.programs[p];
            const fs::path pdf = tmp / "transcript.pdf";
            fs::remove(pdf);
            const Run run = run_tool({program, "pdf", backup.string(), "--out", pdf.string()}, tmp / "stderr.txt");
            print_row(label, std::to_string(round), run);
            ok = ok && run.child.status == 0;
            runs[p].push_back(run);
        }
    }
    if (plan.rounds > 1) {
        std::printf("Medians of %d rounds:\n", plan.rounds);
        for (std::size_t p = 0; p < plan.programs.size(); ++p) print_row(plan.programs[p].first, "median", median(runs[p]));
    }
    std::printf("Load after: %s", load_average().c_str());
    return ok ? 0 : 1;
}
