/*
 * Breaks a message's text into lines of a given width and paints any range of them. The
 * constructor cuts the text into tokens (words, spaces, breaks, emoji pictures), each with its
 * measured width; layout() distributes them over lines and can be repeated for another width;
 * natural_width() and draw() work on the lines of the latest layout(). Measuring and painting use
 * the same font settings, so the widths chosen in layout also place the text on the page.
 */
#include "documents/text_layout.h"

#include <QFontMetricsF>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <algorithm>

#include "documents/fonts.h"
#include "documents/pdf_finishing.h"

namespace casebind::documents {

namespace {

// Web addresses as people write them in messages.
const QRegularExpression& link_pattern() {
    // The last character class leaves closing punctuation outside the address, so a comma or
    // bracket after it stays ordinary text. The pattern is compiled once and shared by all blocks.
    static const QRegularExpression pattern(R"((?:https?://|www\.)[^\s<>"]+[^\s<>".,;:!?)\]}'])",
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}  // namespace

TextBlock::TextBlock(const QString& text, TextStyle style, const QPaintDevice* device, EmojiHandler* emoji)
    : style_(std::move(style)), device_(device), emoji_(emoji) {
    // The font must be final before link_font_ is copied from it and the metrics are taken, or the
    // widths would not belong to the font drawn.
    choose_shaping(style_.font, text);
    style_.font.setHintingPreference(QFont::PreferNoHinting);
    link_font_ = style_.font;
    link_font_.setUnderline(true);
    QFontMetricsF metrics(style_.font, const_cast<QPaintDevice*>(device_));
    line_height_ = metrics.lineSpacing();
    ascent_ = metrics.ascent();
    emoji_size_ = metrics.ascent() + metrics.descent() * 0.5;

    qsizetype at = 0;
    auto it = link_pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Text between links, possibly empty, goes in ahead of each link, so the tokens keep the
        // order of the text.
        add_text(text.mid(at, match.capturedStart() - at), false);
        add_text(match.captured(), true);
        at = match.capturedEnd();
    }
    add_text(text.mid(at), false);
}

double TextBlock::measure(const QString& text) const {
    // Also used for links: link_font_ adds just an underline, which leaves the advance unchanged.
    // layout() calls this too, so the device must still exist then.
    return QFontMetricsF(style_.font, const_cast<QPaintDevice*>(device_)).horizontalAdvance(text);
}

void TextBlock::add_text(const QString& text, bool link) {
    if (text.isEmpty()) return;
    QString target;
    // An address without a scheme needs one to work as a link target; the visible text stays as
    // typed.
    if (link) target = text.startsWith("www.", Qt::CaseInsensitive) ? "http://" + text : text;
    std::vector<TextSegment> segments =
        emoji_ && !link ? emoji_->segment(text) : std::vector<TextSegment>{{text, false}};
    for (const TextSegment& segment : segments) {
        if (segment.is_emoji) {
            QImage picture = emoji_->image(segment.text);
            // An emoji without a picture falls through and is set as a word in the text font.
            if (!picture.isNull()) {
                tokens_.push_back({segment.text, Kind::Emoji, false, emoji_size_, picture, {}});
                continue;
            }
        }
        QString word;
        for (QChar c : segment.text) {
            if (c == '\n' || c == ' ' || c == '\t' || c == QChar(0x2028) || c == QChar(0x2029) || c == '\r') {
                add_word(word, link, target);
                word.clear();
                // A carriage return ends the word but adds no token, so CRLF gives one break, not
                // two.
                if (c == '\r') continue;
                if (c == ' ' || c == '\t') {
                    // A tab becomes a single space.
                    tokens_.push_back({" ", Kind::Space, link, measure(" "), {}, target});
                } else {
                    tokens_.push_back({"", Kind::Break, false, 0, {}, {}});
                }
            } else {
                word += c;
            }
        }
        add_word(word, link, target);
    }
}

void TextBlock::add_word(const QString& word, bool link, const QString& target) {
    if (word.isEmpty()) return;
    tokens_.push_back({word, Kind::Word, link, measure(word), {}, target});
}

void TextBlock::layout(double width) {
    lines_.clear();
    lines_.emplace_back();
    auto new_line = [&] {
        Line& line = lines_.back();
        // Spaces at a line's end come off its width, or right-aligned and centred text would sit
        // too far left.
        while (!line.tokens.empty() && line.tokens.back().kind == Kind::Space) {
            line.width -= line.tokens.back().width;
            line.tokens.pop_back();
        }
        lines_.emplace_back();
    };
    for (const Token& token : tokens_) {
        Line* line = &lines_.back();
        switch (token.kind) {
            case Kind::Break:
                new_line();
                break;
            case Kind::Space:
                // A space never starts a line, neither after a wrap nor after a break in the text.
                if (!line->tokens.empty()) {
                    line->tokens.push_back(token);
                    line->width += token.width;
                }
                break;
            case Kind::Emoji:
            case Kind::Word: {
                // With width 100, a word of 60, a space of 5 and a word of 40 make 105: the second
                // word wraps and the first line shrinks to 60. An empty line takes the token
                // whatever its width, which avoids blank lines.
                if (line->width + token.width > width && !line->tokens.empty()) {
                    new_line();
                    line = &lines_.back();
                }
                // A picture cannot be divided, so one wider than the line is placed whole and
                // sticks out.
                if (token.width <= width || token.kind == Kind::Emoji) {
                    line->tokens.push_back(token);
                    line->width += token.width;
                    break;
                }
                // A word wider than the line: as many characters as fit on each line.
                QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, token.text);
                QString piece;
                qsizetype start = 0;
                while (start < token.text.size()) {
                    qsizetype end = finder.toNextBoundary();
                    if (end < 0 || end <= start) end = token.text.size();
                    const QString cluster = token.text.mid(start, end - start);
                    // The piece is measured together with the next cluster, since shaping and
                    // kerning make the sum of single widths unreliable. At 8 a character and width
                    // 50, 6 fit (48) and a seventh makes 56, so 20 characters become 6, 6, 6 and
                    // 2. A first cluster is accepted even if too wide, so the loop advances.
                    if (!piece.isEmpty() && measure(piece + cluster) > width) {
                        // Copying the token keeps the link and its target on every piece.
                        Token part = token;
                        part.text = piece;
                        part.width = measure(piece);
                        line->tokens.push_back(part);
                        line->width += part.width;
                        new_line();
                        line = &lines_.back();
                        piece.clear();
                    }
                    piece += cluster;
                    start = end;
                }
                if (!piece.isEmpty()) {
                    Token part = token;
                    part.text = piece;
                    part.width = measure(piece);
                    line->tokens.push_back(part);
                    line->width += part.width;
                }
                break;
            }
        }
    }
    // The last line never passes through new_line(), so its spaces are trimmed here.
    Line& last = lines_.back();
    while (!last.tokens.empty() && last.tokens.back().kind == Kind::Space) {
        last.width -= last.tokens.back().width;
        last.tokens.pop_back();
    }
    // Without tokens there are no lines at all; text of spaces alone still has one empty line.
    if (tokens_.empty()) lines_.clear();
}

// Can exceed the width given to layout() when a single emoji or character is wider than that.
double TextBlock::natural_width() const {
    double widest = 0;
    for (const Line& line : lines_) widest = std::max(widest, line.width);
    return widest;
}

void TextBlock::draw(QPainter& painter, QPointF top_left, int first, int end, double width, Qt::Alignment align) const {
    end = std::min(end, line_count());
    for (int i = std::max(first, 0); i < end; ++i) {
        const Line& line = lines_[i];
        double x = top_left.x();
        if (align & Qt::AlignRight) x += width - line.width;
        if (align & Qt::AlignHCenter) x += (width - line.width) / 2;
        // Line `first` sits at top_left, so a block split between pages can go on at the top of
        // the next one.
        const double top = top_left.y() + (i - first) * line_height_;
        const double baseline = top + ascent_;
        // Neighbouring words of one kind are drawn as one piece of text, so that a PDF reader
        // gives the line back as it reads.
        std::size_t t = 0;
        while (t < line.tokens.size()) {
            const Token& token = line.tokens[t];
            if (token.kind == Kind::Emoji) {
                const double size = token.width;
                {
                    // The picture reads as its emoji: the span's text stands for a space without ink,
                    // drawn last so that the span ends in the text's state.
                    const ActualTextSpan span(painter, token.text);
                    // With ascent 10 and descent 4 the picture is 12 high: it starts 9.2 above the
                    // baseline and ends 2.8 below.
                    painter.drawImage(QRectF(x, baseline - ascent_ * 0.92, size, size), token.picture);
                    note_picture();
                    painter.save();
                    painter.setFont(style_.font);
                    painter.setPen(QColor(0, 0, 0, 0));
                    painter.drawText(QPointF(x, baseline), " ");
                    painter.restore();
                }
                x += size;
                ++t;
                continue;
            }
            QString run;
            double run_width = 0;
            const bool link = token.link;
            const QString& target = token.target;
            // A run ends at an emoji or where the link or its target changes, so each run has one
            // font, one colour and at most one link area.
            while (t < line.tokens.size() && line.tokens[t].kind != Kind::Emoji && line.tokens[t].link == link &&
                   line.tokens[t].target == target) {
                run += line.tokens[t].text;
                run_width += line.tokens[t].width;
                ++t;
            }
            painter.setFont(link ? link_font_ : style_.font);
            painter.setPen(link ? style_.link_color : style_.color);
            draw_searchable_text(painter, QPointF(x, baseline), run);
            // A link broken over several lines gets an area on each, all with the full target.
            if (link) note_link(painter, QRectF(x, top, run_width, line_height_), target);
            // Moving on by the measured widths keeps what follows where layout() counted it.
            x += run_width;
        }
    }
}

}  // namespace casebind::documents
