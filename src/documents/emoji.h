#pragma once
// Emoji in documents. PDF text cannot carry colour bitmap glyphs, so an emoji handler cuts a text
// into plain runs and emoji (one per grapheme cluster: ZWJ sequences, skin tones, keycaps and
// flags stay one emoji) and draws each emoji as a small colour picture from the emoji font,
// cached per code-point sequence so that each one is made (and embedded) once.

#include <QImage>
#include <QString>
#include <map>
#include <mutex>
#include <vector>

namespace casebind::documents {

struct TextSegment {
    QString text;
    bool is_emoji = false;
};

// Whether a grapheme cluster is shown as an emoji: it carries the emoji presentation selector,
// a keycap or a zero-width joiner, or starts with a pictograph, a regional indicator or one of
// the symbols that are emoji by default.
bool is_emoji_cluster(const QString& cluster);

class EmojiHandler {
public:
    // Draws with `family` (empty: no emoji font, every emoji stays text).
    explicit EmojiHandler(QString family);
    virtual ~EmojiHandler();
    EmojiHandler(const EmojiHandler&) = delete;
    EmojiHandler& operator=(const EmojiHandler&) = delete;

    // Whether emoji become pictures.
    bool available() const { return !family_.isEmpty(); }
    const QString& family() const { return family_; }

    // The text as plain runs and emoji, in order; without an emoji font, one plain run.
    std::vector<TextSegment> segment(const QString& text) const;

    // The picture of one emoji (square, transparent around it), made once per sequence; a null
    // image when the font has no glyph for it (the caller then writes it as text).
    QImage image(const QString& emoji);

    std::size_t cached_count() const;

    // The pixel size pictures are drawn at; documents scale them to the text size.
    static constexpr int PICTURE_SIZE = 72;

private:
    QString family_;
    mutable std::mutex mutex_;
    std::map<QString, QImage> cache_;
};

// The process's handler over Noto Color Emoji (registering the font on first use).
EmojiHandler& get_emoji_handler();

}  // namespace casebind::documents
