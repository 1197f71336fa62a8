#pragma once
// Text set into lines for the documents: wrapped at spaces to a width (a word longer than the
// line is broken between characters), with links shown as links and emoji drawn as pictures from
// an emoji handler. Lines can be drawn in ranges, so a long text continues on the next page
// without any line being drawn twice. Right-to-left runs (Arabic, Hebrew) are shaped and ordered
// by Qt's text layout; while a page is drawn, links and emoji are noted for the PDF's finishing.

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QString>
#include <vector>

#include "documents/emoji.h"

namespace casebind::documents {

struct TextStyle {
    QFont font;
    QColor color = Qt::black;
    QColor link_color = QColor("#2196F3");
};

class TextBlock {
public:
    // Sets `text` into lines no wider than `width`. `device` is the paint device the text is
    // measured for (the PDF writer); `emoji` may be null (no pictures). Line breaks in the text
    // are kept.
    TextBlock(const QString& text, TextStyle style, const QPaintDevice* device, EmojiHandler* emoji, double width);

    double line_height() const { return line_height_; }
    int line_count() const { return static_cast<int>(lines_.size()); }
    double height() const { return line_height_ * lines_.size(); }
    // The widest line's width: a short text's own width.
    double natural_width() const;

    // Draws lines [first, end) with the top of line `first` at `top_left`; each line is
    // aligned in `width` by `align` (Qt::AlignLeft, AlignRight or AlignHCenter).
    void draw(QPainter& painter, QPointF top_left, int first, int end, double width,
              Qt::Alignment align = Qt::AlignLeft) const;
    void draw(QPainter& painter, QPointF top_left, double width, Qt::Alignment align = Qt::AlignLeft) const {
        draw(painter, top_left, 0, line_count(), width, align);
    }

private:
    enum class Kind { Word, Space, Break, Emoji };
    struct Token {
        QString text;
        Kind kind = Kind::Word;
        bool link = false;
        double width = 0;
        QImage picture;
        QString target;  // a link's address
    };
    // The tokens [first, end) of `placed_`; spaces at the line's end are left out.
    struct Line {
        std::size_t first = 0;
        std::size_t end = 0;
        double width = 0;
    };

    void add_text(std::vector<Token>& tokens, const QString& text, bool link) const;
    void add_word(std::vector<Token>& tokens, const QString& word, bool link, const QString& target) const;
    void layout(std::vector<Token>& tokens, double width);
    double measure(const QString& text) const;

    TextStyle style_;
    QFont link_font_;
    QFontMetricsF metrics_;
    EmojiHandler* emoji_;
    double line_height_ = 0;
    double ascent_ = 0;
    double emoji_size_ = 0;
    // Each word once, in the order the lines draw them.
    std::vector<Token> placed_;
    std::vector<Line> lines_;
};

}  // namespace casebind::documents
