#include "cli/package_progress.h"

#include <algorithm>
#include <ostream>

namespace casebind::cli {

namespace {

constexpr int BAR_WIDTH = 30;
constexpr int NARROWEST_BAR = 10;
// A terminal that does not tell its width is taken for the classic one.
constexpr int DEFAULT_COLUMNS = 80;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

// The first `limit` characters of UTF-8 `text` (a character never cut in two).
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        if (count++ == limit) return text.substr(0, i);
    }
    return text;
}

std::size_t character_count(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void PackageProgress::report(int current, int total, const std::string& message) {
    percent_ = total > 0 ? std::clamp(current * 100 / total, 0, 100) : 0;
    message_ = message;
    if (!io_.err_is_terminal) {
        io_.err << percent_ << "% " << message << "\n";
        return;
    }
    draw();
    if (percent_ == 100) end_line();
}

void PackageProgress::bytes(std::uint64_t done, std::uint64_t total) {
    if (!io_.err_is_terminal) return;
    const auto now = std::chrono::steady_clock::now();
    const std::string detail = " (" + rate_.describe(done, total, now) + ")";
    if (done < total && now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    detail_ = detail;
    draw();
}

void PackageProgress::interrupted() {
    end_line();
    io_.err << "Interrupted: nothing was written\n" << std::flush;
}

// The line stays one column short of the width: writing the last column makes some terminals
// wrap at once, and every redraw would then start a new line.
void PackageProgress::draw() {
    const int columns = io_.err_columns > 0 ? io_.err_columns : DEFAULT_COLUMNS;
    const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
    std::string text = std::string(percent_ < 10 ? "  " : percent_ < 100 ? " " : "") + std::to_string(percent_) + "% " +
                       message_ + (percent_ < 100 ? detail_ : "");
    // "[" bar "] " takes three columns besides the bar; the bar narrows before the words are cut.
    const std::size_t words = character_count(text);
    int bar = BAR_WIDTH;
    if (words + 3 + BAR_WIDTH > room) bar = std::max(NARROWEST_BAR, static_cast<int>(room) - static_cast<int>(words) - 3);
    if (static_cast<std::size_t>(bar) + 3 > room) bar = 0;
    std::string line;
    if (bar > 0) {
        const int filled = percent_ * bar / 100;
        line = "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(bar - filled), '-') + "] ";
    }
    line += first_characters(text, room - character_count(line));
    io_.err << "\r" << line << "\x1b[K" << std::flush;
    bar_open_ = true;
}

void PackageProgress::end_line() {
    if (!bar_open_) return;
    io_.err << "\n";
    bar_open_ = false;
}

}  // namespace casebind::cli
