#pragma once
// The iOS style of transcripts: messages as bubbles, the owner's on the right (blue for
// iMessage, green for SMS), the others' on the left in grey, with day separators, and in groups
// each sender's name beside a round avatar with initials.

#include <string_view>

#include "documents/pdf_generator.h"

namespace casebind::documents {

// Darker than the phone's own blue and green, so that white text on them keeps a contrast of 4.5:1.
inline constexpr std::string_view IOS_IMESSAGE_BLUE = "#0A70DA";
inline constexpr std::string_view IOS_SMS_GREEN = "#1F7A36";
inline constexpr std::string_view IOS_RECEIVED_GRAY = "#E9E9EB";
inline constexpr std::string_view IOS_SENT_TEXT = "#FFFFFF";
inline constexpr std::string_view IOS_RECEIVED_TEXT = "#000000";
inline constexpr std::string_view IOS_TIMESTAMP_GRAY = "#8E8E93";

QColor ios_color(std::string_view hex);

// The emoji handler of the iOS style: the platform's Apple Color Emoji where it exists, else
// Noto Color Emoji.
class AppleEmojiHandler : public EmojiHandler {
public:
    AppleEmojiHandler();
};
AppleEmojiHandler& get_apple_emoji_handler();

// A message bubble with its tail at the lower outer corner.
class iOSBubble : public RoundedBubble {
public:
    enum class Kind { SentIMessage, SentSms, Received };
    iOSBubble(const QString& text, TextStyle style, EmojiHandler* emoji, Kind kind, double indent = 0);
    static QColor background(Kind kind);
    static QColor text_color(Kind kind);

protected:
    void paint_background(QPainter& painter, const QRectF& box) const override;

private:
    Kind kind_;
};

// The bubble kind of a message: sent by iMessage, sent by SMS (and every sent message of an
// Android export), or received.
iOSBubble::Kind bubble_kind(const lexora::MessageRecord& message);

class iOSMessagePDFGenerator : public MessagePDFGenerator {
public:
    explicit iOSMessagePDFGenerator(DocumentOptions options = {});
    std::string style_name() const override { return "ios"; }

protected:
    QString text_family() const override;
    EmojiHandler& emoji_handler() const override;
    void add_heading(Story& story, const QString& text) override;
    void add_message(Story& story, const TranscriptConversation& conversation, const lexora::MessageRecord& message,
                     const std::vector<const lexora::MessageRecord*>& reactions) override;
};

}  // namespace casebind::documents
