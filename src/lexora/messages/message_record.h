#pragma once
// The message record shared by every message source (iPhone backups and Android exports), so that
// one document layer renders both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lexora/core/bytes.h"
#include "lexora/core/datetime.h"

namespace lexora {

// A rich link preview read from a message's payload archive.
struct LinkPreview {
    std::string url;  // never empty
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> site_name;
    std::optional<std::int64_t> image_index;
    std::optional<std::int64_t> icon_index;
    // Filled by message retrieval only when it chose a preview image.
    std::optional<Bytes> image_data;
    std::optional<std::string> image_type;

    bool operator==(const LinkPreview&) const = default;
};

struct ImageAttachment {
    std::optional<Bytes> data;  // absent when the source lacks the file or its bytes are unreadable
    std::string type;           // MIME type
    std::optional<std::string> filename;
    // Android exports only: why `data` is absent.
    std::optional<std::string> error;
    // Where the bytes are to be read when `data` was left unread so that memory stays bounded:
    // for a backup's message, the attachment's `filename` column (iPhoneBackup::open_attachment).
    std::optional<std::string> location;
};

// Videos, audio and other files.
struct FileAttachment {
    std::optional<Bytes> data;
    std::string content_type;
    std::optional<std::string> filename;
    // iPhone backups: the attachment's stored byte count; Android videos: the decoded byte count.
    std::optional<std::int64_t> size;
    // Android exports: the size text of the part ("Unknown size", "audio", the content location...).
    std::optional<std::string> size_text;
    // Android exports: why `data` is absent although the part has some (its Base64 is broken).
    std::optional<std::string> error;
    // As for ImageAttachment.
    std::optional<std::string> location;
};

// An earlier version of an edited message.
struct MessageEdit {
    LocalDateTime timestamp;
    std::optional<std::string> text;  // absent when the stored version holds no readable text

    bool operator==(const MessageEdit&) const = default;
};

// A row that records a change to a group rather than something said.
struct MessageEvent {
    // "member_added", "member_removed", "member_left", "renamed" or "photo_changed"
    std::string kind;
    // Who made the change, named as senders are (the owner: the owner's name and no phone).
    std::string actor_name;
    std::optional<std::string> actor_phone;
    // Whom it was made to (members added or removed only).
    std::optional<std::string> target_name;
    std::optional<std::string> target_phone;
    std::optional<std::string> new_name;  // renames only

    bool operator==(const MessageEvent&) const = default;
};

struct MessageRecord {
    LocalDateTime timestamp;
    // False for a message stored without a date: `timestamp` then means nothing, and the message
    // is listed after the dated ones.
    bool dated = true;
    std::string sender_name;
    std::optional<std::string> sender_phone;  // absent for sent messages
    std::string text;
    bool is_sent = false;
    std::optional<std::string> service;  // iPhone only
    std::optional<std::int64_t> row_id;  // iPhone only: the message's ROWID
    std::optional<std::vector<ImageAttachment>> images;
    std::optional<std::vector<FileAttachment>> videos;
    std::optional<std::vector<FileAttachment>> audios;
    std::optional<std::vector<FileAttachment>> files;
    // iPhone only: Android records carry neither field.
    std::optional<bool> is_tapback;
    std::optional<LinkPreview> link_preview;
    // iPhone only: the message's GUID, and for a reaction the GUID of the message it reacts to,
    // so that a document can show each reaction under its message.
    std::optional<std::string> guid;
    std::optional<std::string> reaction_target_guid;
    // iPhone only, what happened to the message after it was sent. Android records leave all
    // of these absent.
    // Earlier versions of an edited message, oldest first (the current one is `text`).
    std::optional<std::vector<MessageEdit>> edits;
    std::optional<LocalDateTime> edited_at;
    // When it was unsent, and which of its parts; a wholly unsent message has no text left.
    std::optional<LocalDateTime> unsent_at;
    std::optional<std::vector<std::int64_t>> unsent_parts;
    std::optional<MessageEvent> event;
    // The GUID of the message this one answers.
    std::optional<std::string> reply_to_guid;
    // When it went to "Recently Deleted"; such a message is no longer in its chat.
    std::optional<LocalDateTime> deleted_at;
};

// True for a message whose every part was unsent: nothing of what it said is left.
inline bool is_wholly_unsent(const MessageRecord& record) { return record.unsent_at && record.text.empty(); }

}  // namespace lexora
