/*
 * Turns a transcript into the blocks of a PDF: covers, message bubbles, pictures, link cards and
 * the sentences that go with them. generate() checks the glyphs, then hands write_story_pdf a
 * TranscriptStory, whose next() calls back into the generator for a conversation's cover or one
 * message's blocks. A block's wrap() makes the text blocks and sizes that its cut_points() and
 * draw() read, so it has to run before them. As the story is set twice, what was learned of the
 * attachments is kept between the passes, keyed by the address of the attachment's record. Blocks
 * and maps point into the transcript, so it must stay in place and unchanged until generate()
 * returns.
 */
#include "documents/pdf_generator.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "documents/fonts.h"
#include "documents/pdf_finishing.h"
#include "documents/picture.h"
#include "documents/time_zone.h"
#include "lexora/contacts/contacts.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/version.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace {

const QColor kSecondary("#757575");
const QColor kLink("#2196F3");
const QColor kRule("#CCCCCC");

QString qs(const std::string& text) { return QString::fromStdString(text); }

// "1,234,567".
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three: in 1234567 before the 2 (six left) and the 5 (three left). The test on i keeps
        // 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// A line of small type on the message's side: an attachment, a reaction, a mark. Kept with the
// next block when it introduces it.
std::unique_ptr<RoundedBubble> note_line(const QString& text, TextStyle style, EmojiHandler* emoji, Qt::Alignment align,
                                         double indent, double max_width_ratio = 0.85, bool keep_with_next = false) {
    // The box is placed by `align`, while the lines inside it are set to the right for a
    // right-aligned note and to the left for any other.
    return std::make_unique<RoundedBubble>(
        text, std::move(style), emoji,
        RoundedBubble::Look{.align = align, .max_width_ratio = max_width_ratio, .indent = indent, .space_before = 2,
                            .keep_with_next = keep_with_next,
                            .text_align = align & Qt::AlignRight ? Qt::AlignRight : Qt::AlignLeft});
}

// The time of something that happened to a message: its time of day when on the message's own
// day, else its date and time.
std::string mark_time_text(const lexora::MessageRecord& message, const lexora::LocalDateTime& when) {
    // For a message of March 5, an edit later that day shows its time alone and one on March 6
    // shows its date too. An undated message has no day to compare with, so its marks carry the
    // full date.
    if (message.dated && when.date_text() == message.timestamp.date_text()) return time_text(when);
    return date_time_text(when);
}

// Zero takes the plural: "0 parts", "1 part", "2 parts".
std::string counted(std::size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A rich link preview: its picture, title, site and address in a framed card.
class LinkPreviewCard : public Flowable {
public:
    LinkPreviewCard(const lexora::LinkPreview& preview, TextStyle title, TextStyle detail, EmojiHandler* emoji,
                    Qt::Alignment align, double indent)
        : preview_(preview), title_style_(std::move(title)), detail_style_(std::move(detail)), emoji_(emoji),
          align_(align), indent_(indent) {
        // Bytes whose picture size cannot be read leave image_ empty, and the card is then set
        // without a picture. The pointer handed on leads into the record's own bytes; no copy is
        // made here.
        if (preview_.image_data && AlignedImage::picture_size(*preview_.image_data))
            image_.emplace(&*preview_.image_data, Qt::AlignLeft, 0, 150);
    }
    // Stacks picture, title, summary and address from the top down and adds up their heights.
    // draw() walks the same pieces with the same gaps, so a change to the order or to a gap here
    // must be made there too, or the text leaves its frame.
    double wrap(const QPaintDevice* device, double width) override {
        // At most 300 points wide, less where the column is narrower: a width of 468 with an
        // indent of 14 gives 300, and a width of 200 gives 186.
        card_width_ = std::min(width - indent_, 300.0);
        const double inner = card_width_ - 2 * kPad;
        height_ = kPad;
        if (image_) {
            image_height_ = image_->wrap(device, inner);
            height_ += image_height_ + 6;
        }
        // A preview without a title shows its address in the title's place, so the card has a
        // heading either way.
        QString title = qs(preview_.title.value_or(preview_.url));
        title_.emplace(title, title_style_, device, emoji_, inner);
        height_ += title_->height();
        if (preview_.summary && !preview_.summary->empty()) {
            summary_.emplace(qs(*preview_.summary), detail_style_, device, emoji_, inner);
            height_ += summary_->height();
        }
        QString site = qs(preview_.site_name.value_or(""));
        TextStyle link = detail_style_;
        link.color = kLink;
        // The address is shown even when the site has a name, after two spaces, so the reader can
        // see where the link leads.
        site_.emplace(site.isEmpty() ? qs(preview_.url) : site + "  " + qs(preview_.url), link, device, emoji_, inner);
        height_ += site_->height() + kPad;
        return height_;
    }
    // The card offers no cut points, so it goes onto one page whole and the end offset is not
    // needed.
    void draw(QPainter& painter, QPointF top_left, double width, double from, double) const override {
        double x = top_left.x() + indent_;
        // On the right side the card's edge meets the column's edge; the indent then narrows the
        // card in wrap() but does not move it.
        if (align_ & Qt::AlignRight) x = top_left.x() + width - card_width_;
        double y = top_left.y() - from;
        painter.setPen(QPen(kRule, 0.8));
        painter.setBrush(QColor("#FAFAFA"));
        painter.drawRoundedRect(QRectF(x, y, card_width_, height_), 8, 8);
        x += kPad;
        y += kPad;
        const double inner = card_width_ - 2 * kPad;
        if (image_) {
            // The picture gets the same inner width as in wrap(), since its shown size was worked
            // out for that width.
            image_->draw(painter, QPointF(x, y), inner, 0, image_height_);
            y += image_height_ + 6;
        }
        title_->draw(painter, QPointF(x, y), inner);
        y += title_->height();
        if (summary_) {
            summary_->draw(painter, QPointF(x, y), inner);
            y += summary_->height();
        }
        site_->draw(painter, QPointF(x, y), inner);
    }
    double space_before() const override { return 4; }

private:
    static constexpr double kPad = 8;
    // Held by reference: the message record that owns the preview has to outlive the card.
    const lexora::LinkPreview& preview_;
    TextStyle title_style_, detail_style_;
    EmojiHandler* emoji_;
    Qt::Alignment align_;
    double indent_;
    std::optional<AlignedImage> image_;
    double image_height_ = 0;
    std::optional<TextBlock> title_, summary_, site_;
    double card_width_ = 0;
    double height_ = 0;
};

// "Ann Lee (Chat ID 3), messages from Mar 5, 2024 3:07:09 PM to ..." for each conversation.
QString document_subject(const Transcript& transcript) {
    QStringList parts;
    for (const TranscriptConversation& c : transcript.conversations) {
        std::string part = c.title + " (" + c.identifier + ")";
        if (!c.messages.empty()) {
            part += ", messages from " + date_time_text(c.messages.front().timestamp) + " to " +
                    date_time_text(c.messages.back().timestamp);
        } else {
            part += ", no messages in the chosen range";
        }
        parts.push_back(qs(part));
    }
    return "Message transcript: " + parts.join("; ");
}

}  // namespace

// ---- FactRow ----

FactRow::FactRow(const QString& label, const QString& value, TextStyle label_style, TextStyle value_style,
                 EmojiHandler* emoji)
    : label_(label), value_(value), label_style_(std::move(label_style)), value_style_(std::move(value_style)),
      emoji_(emoji) {}

// Two columns: the label in a fixed width, less a gap of 8 points, and the value in the rest. The
// taller of the two gives the row its height.
double FactRow::wrap(const QPaintDevice* device, double width) {
    label_block_.emplace(label_, label_style_, device, emoji_, LABEL_WIDTH - 8);
    value_block_.emplace(value_, value_style_, device, emoji_, width - LABEL_WIDTH);
    return std::max(label_block_->height(), value_block_->height());
}

// Cuts fall between the value's lines, leaving out the row's top and bottom: three lines of 12
// points give 12 and 24, a single line gives none.
std::vector<double> FactRow::cut_points() const {
    std::vector<double> cuts;
    for (int i = 1; i < value_block_->line_count(); ++i) cuts.push_back(i * value_block_->line_height());
    return cuts;
}

void FactRow::draw(QPainter& painter, QPointF top_left, double width, double from, double to) const {
    const double lh = value_block_->line_height();
    // `from` is 0 or one of the cut points, a whole number of line heights, so rounding takes away
    // the floating-point error. The half point below does the same for the end: with lines of 12
    // points, a `to` of 23.99 still counts as two lines.
    const int first = static_cast<int>(std::lround(from / lh));
    const int end = static_cast<int>(std::floor((to + 0.5) / lh));
    // The label belongs to the row's first part; when a long value goes on to another page it is
    // not repeated there.
    if (first == 0) label_block_->draw(painter, top_left, LABEL_WIDTH - 8);
    value_block_->draw(painter, top_left + QPointF(LABEL_WIDTH, 0), first, end, width - LABEL_WIDTH);
}

// ---- Avatars ----

QColor avatar_color(const QString& name) {
    // A plain hash over the name's UTF-16 units with a fixed start and no seed for the run, so a
    // name has the same colour in each document. The unsigned 32-bit product is meant to wrap
    // around.
    std::uint32_t hash = 2166136261u;
    for (QChar c : name) hash = (hash ^ c.unicode()) * 16777619u;
    // The length is passed along, so the colour's text need not end in a null character.
    return QColor(QString::fromLatin1(AVATAR_COLORS[hash % AVATAR_COLORS.size()].data(),
                                      static_cast<qsizetype>(AVATAR_COLORS[hash % AVATAR_COLORS.size()].size())));
}

// Takes the first letters of up to two words and skips words that do not begin with a letter: "Ann
// Lee" gives AL, "Ann 2 Lee" also AL. Without any letter the first digit stands in ("+1 555" gives
// 1), and with no digit either a question mark.
QString avatar_initials(const QString& name) {
    const QStringList words = name.split(' ', Qt::SkipEmptyParts);
    QString initials;
    for (const QString& word : words) {
        // Empty parts were skipped in the split, so a word has at least one character here.
        const QChar first = word.at(0);
        if (first.isLetter()) initials += first.toUpper();
        if (initials.size() == 2) break;
    }
    if (initials.isEmpty()) {
        for (QChar c : name) {
            if (c.isDigit()) return QString(c);
        }
        return "?";
    }
    return initials;
}

// ---- RoundedBubble ----

RoundedBubble::RoundedBubble(const QString& text, TextStyle style, EmojiHandler* emoji, Look look)
    : text_(text), style_(std::move(style)), emoji_(emoji), look_(look) {}

// Sets the text in the room that the indent and the width ratio leave, then places a box around
// it. The box is kept relative to the block's top left corner, and draw() adds the position on the
// page.
double RoundedBubble::wrap(const QPaintDevice* device, double width) {
    // With a width of 468, an indent of 14 and a ratio of 0.85 the room is 385.9 points. The floor
    // of 20 points for the text below keeps a very narrow column from giving a zero or negative
    // width.
    const double room = (width - look_.indent) * look_.max_width_ratio;
    block_.emplace(text_, style_, device, emoji_, std::max(20.0, room - 2 * look_.padding_x));
    // An unseen box with left-set text can take the whole room, as its right edge does not show.
    // Any other box shrinks to its text, so that the background hugs the words and right-set or
    // centred text lands where it should.
    const double box_width = (look_.background.alpha() == 0 && look_.text_align == Qt::AlignLeft && !(look_.align & Qt::AlignRight))
                                 ? room
                                 : block_->natural_width() + 2 * look_.padding_x;
    const double height = block_->height() + 2 * look_.padding_y;
    double x = look_.indent;
    if (look_.align & Qt::AlignRight) x = width - box_width;
    // A centred box ignores the indent: a box of 200 points in a width of 468 starts at 134.
    if (look_.align & Qt::AlignHCenter) x = (width - box_width) / 2;
    box_ = QRectF(x, 0, box_width, height);
    return height;
}

// Offsets count the padding above the first line: with a padding of 4 and three lines of 12 points
// the cuts are 16 and 28. draw() turns them back into line numbers with the same sum.
std::vector<double> RoundedBubble::cut_points() const {
    std::vector<double> cuts;
    for (int i = 1; i < block_->line_count(); ++i) cuts.push_back(look_.padding_y + i * block_->line_height());
    return cuts;
}

void RoundedBubble::paint_background(QPainter& painter, const QRectF& box) const {
    // A transparent look draws no shape at all, so plain text lines add no empty path to the page.
    if (look_.background.alpha() == 0) return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(look_.background);
    painter.drawRoundedRect(box, look_.radius, look_.radius);
}

// Draws one part of a bubble that may be cut between pages. The background is painted as the whole
// box moved up by `from` and clipped to the part, so a cut edge is straight and the round corners
// show at the true top and bottom.
void RoundedBubble::draw(QPainter& painter, QPointF top_left, double, double from, double to) const {
    painter.save();
    // The clip reaches 12 points beyond the box on both sides, and exactly from the part's top to
    // its foot. It is undone by restore() before the text, which is limited by line numbers
    // instead.
    painter.setClipRect(QRectF(top_left.x() - 12, top_left.y(), box_.right() + 24, to - from));
    painter.translate(top_left.x(), top_left.y() - from);
    paint_background(painter, box_);
    painter.restore();
    // Only the lines of this part are drawn, so no line's text is written twice.
    const double lh = block_->line_height();
    const int first = static_cast<int>(std::lround(std::max(0.0, from - look_.padding_y) / lh));
    const int end = to >= box_.height() - 0.5 ? block_->line_count()
                                              : static_cast<int>(std::floor((to - look_.padding_y + 0.5) / lh));
    // On the first part this is the padding. On a later one it comes to nearly zero (4 + 2 * 12 -
    // 28), so the text goes on right at the part's top.
    const double first_top = look_.padding_y + first * lh - from;
    block_->draw(painter, QPointF(top_left.x() + box_.x() + look_.padding_x, top_left.y() + first_top), first, end,
                 box_.width() - 2 * look_.padding_x, look_.text_align);
}

// Takes any alignment despite its name; the messages here pass AlignLeft. It is kept with the next
// block, so a sender's line is not left at a page's foot without its message. The mask drops
// vertical flags from the text's alignment.
RightAlignedHeader::RightAlignedHeader(const QString& text, TextStyle style, EmojiHandler* emoji, Qt::Alignment align,
                                       double indent, double space_before)
    : RoundedBubble(text, std::move(style), emoji,
                    Look{.align = align, .indent = indent, .space_before = space_before, .keep_with_next = true,
                         .text_align = align & Qt::AlignHorizontal_Mask}) {}

// ---- AlignedImage ----

namespace {

// The picture from the bytes held, else from what `reader` delivers.
QImage decode_read(const lexora::Bytes* held, lexora::ByteReader* reader, QSize target) {
    // A null image is the answer for anything that cannot be had, and draw() tests for it. This
    // may run on a pool thread, so it works from its arguments alone and touches no AlignedImage.
    if (held) return decode_picture(*held, target);
    if (!reader) return {};
    const std::optional<lexora::Bytes> bytes = read_whole(*reader, PICTURE_FILE_LIMIT);
    return bytes ? decode_picture(*bytes, target) : QImage();
}

}  // namespace

AlignedImage::AlignedImage(const lexora::Bytes* data, Qt::Alignment align, double indent, double max_height,
                           double max_width_ratio)
    : content_(data), info_(picture_info(*data)), file_bytes_(data->size()), align_(align), indent_(indent),
      max_height_(max_height), max_width_ratio_(max_width_ratio) {
    // Without readable picture facts the natural size stays empty. wrap() then returns 0, and both
    // the preparation and the drawing do nothing.
    if (info_) natural_ = info_->size;
}

// Takes the size and format learned earlier by picture_facts(), so the file need not be opened
// again while pages are counted.
AlignedImage::AlignedImage(AttachmentContent content, PictureInfo info, std::size_t file_bytes, Qt::Alignment align,
                           double indent, double max_height, double max_width_ratio)
    : content_(content), info_(info), file_bytes_(file_bytes), align_(align), indent_(indent), max_height_(max_height),
      max_width_ratio_(max_width_ratio), natural_(info.size) {}

// Letting go of a future from a packaged task does not wait for the task, so the wait has to be
// written out.
AlignedImage::~AlignedImage() {
    // The decoding reads the record's bytes or the source's file: it ends before they can go.
    if (prepared_.valid()) prepared_.wait();
}

// The namespace's function is named in full, as the bare name would find this method again and
// recurse without end.
std::optional<QSize> AlignedImage::picture_size(const lexora::Bytes& data) { return documents::picture_size(data); }

double AlignedImage::wrap(const QPaintDevice*, double width) {
    if (natural_.isEmpty()) return 0;
    // A picture of 1200 by 900 in a width of 468, with an indent of 14 and a ratio of 0.7, has a
    // room of 317.8 points. With a height limit of 260 the scales are 0.265 and 0.289; the smaller
    // wins, and it is shown at about 318 by 238.
    const double room = (width - indent_) * max_width_ratio_;
    // One pixel counts as one point: a small picture keeps its own size, a large one fits.
    const double scale = std::min({1.0, room / natural_.width(), max_height_ / natural_.height()});
    shown_ = QSizeF(natural_.width() * scale, natural_.height() * scale);
    return shown_.height();
}

// The pixels to decode for the shown size at EMBED_DPI, where 72 points make an inch; it therefore
// needs wrap() first. The memory estimate, the work ahead and the drawing all ask here, so they
// agree on the size.
QSize AlignedImage::embedded_size() const {
    const double factor = EMBED_DPI / 72.0;
    QSize target(static_cast<int>(std::ceil(shown_.width() * factor)), static_cast<int>(std::ceil(shown_.height() * factor)));
    // A picture is not enlarged: when either side would reach its natural length, the picture
    // keeps its own size.
    if (target.width() >= natural_.width() || target.height() >= natural_.height()) return natural_;
    return target;
}

std::size_t AlignedImage::preparation_bytes() const {
    if (!info_ || natural_.isEmpty()) return 0;
    // The file is read whole (unless the record holds it) and then decoded.
    return (content_.held() ? 0 : file_bytes_) + decoding_memory(*info_, embedded_size());
}

void AlignedImage::start_preparing() const {
    // A second call while work is under way or done changes nothing. The work is started again
    // only after release_prepared().
    if (prepared_.valid() || natural_.isEmpty()) return;
    // Opened here, on the painting thread, which alone may ask the source; read and decoded there.
    std::shared_ptr<lexora::ByteReader> reader;
    if (!content_.held()) reader = content_.open();
    // The task gets this plain pointer and a share of the reader, not the block itself. The
    // pointer leads to bytes that the block does not own, which is why the destructor waits for
    // the task.
    const lexora::Bytes* held = content_.held();
    // The pool takes a copyable callable and a packaged task can only be moved, so it is held
    // through a shared pointer that the callable can copy.
    auto task = std::make_shared<std::packaged_task<QImage()>>(
        [held, reader, target = embedded_size()] { return decode_read(held, reader.get(), target); });
    // Taken before the task is started. A shared future can be read from the const draw() and more
    // than once, should the block be drawn in several parts.
    prepared_ = task->get_future().share();
    QThreadPool::globalInstance()->start([task] { (*task)(); });
}

// The wait comes first because dropping the future would not stop a running task, and its memory
// would still be in use while counted as free. A later draw() would decode the picture itself.
void AlignedImage::release_prepared() const {
    if (prepared_.valid()) prepared_.wait();
    prepared_ = {};
}

// Uses the picture prepared ahead, or reads and decodes it on the spot when none was started.
void AlignedImage::draw(QPainter& painter, QPointF top_left, double width, double from, double) const {
    if (natural_.isEmpty()) return;
    QImage image;
    if (prepared_.valid()) {
        // Waits until the task has ended; an exception thrown in the task comes out here.
        image = prepared_.get();
    } else {
        const std::unique_ptr<lexora::ByteReader> reader = content_.held() ? nullptr : content_.open();
        image = decode_read(content_.held(), reader.get(), embedded_size());
    }
    // Leaves before note_picture(): the finishing step finds pictures by their order on the page,
    // so a mark without a drawn picture would shift those after it.
    if (image.isNull()) return;
    double x = top_left.x() + indent_;
    // The shown width is taken off the column's right edge, so the indent does not move a
    // right-aligned picture.
    if (align_ & Qt::AlignRight) x = top_left.x() + width - shown_.width();
    // The image may hold more pixels than the points it covers, so it is scaled smoothly into its
    // rectangle.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF(x, top_left.y() - from), shown_), image);
    note_picture();
}

// ---- AvatarWithHeader ----

AvatarWithHeader::AvatarWithHeader(const QString& name, const QString& header, TextStyle style, EmojiHandler* emoji,
                                   double space_before)
    : name_(name), style_(std::move(style)), header_text_(header), emoji_(emoji), space_before_(space_before) {}

// The header's text stands to the right of the circle with a gap of 6 points. The block is at
// least as tall as the circle, and taller when the header runs over several lines.
double AvatarWithHeader::wrap(const QPaintDevice* device, double width) {
    header_.emplace(header_text_, style_, device, emoji_, width - AVATAR_DIAMETER - 6);
    return std::max(AVATAR_DIAMETER, header_->height());
}

void AvatarWithHeader::draw(QPainter& painter, QPointF top_left, double width, double from, double) const {
    const QPointF origin = top_left - QPointF(0, from);
    const QRectF circle(origin, QSizeF(AVATAR_DIAMETER, AVATAR_DIAMETER));
    painter.setPen(Qt::NoPen);
    painter.setBrush(avatar_color(name_));
    painter.drawEllipse(circle);
    // The initials borrow the header's typeface but take their size from the circle, so they fit
    // it whatever the header's size is.
    QFont font = style_.font;
    font.setBold(true);
    font.setPointSizeF(AVATAR_DIAMETER * 0.38);
    font.setStyleStrategy(QFont::PreferNoShaping);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter, avatar_initials(name_));
    // Centres the header's first line on the circle: a line of 12 points beside a circle of 28
    // would start 8 points down. The maximum below keeps a line taller than the circle from
    // starting above the block.
    const double text_top = origin.y() + (AVATAR_DIAMETER - header_->line_height()) / 2;
    header_->draw(painter, QPointF(origin.x() + AVATAR_DIAMETER + 6, std::max(origin.y(), text_top)),
                  width - AVATAR_DIAMETER - 6);
}

// ---- Texts ----

std::string time_text(const lexora::LocalDateTime& when) { return when.format("%-I:%M:%S %p"); }
std::string day_text(const lexora::LocalDateTime& when) { return when.format("%A, %B %-d, %Y"); }
std::string date_time_text(const lexora::LocalDateTime& when) { return when.format("%b %-d, %Y %-I:%M:%S %p"); }
// An undated message still has a timestamp field, so `dated` has to be asked before the time is
// shown.
std::string message_time_text(const lexora::MessageRecord& message) {
    return message.dated ? time_text(message.timestamp) : "no date";
}
std::string message_date_time_text(const lexora::MessageRecord& message) {
    return message.dated ? date_time_text(message.timestamp) : "no date";
}

// The reaction's text starts with its emoji: "👍 Reacted to a message" gives 👍. Where " Reacted" is
// not found, find() returns npos and substr() keeps the whole text.
QString reaction_emoji(const lexora::MessageRecord& reaction) {
    const std::size_t cut = reaction.text.find(" Reacted");
    return qs(reaction.text.substr(0, cut));
}

std::string attachment_line(const std::string& kind, const std::optional<std::string>& name, const std::string& type,
                            const std::optional<ContentFacts>& facts, const std::optional<std::string>& stated_size,
                            const std::optional<std::string>& error, const std::string& hash_label,
                            const std::optional<std::string>& unreadable) {
    // What is known of the file decides the ending, the strongest first: measured size and hash,
    // then a decoding error, then a failed read, and last that the source has no such file.
    std::string line = kind + ": " + name.value_or("(no name)") + " - " + (type.empty() ? "unknown type" : type) + " - ";
    if (facts) {
        line += grouped(facts->size) + " bytes - " + hash_label + " " + facts->sha256;
    } else if (error) {
        line += "could not be decoded (" + *error + ")";
    } else if (unreadable) {
        line += "could not be read (" + *unreadable + ")";
    } else {
        // The size stated by the source appears in this case alone, as a measured size is better
        // where there is one: "Video: clip.mov - video/quicktime - 2,048 bytes stated - file not
        // in the source".
        line += (stated_size && !stated_size->empty() ? *stated_size + " - " : std::string()) + "file not in the source";
    }
    return line;
}

namespace {

// "2 of the 24 messages the conversation list counts: 1 withdrawn reaction, 1 join row whose
// message row is gone", and the date filter when one was given; "" when nothing is left out and
// no filter was given.
std::string unshown_text(const lexora::UnshownMessages& unshown, const std::optional<lexora::LocalDateTime>& from,
                         const std::optional<lexora::LocalDateTime>& to) {
    std::vector<std::string> reasons;
    auto reason = [&](std::int64_t count, const std::string& one, const std::string& many) {
        // A reason that left out no message is not mentioned.
        if (count > 0) reasons.push_back(grouped(static_cast<std::uint64_t>(count)) + " " + (count == 1 ? one : many));
    };
    reason(unshown.withdrawn_reactions, "withdrawn reaction", "withdrawn reactions");
    reason(unshown.missing_rows, "join row whose message row is gone", "join rows whose message rows are gone");
    // A date filter is named even when it left out nothing, so the reader can tell that one was in
    // force. Its count is then shown as 0.
    if (from || to) {
        std::string filter = "outside the dates chosen (";
        if (from) filter += "from " + date_time_text(*from);
        if (to) filter += std::string(from ? " " : "") + "to " + date_time_text(*to);
        filter += ")";
        // A count below zero is taken as 0; cast to an unsigned type it would print as an enormous
        // number. The sum below uses the same limit, so the total matches the reasons listed.
        reasons.push_back(grouped(static_cast<std::uint64_t>(std::max<std::int64_t>(unshown.outside_dates, 0))) + " " + filter);
    }
    if (reasons.empty()) return {};
    const std::int64_t missing = unshown.withdrawn_reactions + unshown.missing_rows + std::max<std::int64_t>(unshown.outside_dates, 0);
    std::string text = grouped(static_cast<std::uint64_t>(missing)) + " of the " +
                       grouped(static_cast<std::uint64_t>(unshown.listed)) + " messages the conversation list counts: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? ", " : "") + reasons[i];
    return text;
}

}  // namespace

// ---- MessagePDFGenerator ----

MessagePDFGenerator::MessagePDFGenerator(DocumentOptions options) : options_(std::move(options)) {}

MessagePDFGenerator::~MessagePDFGenerator() = default;

QString MessagePDFGenerator::text_family() const {
    register_roboto_font();
    return text_font_family();
}

EmojiHandler& MessagePDFGenerator::emoji_handler() const { return get_emoji_handler(); }

// The text styles of the document are made here, so they share the family with its script
// fallbacks and the link colour and differ in size, colour and weight. check_glyphs() tests
// against a font from here for the same reason.
TextStyle MessagePDFGenerator::style(double size, const QColor& color, bool bold) const {
    TextStyle s;
    use_script_fallback(s.font, text_family());
    s.font.setPointSizeF(size);
    s.font.setBold(bold);
    s.color = color;
    s.link_color = kLink;
    return s;
}

// Adds the blocks of the conversation's cover: the title, then a table of facts about the
// conversation, its source and this document.
void MessagePDFGenerator::add_cover(Story& story, const Transcript& transcript, const TranscriptConversation& conversation) {
    EmojiHandler* emoji = &emoji_handler();
    const QString title = qs(conversation.title);
    // Opens the cover's page, puts the title in the header from here on and makes the
    // conversation's outline entry.
    story.push_back(std::make_unique<TitleBreak>(title));
    story.push_back(std::make_unique<RoundedBubble>("Message transcript", style(10, kSecondary), emoji, RoundedBubble::Look{}));
    story.push_back(std::make_unique<RoundedBubble>(title, style(20, Qt::black, true), emoji,
                                                    RoundedBubble::Look{.space_before = 4}));
    // A subtitle that only repeats the title is left out.
    if (!conversation.subtitle.empty() && conversation.subtitle != conversation.title) {
        story.push_back(std::make_unique<RoundedBubble>(qs(conversation.subtitle), style(11, kSecondary), emoji,
                                                        RoundedBubble::Look{.space_before = 2}));
    }
    story.push_back(std::make_unique<VerticalSpace>(18));

    const TextStyle label = style(9.5, kSecondary, true);
    const TextStyle value = style(10);
    auto fact = [&](const std::string& name, const std::string& text) {
        story.push_back(std::make_unique<FactRow>(qs(name), qs(text), label, value, emoji));
    };
    std::size_t attachments = 0;
    for (const auto& m : conversation.messages) attachments += attachment_count(m);
    std::string participants;
    // One participant to a line; the fact's row can be cut between these lines if a large group
    // does not fit on the page.
    for (const auto& p : conversation.participants) participants += (participants.empty() ? "" : "\n") + p;

    fact("Conversation", conversation.identifier + (conversation.is_group ? " (group)" : ""));
    fact("Participants", participants.empty() ? "(none recorded)" : participants);
    fact("Device", transcript.source.device);
    std::string owner = options_.owner_name.value_or("Not named (--owner names the owner)");
    if (transcript.source.owner_phone) owner += "\n" + lexora::format_phone_display(*transcript.source.owner_phone);
    fact("Device owner", owner);
    // The undated messages come last; the range is that of the dated ones.
    const auto undated_from = std::find_if(conversation.messages.begin(), conversation.messages.end(),
                                           [](const lexora::MessageRecord& m) { return !m.dated; });
    // With ten messages of which the last two are undated, the search stops at index 8: two
    // undated, and the last dated one is at index 7. This holds only while the undated ones come
    // last.
    const auto undated = static_cast<std::size_t>(conversation.messages.end() - undated_from);
    // Null both for an empty conversation and for one without any dated message, so the empty one
    // has to be tested first below. `last` is null in the same cases and can be read wherever
    // `first` is set.
    const lexora::MessageRecord* first = undated_from == conversation.messages.begin() ? nullptr : &conversation.messages.front();
    const lexora::MessageRecord* last = first ? &*(undated_from - 1) : nullptr;
    if (conversation.messages.empty()) {
        fact("Date range", "No messages in the chosen range");
    } else if (!first) {
        fact("Date range", "No message has a date");
    } else {
        fact("Date range", date_time_text(first->timestamp) + "  to  " + date_time_text(last->timestamp));
    }
    fact("Messages", grouped(conversation.messages.size()) + (undated ? " (" + grouped(undated) + " without a date)" : ""));
    const std::string unshown = unshown_text(conversation.unshown, transcript.from, transcript.to);
    if (!unshown.empty()) fact("Not shown", unshown);
    fact("Attachments", grouped(attachments));
    fact("Source", transcript.source.description + "\n" + lexora::os::path_to_utf8(transcript.source.path));
    fact("Source SHA-256", transcript.source.sha256.empty() ? "(nothing to hash)"
                                                            : transcript.source.sha256 + "\nof the " + transcript.source.hashed);
    // A zone's label can depend on the date, as with summer time, so it is asked for the first
    // message's time. With no dated message, the time of generation serves.
    const lexora::LocalDateTime reference = first ? first->timestamp : generated_;
    std::string zone = "All times are shown in " + zone_label(options_.zone, reference) + ".";
    if (first) {
        const std::string note = zone_changes_note(options_.zone, first->timestamp, last->timestamp);
        if (!note.empty()) zone += "\n" + note;
    }
    fact("Time zone", zone);
    fact("Generated", date_time_text(generated_) + " by casebind-documents (lexora " +
                          std::string(lexora::VERSION) + "), " + style_name() + " style");
    // The index comes from the address, so `conversation` has to be the element inside
    // transcript.conversations and not a copy of it.
    const std::size_t index = static_cast<std::size_t>(&conversation - transcript.conversations.data());
    // check_glyphs() filled missing_ with one entry per conversation, in the same order. A list
    // with entries gets this far only when missing glyphs are allowed, as generate() is refused
    // otherwise.
    if (index < missing_.size() && !missing_[index].empty()) {
        fact("Missing glyphs",
             missing_glyphs_text(missing_[index], missing_[index].size()) + "; each is shown as an empty box.");
    }
}

void MessagePDFGenerator::add_heading(Story& story, const QString& text) {
    story.push_back(std::make_unique<RightAlignedHeader>(text, style(11, QColor("#1B5E20"), true),
                                                         &emoji_handler(), Qt::AlignLeft, 0, 14));
}

// Sets a message as its header line, what it replies to, its text, what happened to it later, its
// attachments and the reactions to it. Blocks may come and go by message, but this order holds.
void MessagePDFGenerator::add_message(Story& story, const TranscriptConversation&, const lexora::MessageRecord& message,
                                      const std::vector<const lexora::MessageRecord*>& reactions) {
    EmojiHandler* emoji = &emoji_handler();
    std::string header = message_time_text(message) + "   " + message.sender_name;
    // A received message shows the sender's number as well, unless the name already is that
    // number.
    if (!message.is_sent && message.sender_phone && !message.sender_phone->empty() &&
        *message.sender_phone != message.sender_name)
        header += " (" + lexora::format_phone_display(*message.sender_phone) + ")";
    if (message.service) header += "   " + *message.service;
    story.push_back(std::make_unique<RightAlignedHeader>(qs(header), style(9, kSecondary, true), emoji, Qt::AlignLeft, 0, 7));
    add_reply_mark(story, message, Qt::AlignLeft, 14);
    // A message without text, such as a picture alone, gets no bubble, and its marks or
    // attachments follow the header directly.
    if (!message.text.empty()) {
        auto text = std::make_unique<RoundedBubble>(qs(message.text), style(10.5), emoji,
                                                    RoundedBubble::Look{.indent = 14, .space_before = 1});
        // A long text may be cut over several pages; this line repeats who is speaking at the top
        // of each further one.
        text->set_continuation(std::make_unique<RightAlignedHeader>(qs(header + " (continued)"), style(9, kSecondary, true),
                                                                    emoji, Qt::AlignLeft));
        story.push_back(std::move(text));
    }
    add_later_marks(story, message, Qt::AlignLeft, 14);
    add_attachments(story, message, Qt::AlignLeft, 14);
    add_reactions(story, reactions, Qt::AlignLeft, 14);
}

void MessagePDFGenerator::add_attachments(Story& story, const lexora::MessageRecord& message, Qt::Alignment align,
                                          double indent) {
    EmojiHandler* emoji = &emoji_handler();
    const TextStyle detail = style(8, kSecondary);
    auto line = [&](const std::string& text) { story.push_back(note_line(qs(text), detail, emoji, align, indent)); };
    if (message.link_preview) {
        story.push_back(std::make_unique<LinkPreviewCard>(*message.link_preview, style(10, Qt::black, true),
                                                          style(8.5, kSecondary), emoji, align, indent));
    }
    if (message.images) {
        for (const lexora::ImageAttachment& image : *message.images) {
            // The names are bound to the kept facts, not to copies. The entry stays where it is
            // while later attachments are added, since an unordered_map does not move its
            // elements.
            const auto& [facts, info, unreadable] = picture_facts(image);
            // picture_facts() sets the picture's info only after the file's size and hash, so
            // `facts` can be read without a test here.
            if (info) {
                story.push_back(std::make_unique<AlignedImage>(AttachmentContent(image, attachment_files_), *info,
                                                               facts->size, align, indent, 260, 0.7));
            }
            std::string text = attachment_line("Picture", image.filename, image.type, facts, std::nullopt, image.error,
                                               info ? "reduced copy; SHA-256 of the original" : "SHA-256",
                                               unreadable);
            // The file was read and hashed but not drawn. Its size tells the two reasons apart:
            // over PICTURE_FILE_LIMIT it was not taken in whole, otherwise its format was not
            // recognised.
            if (!info && facts) {
                text += facts->size > PICTURE_FILE_LIMIT ? " (too large to draw)" : " (this picture's format cannot be shown)";
            }
            line(text);
        }
    }
    auto files = [&](const std::optional<std::vector<lexora::FileAttachment>>& list, const std::string& kind) {
        if (!list) return;
        for (const lexora::FileAttachment& file : *list) {
            std::optional<std::string> stated = file.size_text;
            // The source's own wording of the size wins over the number, which is used when there
            // is no wording.
            if (!stated && file.size) stated = grouped(static_cast<std::uint64_t>(*file.size)) + " bytes stated";
            const AttachmentFacts& facts = file_facts(file);
            line(attachment_line(kind, file.filename, file.content_type, facts.content, stated, file.error, "SHA-256",
                                 facts.unreadable));
        }
    };
    files(message.videos, "Video");
    files(message.audios, "Audio");
    files(message.files, "Attachment");
}

void MessagePDFGenerator::add_reactions(Story& story, const std::vector<const lexora::MessageRecord*>& reactions,
                                        Qt::Alignment align, double indent) {
    // Gives, for example, "👍  Ann Lee liked, Mar 5, 2024 3:07:09 PM". The date is shown in full
    // because a reaction can come days after its message.
    for (const lexora::MessageRecord* reaction : reactions) {
        const QString text = reaction_emoji(*reaction) + "  " + qs(reaction->sender_name) + " " +
                             qs(reaction_words(*reaction)) + ", " + qs(message_date_time_text(*reaction));
        story.push_back(note_line(text, style(8.5, kSecondary), &emoji_handler(), align, indent, 1.0));
    }
}

void MessagePDFGenerator::add_reply_mark(Story& story, const lexora::MessageRecord& message, Qt::Alignment align,
                                         double indent) {
    if (!message.reply_to_guid) return;
    // The map holds this conversation's messages other than reactions. A guid not in it becomes a
    // null pointer, for which reply_text() has its own sentence.
    const auto answered = by_guid_.find(*message.reply_to_guid);
    const std::string text = reply_text(answered == by_guid_.end() ? nullptr : answered->second);
    // The mark introduces the answer, so the last argument keeps it on the same page as the block
    // after it.
    story.push_back(note_line(qs(text), style(8, kSecondary), &emoji_handler(), align, indent, 0.85, true));
}

// Adds a small line for what happened to the message after it was sent. Unsending, editing and
// deleting are tested apart from each other, so one message can carry all three marks.
void MessagePDFGenerator::add_later_marks(Story& story, const lexora::MessageRecord& message, Qt::Alignment align,
                                          double indent) {
    EmojiHandler* emoji = &emoji_handler();
    auto mark = [&](const std::string& text, double size) {
        story.push_back(note_line(qs(text), style(size, kSecondary), emoji, align, indent));
    };
    if (lexora::is_wholly_unsent(message)) {
        mark("Unsent at " + mark_time_text(message, *message.unsent_at), 8.5);
    } else if (message.unsent_parts && !message.unsent_parts->empty()) {
        // With two parts unsent this reads "Unsent at 3:07:09 PM (2 parts of the message)", or "2
        // parts of the message unsent" when the time is not known.
        const std::string parts = counted(message.unsent_parts->size(), "part", "parts") + " of the message";
        mark(message.unsent_at ? "Unsent at " + mark_time_text(message, *message.unsent_at) + " (" + parts + ")"
                               : parts + " unsent",
             8.5);
    }
    // With the edits themselves at hand the versions are listed in smaller type, one to a line
    // with its time; with only the time of the last edit, that time is all there is to show.
    if (message.edits && !message.edits->empty()) {
        mark("Edited " + counted(message.edits->size(), "time", "times"), 8.5);
        std::string versions;
        for (const lexora::MessageEdit& edit : *message.edits) {
            versions += (versions.empty() ? "" : "\n") + mark_time_text(message, edit.timestamp) + ": " +
                        edit.text.value_or("(no readable text)");
        }
        mark(versions, 7.5);
    } else if (message.edited_at) {
        mark("Edited at " + mark_time_text(message, *message.edited_at), 8.5);
    }
    if (message.deleted_at) {
        mark("Deleted at " + mark_time_text(message, *message.deleted_at) +
                 " (recently deleted, still recoverable on the phone)",
             8.5);
    }
}

void MessagePDFGenerator::add_event(Story& story, const lexora::MessageRecord& message,
                                    const std::vector<const lexora::MessageRecord*>& reactions) {
    // Something that happened to the group rather than something said: no sender's bubble.
    const std::string text = event_text(*message.event) + ", " + message_time_text(message);
    story.push_back(std::make_unique<RoundedBubble>(
        qs(text), style(8.5, kSecondary), &emoji_handler(),
        RoundedBubble::Look{.align = Qt::AlignHCenter, .max_width_ratio = 0.8, .space_before = 9,
                            .text_align = Qt::AlignHCenter}));
    add_reactions(story, reactions, Qt::AlignHCenter, 0);
}

template <typename Attachment, typename Learn>
const MessagePDFGenerator::AttachmentFacts& MessagePDFGenerator::facts_of(const Attachment& attachment, Learn learn) {
    // The record's address is the key, so a file is read once however often its message is set:
    // the second pass gets the same facts, and a failure is logged once.
    const auto [found, added] = attachment_facts_.try_emplace(&attachment);
    AttachmentFacts& facts = found->second;
    if (!added) return facts;
    try {
        // Without a reader the facts stay empty, which attachment_line() words as a file not in
        // the source, or as a decoding error if the record holds one. The empty entry is kept too,
        // so the source is not asked again.
        if (const std::unique_ptr<lexora::ByteReader> reader = AttachmentContent(attachment, attachment_files_).open())
            learn(*reader, facts);
    } catch (const std::exception& e) {
        // The page says what happened to this one file; the rest of the transcript stands.
        facts = AttachmentFacts{};
        // Set after the reset, so a read that failed halfway leaves no partial size or hash beside
        // its reason.
        facts.unreadable = e.what();
        lexora::get_logger().warning("Attachment " + attachment.filename.value_or("(no name)") +
                                     " could not be read: " + e.what());
    }
    return facts;
}

const MessagePDFGenerator::AttachmentFacts& MessagePDFGenerator::picture_facts(const lexora::ImageAttachment& image) {
    // Read here for the hash and the size the page needs; decoded again for its page.
    return facts_of(image, [](lexora::ByteReader& reader, AttachmentFacts& facts) {
        // Made before the read, which fills in size and hash through the pointer. They are kept
        // even when no bytes come back, and that is how the page can still state them for a
        // picture too large to draw.
        facts.content.emplace();
        if (const std::optional<lexora::Bytes> bytes = read_whole(reader, PICTURE_FILE_LIMIT, &*facts.content))
            facts.picture = picture_info(*bytes);
    });
}

const MessagePDFGenerator::AttachmentFacts& MessagePDFGenerator::file_facts(const lexora::FileAttachment& file) {
    // Hashed as it is read, never held whole.
    return facts_of(file, [](lexora::ByteReader& reader, AttachmentFacts& facts) { facts.content = content_facts(reader); });
}

// Prepares the lookups that add_entry() and add_reply_mark() read, so it has to run before a
// conversation's messages are set. The two lists have one place per message, by index.
void MessagePDFGenerator::begin_conversation(const TranscriptConversation& conversation) {
    // Reactions go under the message they react to when it is in the transcript; otherwise they
    // stay where they were made, as messages of their own.
    by_guid_.clear();
    for (const auto& m : conversation.messages) {
        // Reactions are left out, so a reaction cannot be filed under another reaction. If a guid
        // occurs twice, emplace() keeps the first message.
        if (m.guid && !m.is_tapback.value_or(false)) by_guid_.emplace(*m.guid, &m);
    }
    reactions_.assign(conversation.messages.size(), {});
    attached_.assign(conversation.messages.size(), false);
    // A loop of its own after the map is full, as a reaction may stand before the message it
    // refers to.
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
        const auto& m = conversation.messages[i];
        if (!m.is_tapback.value_or(false) || !m.reaction_target_guid) continue;
        if (auto it = by_guid_.find(*m.reaction_target_guid); it != by_guid_.end()) {
            // The distance from the first message is the target's index: a pointer to the fourth
            // message gives 3.
            reactions_[static_cast<std::size_t>(it->second - conversation.messages.data())].push_back(&m);
            attached_[i] = true;
        }
    }
}

void MessagePDFGenerator::add_conversation_start(Story& story, const TranscriptConversation& conversation) {
    // The conversation's outline entry is its cover's.
    story.push_back(std::make_unique<TitleBreak>(qs(conversation.title), false));
    if (conversation.messages.empty()) {
        story.push_back(std::make_unique<RoundedBubble>("No messages in the chosen range.", style(10.5, kSecondary),
                                                        &emoji_handler(), RoundedBubble::Look{}));
    }
}

void MessagePDFGenerator::add_entry(Story& story, const TranscriptConversation& conversation, std::size_t index,
                                    std::optional<std::string>& day) {
    // This reaction is shown under its message already. The call then adds no block, and the
    // caller has to allow for that.
    if (attached_[index]) return;
    const auto& m = conversation.messages[index];
    // The undated ones come last, under a heading of their own.
    const std::string this_day = m.dated ? m.timestamp.date_text() : std::string();
    // At a conversation's start `day` holds no value, which differs from the empty text used for
    // undated messages. So the first entry gets a heading even when it has no date.
    if (day != this_day) {
        const QString heading = m.dated ? qs(day_text(m.timestamp)) : QString("Messages without a date");
        // The anchor goes before the heading, and both are kept with the block after them, so the
        // outline entry leads to the page where that day's messages begin.
        story.push_back(std::make_unique<OutlineAnchor>(OutlineEntry{heading, 1}));
        add_heading(story, heading);
        day = this_day;
    }
    if (m.event) {
        add_event(story, m, reactions_[index]);
    } else {
        add_message(story, conversation, m, reactions_[index]);
    }
}

// Each conversation's cover and then its messages, one message's blocks at a time.
class MessagePDFGenerator::TranscriptStory : public StorySource {
public:
    TranscriptStory(MessagePDFGenerator& generator, const Transcript& transcript)
        : generator_(generator), transcript_(transcript) {}

    // message_ and day_ need no reset here: next() sets them when it begins a conversation, which
    // it does first after a rewind.
    void rewind() override {
        conversation_ = 0;
        begun_ = false;
        nothing_given_ = false;
    }

    bool next(Story& blocks) override {
        const std::vector<TranscriptConversation>& conversations = transcript_.conversations;
        // Without a conversation the document still gets one page saying so; the flag ends the
        // story on the next call.
        if (conversations.empty()) {
            if (nothing_given_) return false;
            nothing_given_ = true;
            blocks.push_back(std::make_unique<TitleBreak>("Message transcript"));
            blocks.push_back(std::make_unique<RoundedBubble>("The source holds no conversation to show.",
                                                             generator_.style(11, kSecondary),
                                                             &generator_.emoji_handler(), RoundedBubble::Look{}));
            return true;
        }
        // The caller may hand in a list that already has blocks, so what is new is told by
        // comparing with this size.
        const std::size_t had = blocks.size();
        while (conversation_ < conversations.size()) {
            const TranscriptConversation& conversation = conversations[conversation_];
            if (!begun_) {
                begun_ = true;
                message_ = 0;
                day_.reset();
                // The lookups are built again on each pass, before any block of the conversation
                // is made, and come out the same because the transcript does not change.
                generator_.begin_conversation(conversation);
                generator_.add_cover(blocks, transcript_, conversation);
                generator_.add_conversation_start(blocks, conversation);
                return true;
            }
            // Goes on past reactions filed under their messages, which add nothing. Returning at
            // once would hand the caller a step without blocks.
            while (message_ < conversation.messages.size()) {
                generator_.add_entry(blocks, conversation, message_++, day_);
                if (blocks.size() > had) return true;
            }
            // Reached when the messages are used up, including at once for a conversation that has
            // none; the loop then goes on to the next cover.
            ++conversation_;
            begun_ = false;
        }
        return false;
    }

private:
    MessagePDFGenerator& generator_;
    const Transcript& transcript_;
    std::size_t conversation_ = 0;
    bool begun_ = false;  // the cover of conversation_ was given
    std::size_t message_ = 0;
    std::optional<std::string> day_;
    bool nothing_given_ = false;
};

// Lists each character that the font cannot draw once, in order of first appearance. A text not
// checked here neither stops the document nor shows up in the cover's row of missing glyphs.
std::vector<char32_t> conversation_missing_glyphs(const TranscriptConversation& conversation, const QFont& font,
                                                  EmojiHandler& emoji) {
    std::vector<char32_t> missing;
    auto check = [&](const std::string& text) {
        if (text.empty()) return;
        for (const TextSegment& segment : emoji.segment(qs(text))) {
            // An emoji that becomes a picture needs no glyph.
            if (segment.is_emoji && !emoji.image(segment.text).isNull()) continue;
            for (char32_t c : missing_glyphs(font, segment.text)) {
                if (std::find(missing.begin(), missing.end(), c) == missing.end()) missing.push_back(c);
            }
        }
    };
    check(conversation.title);
    check(conversation.subtitle);
    for (const std::string& p : conversation.participants) check(p);
    for (const lexora::MessageRecord& m : conversation.messages) {
        check(m.sender_name);
        check(m.text);
        if (m.edits) {
            for (const auto& edit : *m.edits) check(edit.text.value_or(""));
        }
        if (m.event) check(event_text(*m.event));
        if (m.images) {
            for (const auto& image : *m.images) check(image.filename.value_or(""));
        }
        // Three optional lists of the same type are visited through pointers: the first star leads
        // to the optional, the second to its files.
        for (const auto* list : {&m.videos, &m.audios, &m.files}) {
            if (!*list) continue;
            for (const auto& file : **list) check(file.filename.value_or(""));
        }
        if (m.link_preview) {
            check(m.link_preview->title.value_or(""));
            check(m.link_preview->summary.value_or(""));
            check(m.link_preview->site_name.value_or(""));
        }
    }
    return missing;
}

// The count covers all characters, while `listed` limits those spelled out: of seven with a limit
// of five, five are named and ", ..." follows.
std::string missing_glyphs_text(const std::vector<char32_t>& missing, std::size_t listed) {
    std::string text = std::to_string(missing.size()) + (missing.size() == 1 ? " character" : " characters") +
                       " that no embedded font can draw: ";
    for (std::size_t i = 0; i < missing.size() && i < listed; ++i) text += (i ? ", " : "") + code_point_text(missing[i]);
    if (listed < missing.size()) text += ", ...";
    return text;
}

std::string event_text(const lexora::MessageEvent& event) {
    // The person concerned is given by name, else by phone number, else as "someone", so the
    // sentence has no gap.
    std::string target = event.target_name.value_or("");
    if (target.empty() && event.target_phone) target = lexora::format_phone_display(*event.target_phone);
    if (target.empty()) target = "someone";
    const std::string& actor = event.actor_name;
    if (event.kind == "member_added") return actor + " added " + target;
    if (event.kind == "member_removed") return actor + " removed " + target;
    if (event.kind == "member_left") return actor + " left the conversation";
    if (event.kind == "photo_changed") return actor + " changed the group photo";
    if (event.kind == "renamed") {
        // A renaming without a new name means that the name was taken away.
        if (!event.new_name || event.new_name->empty()) return actor + " removed the conversation's name";
        return actor + " renamed the conversation to \"" + *event.new_name + "\"";
    }
    // A kind not known here still gives a sentence, so the event is not lost from the transcript.
    return actor + " changed the conversation";
}

std::string reply_text(const lexora::MessageRecord* answered) {
    if (!answered) return "Reply to a message not in this transcript";
    // A message without text is described in brackets, so that the colon is not left with nothing
    // after it.
    std::string words = answered->text.empty() ? std::string(lexora::is_wholly_unsent(*answered) ? "(unsent)" : "(no text)")
                                               : opening_words(qs(answered->text), 40).toStdString();
    return "Reply to " + answered->sender_name + ": " + words;
}

QString opening_words(const QString& text, int limit) {
    // Line breaks and runs of spaces become single spaces, as the words go on one line.
    const QString flat = text.simplified();
    // Counts characters as a reader sees them, so an emoji made of several code points or a letter
    // with its accent is not cut apart.
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, flat);
    qsizetype cut = 0;
    for (int count = 0; count < limit; ++count) {
        const qsizetype next = characters.toNextBoundary();
        if (next < 0) break;
        cut = next;
    }
    // Text that fits within the limit is returned whole, without the dots.
    if (cut >= flat.size()) return flat;
    // Between words when a word ends in the second half, else between characters.
    const qsizetype space = flat.lastIndexOf(' ', cut);
    // With a limit of 10, "Meeting tomorrow" has its space at 7, past the half, and gives
    // "Meeting...". "Hello wonderful world" has it at 5, not past the half, and gives "Hello
    // wond...". Without a space the index is -1 and the cut stays.
    if (space > cut / 2) cut = space;
    return flat.left(cut).trimmed() + "...";
}

std::string reaction_words(const lexora::MessageRecord& reaction) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"\u2764", "loved"},          {"\U0001F44D", "liked"},      {"\U0001F44E", "disliked"},
        {"\U0001F602", "laughed at"}, {"\u203C", "emphasized"}, {"\u2753", "questioned"},
    };
    QString emoji = reaction_emoji(reaction);
    // The selector that asks for a colour emoji may or may not be there. With it removed, both
    // forms of the heart match the table, which lists its symbols without it.
    emoji.remove(QChar(0xFE0F));
    for (const auto& [symbol, words] : kWords) {
        if (emoji == QString::fromUtf8(symbol)) return words;
    }
    // An emoji outside the table, such as a thumb with a skin tone, is named as it is.
    return "reacted with " + emoji.toStdString();
}

// Collects the missing glyphs of all conversations, for their covers and for the refusal below,
// which names the first five of the whole transcript.
void MessagePDFGenerator::check_glyphs(const Transcript& transcript) {
    missing_.clear();
    const QFont font = style(10.5).font;
    std::vector<char32_t> all;
    for (const TranscriptConversation& conversation : transcript.conversations) {
        missing_.push_back(conversation_missing_glyphs(conversation, font, emoji_handler()));
        for (char32_t c : missing_.back()) {
            if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
        }
    }
    if (!all.empty() && !options_.allow_missing_glyphs) {
        throw lexora::InvalidValueError("The transcript holds " + missing_glyphs_text(all, 5) +
                                        " (install the Debian packages " + SCRIPT_FONTS_PACKAGES +
                                        ", or give --allow-missing-glyphs to show them as empty boxes)");
    }
}

int MessagePDFGenerator::generate(const Transcript& transcript, DocumentOutput& output) {
    // Comes first, so a refusal is thrown before any page is written.
    check_glyphs(transcript);
    attachment_files_ = transcript.attachments.get();
    // Read once and kept, so that both passes print the same time; texts of different length could
    // set the pages differently.
    generated_ = lexora::LocalDateTime::now();
    // The keys are addresses, and a new transcript may have records where an earlier one had its
    // own.
    attachment_facts_.clear();
    TranscriptStory story(*this, transcript);
    if (options_.progress) options_.progress("Setting the pages");

    PageSetup setup;
    setup.document_title = transcript.conversations.size() == 1 ? qs(transcript.conversations.front().title)
                                                                : QString("Message transcript");
    setup.header_family = text_family();
    setup.bates = options_.bates;
    setup.paper = options_.paper;
    setup.case_text = qs(options_.case_text);
    setup.document_subject = document_subject(transcript);
    int last_reported = -1;
    const int pages = write_story_pdf(output.device(), story, setup, [&](int done, int count) {
        const int percent = done * 100 / count;
        // Reports a page when a new tenth is reached, and the last page. With 40 pages these are
        // pages 4, 8, 12 and so on up to 40. The first value of -1 divides to 0, so pages below
        // ten percent are not reported.
        if (options_.progress && (percent / 10 != last_reported / 10 || done == count)) {
            last_reported = percent;
            options_.progress("Writing page " + std::to_string(done) + " of " + std::to_string(count));
        }
    });
    // These point into the transcript, which the caller may let go of once this returns.
    by_guid_.clear();
    reactions_.clear();
    attached_.clear();
    attachment_facts_.clear();
    // Reached only when the pages were written; an exception from the writing leaves before it.
    output.finish();
    return pages;
}

int MessagePDFGenerator::generate(const Transcript& transcript, const std::filesystem::path& output) {
    DocumentOutput document(output, transcript.source.path, false);
    return generate(transcript, document);
}

}  // namespace casebind::documents
