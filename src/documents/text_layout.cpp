/*
 * Turns a string into measured lines once, in the constructor, and paints any range of them later.
 * Text is cut into link and non-link stretches, then into word, space, break and emoji tokens,
 * which layout() moves into one flat list that the lines index by range. Drawing only reads that
 * result, so a block can be painted in several calls, on different pages. Widths come from the
 * font prepared at construction, and drawing relies on those stored widths instead of measuring
 * again.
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
    static const QRegularExpression pattern(R"((?:https?://|www\.)[^\s<>"]+[^\s<>".,;:!?)\]}'])",
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}  // namespace

namespace {

// Runs while style_ is being initialised, because link_font_ and metrics_ are built from
// style_.font right after it: a later font change would leave the measured widths out of step with
// the drawn text.
TextStyle for_text(TextStyle style, const QString& text) {
    choose_shaping(style.font, text);
    style.font.setHintingPreference(QFont::PreferNoHinting);
    return style;
}

}  // namespace

TextBlock::TextBlock(const QString& text, TextStyle style, const QPaintDevice* device, EmojiHandler* emoji, double width)
    : style_(for_text(std::move(style), text)), link_font_(style_.font),
      metrics_(style_.font, const_cast<QPaintDevice*>(device)), emoji_(emoji) {
    link_font_.setUnderline(true);
    line_height_ = metrics_.lineSpacing();
    ascent_ = metrics_.ascent();
    emoji_size_ = metrics_.ascent() + metrics_.descent() * 0.5;

    std::vector<Token> tokens;
    // `at` is the end of the last link. The stretch before each match and the tail after the last
    // one go in as plain text, and add_text drops those that are empty.
    qsizetype at = 0;
    auto it = link_pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        add_text(tokens, text.mid(at, match.capturedStart() - at), false);
        add_text(tokens, match.captured(), true);
        at = match.capturedEnd();
    }
    add_text(tokens, text.mid(at), false);
    layout(tokens, width);
}

double TextBlock::measure(const QString& text) const { return metrics_.horizontalAdvance(text); }

void TextBlock::add_text(std::vector<Token>& tokens, const QString& text, bool link) const {
    if (text.isEmpty()) return;
    QString target;
    if (link) target = text.startsWith("www.", Qt::CaseInsensitive) ? "http://" + text : text;
    // A link is never searched for emoji, so its address stays in one stretch of text.
    std::vector<TextSegment> segments =
        emoji_ && !link ? emoji_->segment(text) : std::vector<TextSegment>{{text, false}};
    for (const TextSegment& segment : segments) {
        if (segment.is_emoji) {
            QImage picture = emoji_->image(segment.text);
            // Without a picture the emoji falls through to the loop below and is set as ordinary
            // characters.
            if (!picture.isNull()) {
                tokens.push_back({segment.text, Kind::Emoji, false, emoji_size_, picture, {}});
                continue;
            }
        }
        QString word;
        for (QChar c : segment.text) {
            if (c == '\n' || c == ' ' || c == '\t' || c == QChar(0x2028) || c == QChar(0x2029) || c == '\r') {
                add_word(tokens, word, link, target);
                word.clear();
                // It ends the word but adds no token, so "\r\n" gives one break, from its "\n".
                if (c == '\r') continue;
                if (c == ' ' || c == '\t') {
                    tokens.push_back({" ", Kind::Space, link, measure(" "), {}, target});
                } else {
                    tokens.push_back({"", Kind::Break, false, 0, {}, {}});
                }
            } else {
                word += c;
            }
        }
        add_word(tokens, word, link, target);
    }
}

void TextBlock::add_word(std::vector<Token>& tokens, const QString& word, bool link, const QString& target) const {
    if (word.isEmpty()) return;
    tokens.push_back({word, Kind::Word, link, measure(word), {}, target});
}

void TextBlock::layout(std::vector<Token>& tokens, double width) {
    // The words move into their lines: each is held once, in the order it is drawn.
    placed_.reserve(tokens.size());
    lines_.emplace_back();
    auto place = [&](Token&& token) {
        lines_.back().width += token.width;
        placed_.push_back(std::move(token));
        lines_.back().end = placed_.size();
    };
    auto end_line = [&] {
        // The last line's tokens are the tail of placed_, so popping from the back is enough. This
        // has to happen before new_line() takes placed_.size() as the next line's start.
        Line& line = lines_.back();
        while (line.end > line.first && placed_.back().kind == Kind::Space) {
            line.width -= placed_.back().width;
            placed_.pop_back();
            --line.end;
        }
    };
    auto new_line = [&] {
        end_line();
        lines_.push_back({placed_.size(), placed_.size(), 0});
    };
    auto line_empty = [&] { return lines_.back().end == lines_.back().first; };
    for (Token& token : tokens) {
        switch (token.kind) {
            case Kind::Break:
                new_line();
                break;
            case Kind::Space:
                // Spaces at the start of a line are dropped, also those after a break in the text.
                if (!line_empty()) place(std::move(token));
                break;
            case Kind::Emoji:
            case Kind::Word: {
                // With a width of 100, a word of 80, a space of 5 and a word of 20 make 105, so
                // the second word moves down and the first line ends at 80, its space removed. The
                // check for an empty line avoids a blank line ahead of a token that is too wide
                // anyway.
                if (lines_.back().width + token.width > width && !line_empty()) new_line();
                if (token.width <= width || token.kind == Kind::Emoji) {
                    place(std::move(token));
                    break;
                }
                // A word wider than the line: as many characters as fit on each line.
                QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, token.text);
                QString piece;
                auto place_piece = [&] {
                    // The copy keeps the link flag and target, so every piece of a broken address
                    // still leads to the whole address.
                    Token part = token;
                    part.text = piece;
                    part.width = measure(piece);
                    place(std::move(part));
                };
                qsizetype start = 0;
                while (start < token.text.size()) {
                    qsizetype end = finder.toNextBoundary();
                    // Guarantees progress when the finder reports no further boundary: the rest is
                    // taken as one cluster.
                    if (end < 0 || end <= start) end = token.text.size();
                    const QString cluster = token.text.mid(start, end - start);
                    // At width 100, with clusters of 30 each, three fit and the fourth starts a
                    // new line. A cluster wider than the line is still placed, alone, because an
                    // empty piece never breaks.
                    if (!piece.isEmpty() && measure(piece + cluster) > width) {
                        place_piece();
                        new_line();
                        piece.clear();
                    }
                    piece += cluster;
                    start = end;
                }
                if (!piece.isEmpty()) place_piece();
                break;
            }
        }
    }
    end_line();
    // Text without tokens has no lines and no height, while text of only spaces keeps one empty
    // line.
    if (tokens.empty()) lines_.clear();
    placed_.shrink_to_fit();
}

double TextBlock::natural_width() const {
    double widest = 0;
    for (const Line& line : lines_) widest = std::max(widest, line.width);
    return widest;
}

void TextBlock::draw(QPainter& painter, QPointF top_left, int first, int end, double width, Qt::Alignment align) const {
    end = std::min(end, line_count());
    for (int i = std::max(first, 0); i < end; ++i) {
        const Line& line = lines_[i];
        const std::size_t line_end = line.end;
        double x = top_left.x();
        if (align & Qt::AlignRight) x += width - line.width;
        if (align & Qt::AlignHCenter) x += (width - line.width) / 2;
        const double top = top_left.y() + (i - first) * line_height_;
        const double baseline = top + ascent_;
        // Neighbouring words of one kind are drawn as one piece of text, so that a PDF reader
        // gives the line back as it reads.
        std::size_t t = line.first;
        while (t < line_end) {
            const Token& token = placed_[t];
            if (token.kind == Kind::Emoji) {
                const double size = token.width;
                {
                    // The picture reads as its emoji: the span's text stands for a space without ink,
                    // drawn last so that the span ends in the text's state.
                    const ActualTextSpan span(painter, token.text);
                    // With an ascent of 10 and a descent of 4 the picture is 12 high, reaching
                    // from 9.2 above the baseline to 2.8 below it.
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
            // Comparing targets as well keeps two different links that touch from merging into one
            // run.
            while (t < line_end && placed_[t].kind != Kind::Emoji && placed_[t].link == link &&
                   placed_[t].target == target) {
                run += placed_[t].text;
                run_width += placed_[t].width;
                ++t;
            }
            painter.setFont(link ? link_font_ : style_.font);
            painter.setPen(link ? style_.link_color : style_.color);
            draw_searchable_text(painter, QPointF(x, baseline), run);
            // Noted once per run, so a link wrapped over two lines gets a rectangle on each.
            if (link) note_link(painter, QRectF(x, top, run_width, line_height_), target);
            x += run_width;
        }
    }
}

}  // namespace casebind::documents
