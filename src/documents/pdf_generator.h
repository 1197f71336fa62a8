#pragma once
// The message PDF generator and the blocks its pages are made of. MessagePDFGenerator writes the
// classic transcript (a cover page per conversation, then each message with its time, sender,
// text, reactions, link preview, pictures and other attachments); the iOS style
// (ios_pdf_style.h) draws the same facts as bubbles.

#include <QColor>
#include <QImage>
#include <QString>
#include <QTimeZone>
#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "documents/attachment_bytes.h"
#include "documents/document_output.h"
#include "documents/emoji.h"
#include "documents/page_layout.h"
#include "documents/picture.h"
#include "documents/text_layout.h"
#include "documents/transcript.h"

namespace casebind::documents {

// The colours of the initials avatars of group members, chosen by name.
inline constexpr std::array<std::string_view, 8> AVATAR_COLORS{"#E57373", "#F06292", "#BA68C8", "#7986CB",
                                                                "#4FC3F7", "#4DB6AC", "#FFB74D", "#A1887F"};
QColor avatar_color(const QString& name);
// "AL" for Ann Lee, "5" for a number, "?" for nothing.
QString avatar_initials(const QString& name);

// A text in a rounded box (or on no box at all, with a transparent background), aligned in the
// column and no wider than a share of it; cut between pages between its lines.
class RoundedBubble : public Flowable {
public:
    struct Look {
        QColor background = Qt::transparent;
        double radius = 0;
        double padding_x = 0;
        double padding_y = 0;
        Qt::Alignment align = Qt::AlignLeft;
        double max_width_ratio = 1.0;  // of the column, after the indent
        double indent = 0;
        double space_before = 0;
        bool keep_with_next = false;
        Qt::Alignment text_align = Qt::AlignLeft;
    };

    RoundedBubble(const QString& text, TextStyle style, EmojiHandler* emoji, Look look);
    double wrap(const QPaintDevice* device, double width) override;
    std::vector<double> cut_points() const override;
    void draw(QPainter& painter, QPointF top_left, double width, double from, double to) const override;
    double space_before() const override { return look_.space_before; }
    bool keep_with_next() const override { return look_.keep_with_next; }
    Flowable* continuation() const override { return continuation_.get(); }
    // The line that opens each further page the text continues onto.
    void set_continuation(std::unique_ptr<Flowable> line) { continuation_ = std::move(line); }

protected:
    // The box behind the text, in the block's own coordinates.
    virtual void paint_background(QPainter& painter, const QRectF& box) const;
    const Look& look() const { return look_; }

private:
    QString text_;
    TextStyle style_;
    EmojiHandler* emoji_;
    Look look_;
    std::optional<TextBlock> block_;
    QRectF box_;
    std::unique_ptr<Flowable> continuation_;
};

// A one-line heading (a sender's name and the time, say) aligned right by default, kept with the
// block after it.
class RightAlignedHeader : public RoundedBubble {
public:
    RightAlignedHeader(const QString& text, TextStyle style, EmojiHandler* emoji, Qt::Alignment align = Qt::AlignRight,
                       double indent = 0, double space_before = 0);
};

// The largest picture file that is drawn; a larger one is listed with its hash only.
inline constexpr std::size_t PICTURE_FILE_LIMIT = std::size_t{64} << 20;

// A picture scaled to fit the column (and a height limit), never above its own size, and
// decoded only for its page (ahead of it on another thread, or while it is painted) at no more
// than the resolution the page shows it at (large pictures are downsampled before they are
// embedded); the decoded picture is let go once painted.
class AlignedImage : public Flowable {
public:
    // A picture whose bytes are held in memory (a link preview's).
    AlignedImage(const lexora::Bytes* data, Qt::Alignment align, double indent = 0, double max_height = 260,
                 double max_width_ratio = 1.0);
    // A picture read again from `content` when it is decoded; `info` is what picture_info gave
    // for its `file_bytes` bytes.
    AlignedImage(AttachmentContent content, PictureInfo info, std::size_t file_bytes, Qt::Alignment align,
                 double indent, double max_height, double max_width_ratio);
    ~AlignedImage() override;
    // The size of a picture as it is shown (orientation applied), without decoding it; absent
    // when the bytes are no picture this build can decode.
    static std::optional<QSize> picture_size(const lexora::Bytes& data);

    double wrap(const QPaintDevice* device, double width) override;
    void draw(QPainter& painter, QPointF top_left, double width, double from, double to) const override;
    double space_before() const override { return 4; }
    std::size_t preparation_bytes() const override;
    void start_preparing() const override;
    void release_prepared() const override;
    // The pixel size the picture is embedded at (after wrap).
    QSize embedded_size() const;

    static constexpr double EMBED_DPI = 150;

private:
    AttachmentContent content_;
    std::optional<PictureInfo> info_;
    std::size_t file_bytes_ = 0;
    Qt::Alignment align_;
    double indent_;
    double max_height_;
    double max_width_ratio_;
    QSize natural_;
    QSizeF shown_;
    // The decoding started ahead of the page.
    mutable std::shared_future<QImage> prepared_;
};

// A round avatar with the initials of a name, and a heading beside it; kept with the block
// after it.
class AvatarWithHeader : public Flowable {
public:
    AvatarWithHeader(const QString& name, const QString& header, TextStyle style, EmojiHandler* emoji,
                     double space_before = 6);
    double wrap(const QPaintDevice* device, double width) override;
    void draw(QPainter& painter, QPointF top_left, double width, double from, double to) const override;
    double space_before() const override { return space_before_; }
    bool keep_with_next() const override { return true; }

    static constexpr double AVATAR_DIAMETER = 20;

private:
    QString name_;
    TextStyle style_;
    std::optional<TextBlock> header_;
    QString header_text_;
    EmojiHandler* emoji_;
    double space_before_;
};

// A label and its value in two columns, the value wrapped and cut between its lines: the facts
// of a cover page or a report.
class FactRow : public Flowable {
public:
    FactRow(const QString& label, const QString& value, TextStyle label_style, TextStyle value_style, EmojiHandler* emoji);
    double wrap(const QPaintDevice* device, double width) override;
    std::vector<double> cut_points() const override;
    void draw(QPainter& painter, QPointF top_left, double width, double from, double to) const override;
    double space_before() const override { return 5; }

    static constexpr double LABEL_WIDTH = 130;

private:
    QString label_, value_;
    TextStyle label_style_, value_style_;
    EmojiHandler* emoji_;
    std::optional<TextBlock> label_block_, value_block_;
};

struct DocumentOptions {
    std::optional<BatesNumbering> bates;
    // The zone the times are shown in; local date-times must be shown in it while the transcript
    // is read and written (lexora::ShownTimeZone, unless it is the computer's).
    QTimeZone zone = QTimeZone::systemTimeZone();
    std::function<void(const std::string& message)> progress;
    Paper paper = default_paper();
    // In every page's header (a matter's name or number); empty: none.
    std::string case_text;
    // The owner's name as the user gave it (the cover names the device owner); absent: not named.
    std::optional<std::string> owner_name;
    // Write characters no font can draw as empty boxes (listed on the cover) instead of refusing.
    bool allow_missing_glyphs = false;
};

// The characters of the conversation's texts (names, messages, attachments' names, link
// previews) that no embedded font can draw, each once; emoji drawn as pictures are not missing.
std::vector<char32_t> conversation_missing_glyphs(const TranscriptConversation& conversation, const QFont& font,
                                                  EmojiHandler& emoji);
// "3 characters that no embedded font can draw: U+E000, U+E001, U+E002".
std::string missing_glyphs_text(const std::vector<char32_t>& missing, std::size_t listed);
// The words of a reaction: "liked", "loved", "laughed at", ...; "reacted with" for any other emoji.
std::string reaction_words(const lexora::MessageRecord& reaction);

class MessagePDFGenerator {
public:
    explicit MessagePDFGenerator(DocumentOptions options = {});
    virtual ~MessagePDFGenerator();
    MessagePDFGenerator(const MessagePDFGenerator&) = delete;
    MessagePDFGenerator& operator=(const MessagePDFGenerator&) = delete;

    // Writes the transcript to `output` and puts it in place (DocumentOutput::finish). Returns
    // the page count. Throws lexora::InputOutputError when the file cannot be written.
    int generate(const Transcript& transcript, DocumentOutput& output);
    // The same into a new file `output` (DocumentOutput's refusals, never replacing one).
    int generate(const Transcript& transcript, const std::filesystem::path& output);

    virtual std::string style_name() const { return "classic"; }

protected:
    // The style's parts: each adds its blocks to `story`, in order.
    virtual QString text_family() const;
    virtual EmojiHandler& emoji_handler() const;
    // The heading of a day's messages, and of those without a date.
    virtual void add_heading(Story& story, const QString& text);
    // One message with the reactions made to it.
    virtual void add_message(Story& story, const TranscriptConversation& conversation,
                             const lexora::MessageRecord& message,
                             const std::vector<const lexora::MessageRecord*>& reactions);

    // Shared pieces for the styles.
    TextStyle style(double size, const QColor& color = Qt::black, bool bold = false) const;
    void add_cover(Story& story, const Transcript& transcript, const TranscriptConversation& conversation);
    // Pictures, the link preview and the list of other attachments of a message.
    void add_attachments(Story& story, const lexora::MessageRecord& message, Qt::Alignment align, double indent);
    void add_reactions(Story& story, const std::vector<const lexora::MessageRecord*>& reactions, Qt::Alignment align,
                       double indent);
    // The line above a reply naming the message it answers.
    void add_reply_mark(Story& story, const lexora::MessageRecord& message, Qt::Alignment align, double indent);
    // The marks under a message of what became of it: unsent, edited (with each earlier version),
    // recently deleted. A wholly unsent message has its mark where its text was.
    void add_later_marks(Story& story, const lexora::MessageRecord& message, Qt::Alignment align, double indent);
    const DocumentOptions& options() const { return options_; }

private:
    // The transcript's blocks, made as the pages reach them.
    class TranscriptStory;
    struct AttachmentFacts {
        std::optional<ContentFacts> content;    // absent: not in the source, or unreadable
        std::optional<PictureInfo> picture;     // a picture this build can draw
        std::optional<std::string> unreadable;  // why the source's file could not be read
    };

    // Where a conversation's messages and reactions are shown (sets by_guid_, reactions_, attached_).
    void begin_conversation(const TranscriptConversation& conversation);
    // What opens a conversation's messages after its cover.
    void add_conversation_start(Story& story, const TranscriptConversation& conversation);
    // The message `index` of the conversation begun, under its day's heading when its day is not
    // `day` (which it then becomes); nothing for a reaction shown under its message.
    void add_entry(Story& story, const TranscriptConversation& conversation, std::size_t index,
                   std::optional<std::string>& day);
    // What reading an attachment found: read once, though the pages are set twice.
    const AttachmentFacts& picture_facts(const lexora::ImageAttachment& image);
    const AttachmentFacts& file_facts(const lexora::FileAttachment& file);
    // Opens the attachment once and has `learn` read it; a failure to read is kept as `unreadable`.
    template <typename Attachment, typename Learn>
    const AttachmentFacts& facts_of(const Attachment& attachment, Learn learn);
    // A group event: a centred line in words, with the reactions made to it.
    void add_event(Story& story, const lexora::MessageRecord& message,
                   const std::vector<const lexora::MessageRecord*>& reactions);
    // Refuses (lexora::InvalidValueError) when a character has no glyph, unless allowed; fills
    // missing_ per conversation for the covers.
    void check_glyphs(const Transcript& transcript);

    DocumentOptions options_;
    std::vector<std::vector<char32_t>> missing_;
    // The messages of the conversation being written by GUID (reactions left out), so that a
    // reply finds the message it answers.
    std::unordered_map<std::string, const lexora::MessageRecord*> by_guid_;
    // By message of that conversation: the reactions shown under it, and whether it is one.
    std::vector<std::vector<const lexora::MessageRecord*>> reactions_;
    std::vector<bool> attached_;
    // By the attachment's entry in its record, for the transcript being written.
    std::unordered_map<const void*, AttachmentFacts> attachment_facts_;
    // When the transcript being written was generated (each cover says so).
    lexora::LocalDateTime generated_;
    // Where the attachments of the transcript being written are read from.
    AttachmentFiles* attachment_files_ = nullptr;
};

// Texts shared by the styles.
std::string time_text(const lexora::LocalDateTime& when);       // "3:07:09 PM"
std::string day_text(const lexora::LocalDateTime& when);        // "Tuesday, March 5, 2024"
std::string date_time_text(const lexora::LocalDateTime& when);  // "Mar 5, 2024 3:07:09 PM"
// A message's time_text, and its date_time_text; "no date" for a message without one.
std::string message_time_text(const lexora::MessageRecord& message);
std::string message_date_time_text(const lexora::MessageRecord& message);
// "Ann Lee renamed the conversation to "Trip"", "Ann Lee added Bob Ray", "Bob Ray left the
// conversation", ...
std::string event_text(const lexora::MessageEvent& event);
// "Reply to Ann Lee: first words of the answered message..."; `answered` absent: "Reply to a
// message not in this transcript".
std::string reply_text(const lexora::MessageRecord* answered);
// The first ~`limit` characters of a text on one line, cut after a word where one ends late
// enough and never inside a character, with "..." when cut.
QString opening_words(const QString& text, int limit);
// The emoji a reaction's text begins with.
QString reaction_emoji(const lexora::MessageRecord& reaction);
// "report.pdf - application/pdf - 1,024 bytes - SHA-256 ab..." for a listed attachment.
// `hash_label` names the hash ("SHA-256"; a picture shown as a reduced copy says so). Without its
// bytes' facts: "could not be decoded ({error})" when there is an error, "could not be read
// ({unreadable})" when the source holds the file but it could not be read, else "file not in the
// source".
std::string attachment_line(const std::string& kind, const std::optional<std::string>& name, const std::string& type,
                            const std::optional<ContentFacts>& facts, const std::optional<std::string>& stated_size,
                            const std::optional<std::string>& error = std::nullopt,
                            const std::string& hash_label = "SHA-256",
                            const std::optional<std::string>& unreadable = std::nullopt);

}  // namespace casebind::documents
