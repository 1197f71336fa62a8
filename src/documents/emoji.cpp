/*
 * Cuts text into plain runs and emoji and draws the emoji as pictures from a colour font. A caller
 * segments its text first, then asks for the picture of each emoji segment and writes the segment
 * as text when that picture is null. Pictures are kept in a map guarded by a mutex; segmenting
 * reads nothing but the family name and takes no lock.
 */
#include "documents/emoji.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <array>
#include <utility>

#include "documents/fonts.h"

namespace casebind::documents {

namespace {

// Symbols below U+1F000 that are shown as emoji even without the presentation selector
// (Emoji_Presentation=Yes), as ranges of code points.
constexpr std::array<std::pair<char32_t, char32_t>, 37> kDefaultEmoji{{
    {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
    {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
    {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
    {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3297},
    {0x3299, 0x3299},
}};

// Both ends belong to a range: U+231A and U+231B match the first entry, U+231C does not.
bool in_default_emoji(char32_t c) {
    return std::any_of(kDefaultEmoji.begin(), kDefaultEmoji.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

}  // namespace

// Searches the whole cluster for a marker before judging its first code point. The digit 1 alone
// is text, but followed by U+FE0F and U+20E3 it is a keycap emoji.
bool is_emoji_cluster(const QString& cluster) {
    const QList<uint> points = cluster.toUcs4();
    if (points.isEmpty()) return false;
    for (uint c : points) {
        if (c == 0xFE0F || c == 0x20E3) return true;
        // A joiner standing alone joins nothing and stays text.
        if (c == 0x200D && points.size() > 1) return true;
    }
    const char32_t first = points.front();
    // The regional indicators, U+1F1E6 to U+1F1FF, lie in this range, so flags need no rule of
    // their own.
    if (first >= 0x1F000 && first <= 0x1FAFF) return true;
    return in_default_emoji(first);
}

EmojiHandler::EmojiHandler(QString family) : family_(std::move(family)) {}

EmojiHandler::~EmojiHandler() = default;

std::vector<TextSegment> EmojiHandler::segment(const QString& text) const {
    std::vector<TextSegment> out;
    // Empty text gives an empty list here as it does below.
    if (!available()) {
        if (!text.isEmpty()) out.push_back({text, false});
        return out;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        // The finder returns -1 when it has no further boundary. Taking the rest of the text then
        // keeps `start` moving forward, so the loop ends.
        if (end < 0 || end <= start) end = text.size();
        const QString cluster = text.mid(start, end - start);
        // Plain clusters grow the run before them while emoji stay single: two letters, two emoji
        // and a letter give four segments.
        if (is_emoji_cluster(cluster)) {
            out.push_back({cluster, true});
        } else if (!out.empty() && !out.back().is_emoji) {
            out.back().text += cluster;
        } else {
            out.push_back({cluster, false});
        }
        start = end;
    }
    return out;
}

QImage EmojiHandler::image(const QString& emoji) {
    // Held while drawing too, so two threads asking for the same emoji do not both draw it.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(emoji); it != cache_.end()) return it->second;
    QImage picture;
    if (available()) {
        QFont font(family_);
        // 72 * 5 / 6 gives a 60-pixel font in the 72-pixel square, which leaves room around the
        // glyph.
        font.setPixelSize(PICTURE_SIZE * 5 / 6);
        QFontMetricsF metrics(font);
        const QList<uint> points = emoji.toUcs4();
        // A sequence is judged by its first code point alone; joiners and selectors after it are
        // not looked up.
        if (!points.isEmpty() && metrics.inFontUcs4(points.front())) {
            picture = QImage(PICTURE_SIZE, PICTURE_SIZE, QImage::Format_ARGB32_Premultiplied);
            picture.fill(Qt::transparent);
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::TextAntialiasing);
            painter.setFont(font);
            painter.drawText(QRectF(0, 0, PICTURE_SIZE, PICTURE_SIZE), Qt::AlignCenter, emoji);
            painter.end();
        }
    }
    // Null pictures are stored as well, so an emoji the font lacks is looked up once.
    cache_.emplace(emoji, picture);
    return picture;
}

std::size_t EmojiHandler::cached_count() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

EmojiHandler& get_emoji_handler() {
    // The family is settled at the first call. If the font is not found then, the handler stays
    // without pictures until the process ends, so other font folders must be set before.
    static EmojiHandler handler(register_emoji_font() ? emoji_font_family() : QString());
    return handler;
}

}  // namespace casebind::documents
