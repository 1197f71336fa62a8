/*
 * Turns messages into chat bubbles with tails by giving the base PDF generator its fonts, colours,
 * emoji handler and block order. add_message() first derives the bubble kind, which decides side
 * and colours, then appends blocks to the Story in reading order: header, reply mark, bubble,
 * later marks, attachments, reactions. The blocks are handed a pointer to one process-wide emoji
 * handler. A QGuiApplication must exist before fonts are looked up.
 */
#include "documents/ios_pdf_style.h"

#include <QFontDatabase>
#include <QPainterPath>

#include "documents/fonts.h"

namespace casebind::documents {

namespace {

// Tries Apple's font first and registers Noto only when that is absent, so a platform with Apple's
// font logs no warning about Noto. With neither font the family is empty.
QString apple_or_noto_family() {
    if (QFontDatabase::families().contains("Apple Color Emoji")) return "Apple Color Emoji";
    return register_emoji_font() ? emoji_font_family() : QString();
}

}  // namespace

QColor ios_color(std::string_view hex) {
    return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())));
}

AppleEmojiHandler::AppleEmojiHandler() : EmojiHandler(apple_or_noto_family()) {}

AppleEmojiHandler& get_apple_emoji_handler() {
    // Built on the first call, which fixes the emoji family for the rest of the process; fonts
    // registered later do not change the choice.
    static AppleEmojiHandler handler;
    return handler;
}

// The lambda replaces the caller's text and link colours before the base class receives the style.
// It reads the parameter `kind` because kind_ is set only after the base is built. Links in sent
// bubbles take the text colour: the link blue would vanish on the iMessage background.
iOSBubble::iOSBubble(const QString& text, TextStyle style, EmojiHandler* emoji, Kind kind, double indent)
    : RoundedBubble(text, [&] {
          style.color = text_color(kind);
          style.link_color = kind == Kind::Received ? ios_color(IOS_IMESSAGE_BLUE) : text_color(kind);
          return style;
      }(),
                    emoji,
                    Look{.background = background(kind),
                         .radius = 12,
                         .padding_x = 10,
                         .padding_y = 6,
                         .align = kind == Kind::Received ? Qt::AlignLeft : Qt::AlignRight,
                         .max_width_ratio = 0.72,
                         .indent = indent,
                         .space_before = 2}),
      kind_(kind) {}

QColor iOSBubble::background(Kind kind) {
    switch (kind) {
        case Kind::SentIMessage:
            return ios_color(IOS_IMESSAGE_BLUE);
        case Kind::SentSms:
            return ios_color(IOS_SMS_GREEN);
        case Kind::Received:
            break;
    }
    return ios_color(IOS_RECEIVED_GRAY);
}

QColor iOSBubble::text_color(Kind kind) {
    return ios_color(kind == Kind::Received ? IOS_RECEIVED_TEXT : IOS_SENT_TEXT);
}

// Tail and box overlap and share one brush without a pen, so no seam shows between them. For a
// received box with left edge 0 and bottom 100, the tail leaves the box at (8, 90), ends at (-4,
// 100) and returns to (14, 96). The tip thus lies 4 points outside the box.
void iOSBubble::paint_background(QPainter& painter, const QRectF& box) const {
    painter.setPen(Qt::NoPen);
    painter.setBrush(background(kind_));
    painter.drawRoundedRect(box, look().radius, look().radius);
    // The tail: a small curved point at the bubble's lower outer corner.
    QPainterPath tail;
    const double bottom = box.bottom();
    if (kind_ == Kind::Received) {
        const double x = box.left();
        tail.moveTo(x + 8, bottom - 10);
        tail.quadTo(x + 4, bottom - 1, x - 4, bottom);
        tail.quadTo(x + 6, bottom + 0.5, x + 14, bottom - 4);
    } else {
        const double x = box.right();
        tail.moveTo(x - 8, bottom - 10);
        tail.quadTo(x - 4, bottom - 1, x + 4, bottom);
        tail.quadTo(x - 6, bottom + 0.5, x - 14, bottom - 4);
    }
    tail.closeSubpath();
    painter.drawPath(tail);
}

// Direction is tested before service, so a received SMS is still Received. The names are compared
// exactly, and a sent message with any other service becomes SentIMessage.
iOSBubble::Kind bubble_kind(const lexora::MessageRecord& message) {
    if (!message.is_sent) return iOSBubble::Kind::Received;
    if (!message.service || *message.service == "SMS" || *message.service == "MMS" || *message.service == "RCS")
        return iOSBubble::Kind::SentSms;
    return iOSBubble::Kind::SentIMessage;
}

iOSMessagePDFGenerator::iOSMessagePDFGenerator(DocumentOptions options) : MessagePDFGenerator(std::move(options)) {}

QString iOSMessagePDFGenerator::text_family() const {
    // Must run before IOS_FONT_NAME is read, as registration sets that name. Its result can be
    // ignored: the name holds a fallback on failure.
    register_ios_font();
    return QString::fromStdString(IOS_FONT_NAME);
}

EmojiHandler& iOSMessagePDFGenerator::emoji_handler() const { return get_apple_emoji_handler(); }

void iOSMessagePDFGenerator::add_heading(Story& story, const QString& text) {
    story.push_back(std::make_unique<RightAlignedHeader>(text,
                                                         style(8.5, ios_color(IOS_TIMESTAMP_GRAY), true), &emoji_handler(),
                                                         Qt::AlignHCenter, 0, 16));
}

void iOSMessagePDFGenerator::add_message(Story& story, const TranscriptConversation& conversation,
                                         const lexora::MessageRecord& message,
                                         const std::vector<const lexora::MessageRecord*>& reactions) {
    EmojiHandler* emoji = &emoji_handler();
    const iOSBubble::Kind kind = bubble_kind(message);
    const bool received = kind == iOSBubble::Kind::Received;
    const Qt::Alignment align = received ? Qt::AlignLeft : Qt::AlignRight;
    const QColor gray = ios_color(IOS_TIMESTAMP_GRAY);
    const QString time = QString::fromStdString(message_time_text(message));
    double indent = 0;
    if (received && conversation.is_group) {
        // Moves the bubble, marks, attachments and reactions clear of the avatar's column;
        // elsewhere the indent stays 0.
        indent = AvatarWithHeader::AVATAR_DIAMETER + 6;
        story.push_back(std::make_unique<AvatarWithHeader>(QString::fromStdString(message.sender_name),
                                                           QString::fromStdString(message.sender_name) + "   " + time,
                                                           style(8.5, gray), emoji));
    } else {
        QString header = time;
        if (received) header = QString::fromStdString(message.sender_name) + "   " + time;
        story.push_back(std::make_unique<RightAlignedHeader>(header, style(8.5, gray), emoji, align, 0, 8));
    }
    add_reply_mark(story, message, align, indent);
    if (!message.text.empty()) {
        auto bubble = std::make_unique<iOSBubble>(QString::fromStdString(message.text), style(10.5), emoji, kind, indent);
        // Heads each further page of a bubble that is cut, for example "Name   10:32 (continued)",
        // or just the time and "(continued)" for a sent message.
        const QString continued = (received ? QString::fromStdString(message.sender_name) + "   " : QString()) + time;
        bubble->set_continuation(std::make_unique<RightAlignedHeader>(continued + " (continued)", style(8.5, gray), emoji,
                                                                      align, indent));
        story.push_back(std::move(bubble));
    }
    add_later_marks(story, message, align, indent);
    add_attachments(story, message, align, indent);
    add_reactions(story, reactions, align, indent);
}

}  // namespace casebind::documents
