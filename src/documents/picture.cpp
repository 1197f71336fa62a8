#include "documents/picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <functional>
#include <memory>

#include "lexora/system/os.h"

#ifdef CASEBIND_HAVE_LIBHEIF
#include <libheif/heif.h>
#endif

namespace casebind::documents {

namespace {

// Qt's image reader over the bytes, without copying them; the pictures come out upright.
class BytesReader {
public:
    // `data` must outlive the reader, since fromRawData only points at its bytes. The buffer in
    // turn holds a pointer to `bytes_`.
    explicit BytesReader(const lexora::Bytes& data)
        : bytes_(QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()))),
          buffer_(&bytes_) {
        buffer_.open(QIODevice::ReadOnly);
        reader_.setDevice(&buffer_);
        reader_.setAutoTransform(true);
    }
    QImageReader& reader() { return reader_; }
    // Tests one bit, not equality: Qt's 270-degree turn and the mirrored quarter turns contain the
    // Rotate90 bit too, so this is true whenever width and height swap.
    bool turned() { return reader_.transformation() & QImageIOHandler::TransformationRotate90; }

private:
    // The order of these members matters: each uses the one before it, and destruction runs in
    // reverse, so the reader goes before its device and the device before its bytes.
    QByteArray bytes_;
    QBuffer buffer_;
    QImageReader reader_;
};

#ifdef CASEBIND_HAVE_LIBHEIF

// These deleters let unique_ptr release libheif's C objects on every early return; unique_ptr does
// not call them for null.
struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Image = std::unique_ptr<heif_image, ImageRelease>;

bool looks_like_heif(const lexora::Bytes& data) {
    if (data.size() < 12) return false;
    // The start of the file is enough for this check, and capping the length at 64 also keeps the
    // cast to int in range. A "maybe" passes, because parsing the file settles it later.
    const heif_filetype_result kind = heif_check_filetype(data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 64)));
    return kind == heif_filetype_yes_supported || kind == heif_filetype_maybe;
}

// The primary image's handle; the context keeps a view of `data`, which must outlive it.
Handle primary_image(const lexora::Bytes& data, Context& context) {
    // The context belongs to the caller, who declares it before the handle so that the handle is
    // released first. An empty handle means that the bytes could not be parsed or have no primary
    // image.
    context.reset(heif_context_alloc());
    if (!context) return {};
    if (heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr).code != heif_error_Ok)
        return {};
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok) return {};
    return Handle(handle);
}

std::optional<QSize> heif_size(const lexora::Bytes& data) {
    Context context;
    const Handle handle = primary_image(data, context);
    if (!handle) return std::nullopt;
    // The size with the file's rotation applied, as the decoder delivers it.
    const QSize size(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    if (size.isEmpty()) return std::nullopt;
    return size;
}

// Calls `use` with a view of the primary image's pixels where libheif decoded them, upright, as
// RGBA (`with_alpha`) or RGB; false when the picture cannot be decoded.
bool view_heif(const lexora::Bytes& data, bool with_alpha, const std::function<void(const QImage& view)>& use) {
    Context context;
    const Handle handle = primary_image(data, context);
    if (!handle) return false;
    heif_image* decoded = nullptr;
    const heif_chroma chroma = with_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, chroma, nullptr).code != heif_error_Ok) return false;
    const Image image(decoded);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || width <= 0 || height <= 0) return false;
    use(QImage(pixels, width, height, stride, with_alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888));
    return true;
}

QImage decode_heif(const lexora::Bytes& data, QSize target) {
    QImage result;
    // The scaled or copied image owns its own pixels.
    view_heif(data, true, [&](const QImage& view) {
        result = target.isEmpty() || target == view.size() ? view.copy()
                                                            : view.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    });
    return result;
}

#endif

}  // namespace

bool heic_supported() {
#ifdef CASEBIND_HAVE_LIBHEIF
    return true;
#else
    return false;
#endif
}

std::optional<QSize> picture_size(const lexora::Bytes& data) {
    const std::optional<PictureInfo> info = picture_info(data);
    if (!info) return std::nullopt;
    return info->size;
}

std::optional<PictureInfo> picture_info(const lexora::Bytes& data) {
    if (data.empty()) return std::nullopt;
    BytesReader bytes(data);
    if (bytes.reader().canRead()) {
        // Once Qt recognises the format its answer is final: an unusable size means no picture,
        // without trying libheif. size() gives the stored dimensions, before the automatic turn,
        // hence the transpose below.
        QSize size = bytes.reader().size();
        if (!size.isValid() || size.isEmpty()) return std::nullopt;
        if (bytes.turned()) size.transpose();
        // Qt's JPEG reader decodes at a reduced scale when asked for a smaller size.
        return PictureInfo{size, bytes.reader().format() == "jpeg"};
    }
#ifdef CASEBIND_HAVE_LIBHEIF
    if (looks_like_heif(data)) {
        if (const std::optional<QSize> size = heif_size(data)) return PictureInfo{*size, false};
    }
#endif
    return std::nullopt;
}

// For a 4000x3000 picture at 1000x750, the full decode takes 48,000,000 bytes and the target
// 3,000,000. A JPEG counts as min(48,000,000, 12,000,000) + 3,000,000 = 15,000,000, other formats
// as 51,000,000. Negative sides, as in a default QSize, count as zero.
std::size_t decoding_memory(const PictureInfo& info, QSize target) {
    const auto pixels = [](QSize s) { return static_cast<std::size_t>(std::max(0, s.width())) * std::max(0, s.height()); };
    // Four bytes a pixel; a reduced-scale decode is at most twice the target each way, and then
    // scaled once more.
    const std::size_t scaled = pixels(target) * 4;
    if (info.scaled_decoding) return std::min(pixels(info.size) * 4, scaled * 4) + scaled;
    return pixels(info.size) * 4 + scaled;
}

QImage decode_picture(const lexora::Bytes& data, QSize target) {
    if (data.empty()) return {};
    BytesReader bytes(data);
    if (bytes.reader().canRead()) {
        if (!target.isEmpty()) {
            // The reader scales before it turns the picture upright.
            QSize before = target;
            // For an upright target of 750x1000 on a picture stored sideways, the reader is asked
            // for 1000x750 and the turn then gives 750x1000.
            if (bytes.turned()) before.transpose();
            bytes.reader().setScaledSize(before);
        }
        QImage image = bytes.reader().read();
        // Makes the size exact where the reader did not deliver the target itself. The aspect
        // ratio is not kept, so the caller has to pass a target in proportion.
        if (!image.isNull() && !target.isEmpty() && image.size() != target)
            image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return image;
    }
#ifdef CASEBIND_HAVE_LIBHEIF
    if (looks_like_heif(data)) return decode_heif(data, target);
#endif
    return {};
}

bool write_jpeg(const lexora::Bytes& data, const std::filesystem::path& file, int quality) {
    const QString name = QString::fromStdString(lexora::os::path_to_utf8(file));
#ifdef CASEBIND_HAVE_LIBHEIF
    // Saved from libheif's own pixels: a camera's 12 MP picture is never held a second time.
    if (looks_like_heif(data) && !BytesReader(data).reader().canRead()) {
        bool saved = false;
        return view_heif(data, false, [&](const QImage& view) { saved = view.save(name, "JPG", quality); }) && saved;
    }
#endif
    const QImage image = decode_picture(data);
    return !image.isNull() && image.save(name, "JPG", quality);
}

}  // namespace casebind::documents
