#pragma once
// The bytes of a transcript's attachments, read only when the document needs them. A record
// either holds its attachment's bytes (`data`) or names where they are (`location`); the
// transcript's attachment files open that name again. Facts (size, SHA-256) are learned by
// reading in pieces, so a video is never held whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lexora/core/byte_reader.h"
#include "lexora/core/bytes.h"
#include "lexora/messages/message_record.h"

namespace casebind::documents {

// Where the records' `location`s are read from: the backup or unpacked package the transcript
// was read from, or the private folder an export's parts were decoded into. Used from one
// thread at a time; a reader it opens may then be read on another thread.
class AttachmentFiles {
public:
    virtual ~AttachmentFiles() = default;
    // Null when the source does not hold the file.
    virtual std::unique_ptr<lexora::ByteReader> open(const std::string& location) = 0;
};

// One attachment's bytes: held by its record, or read from the source when asked. Refers to
// the record and the files, which must outlive it.
class AttachmentContent {
public:
    AttachmentContent() = default;
    // A link preview's picture, say: bytes held in memory (or none).
    explicit AttachmentContent(const lexora::Bytes* data) : data_(data) {}
    AttachmentContent(const lexora::ImageAttachment& image, AttachmentFiles* files)
        : AttachmentContent(image.data, image.location, files) {}
    AttachmentContent(const lexora::FileAttachment& file, AttachmentFiles* files)
        : AttachmentContent(file.data, file.location, files) {}

    // A reader over the bytes; null when there are none (the source lacks the file).
    std::unique_ptr<lexora::ByteReader> open() const;
    // The bytes when the record holds them; null when they are read from the source.
    const lexora::Bytes* held() const { return data_; }

private:
    AttachmentContent(const std::optional<lexora::Bytes>& data, const std::optional<std::string>& location,
                      AttachmentFiles* files);

    const lexora::Bytes* data_ = nullptr;
    const std::string* location_ = nullptr;
    AttachmentFiles* files_ = nullptr;
};

struct ContentFacts {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};

// The size and SHA-256 of what `reader` delivers, read in pieces.
ContentFacts content_facts(lexora::ByteReader& reader);

// Everything `reader` delivers when it is at most `limit` bytes; absent when it is more. With
// `facts`, all of it is measured and hashed as it passes, past the limit too.
std::optional<lexora::Bytes> read_whole(lexora::ByteReader& reader, std::size_t limit, ContentFacts* facts = nullptr);

}  // namespace casebind::documents
