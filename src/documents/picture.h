#pragma once
// Pictures of messages decoded for the documents: every format Qt's image readers know, and HEIC
// and HEIF (the iPhone camera's format) through libheif where the build has it. Pictures come
// out upright (the file's orientation applied) and are decoded only when asked for.

#include <QImage>
#include <QSize>
#include <filesystem>
#include <optional>

#include "lexora/core/bytes.h"

namespace casebind::documents {

// The picture's size as shown, upright, without decoding its pixels; absent when the bytes are
// no picture this build can decode.
std::optional<QSize> picture_size(const lexora::Bytes& data);

struct PictureInfo {
    QSize size;  // as picture_size gives it
    // Decoded straight at a reduced size (a JPEG); otherwise whole before it is scaled.
    bool scaled_decoding = false;
};
std::optional<PictureInfo> picture_info(const lexora::Bytes& data);
// The most that decoding such a picture at `target` holds at once, in bytes, beside its file.
std::size_t decoding_memory(const PictureInfo& info, QSize target);

// The picture upright at `target` (its own size when `target` is empty); a null image when it
// cannot be decoded.
QImage decode_picture(const lexora::Bytes& data, QSize target = {});

// Writes the picture upright as a JPEG file of `quality` (0-100); false when it cannot be decoded
// or the file written.
bool write_jpeg(const lexora::Bytes& data, const std::filesystem::path& file, int quality);

// Whether this build draws HEIC pictures.
bool heic_supported();

}  // namespace casebind::documents
