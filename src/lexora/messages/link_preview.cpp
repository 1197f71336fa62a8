#include "lexora/messages/link_preview.h"

#include <exception>
#include <string>
#include <string_view>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/formats/plist.h"

namespace lexora {

namespace {

// Archives with fewer objects than this are too small to be a link preview.
constexpr std::size_t kMinimumObjects = 10;

class KeyedArchive {
public:
    explicit KeyedArchive(const plist::Array& objects) : objects_(objects) {}

    // A reference to an existing object becomes that object; anything else stays as it is. One
    // step only: the object found is never followed further.
    const plist::Value& resolve(const plist::Value& value) const {
        if (auto uid = value.as_uid(); uid && uid->value < objects_.size()) return objects_[uid->value];
        return value;
    }

    // The text under `key`, directly or through a URL object's "NS.relative".
    std::optional<std::string> text_of(const plist::Value& metadata, std::string_view key) const {
        const plist::Value* raw = metadata.find(key);
        if (!raw) return std::nullopt;
        const plist::Value& value = resolve(*raw);
        if (const std::string* text = value.as_string()) return *text;
        if (const plist::Value* relative = value.find("NS.relative")) {
            if (const std::string* text = resolve(*relative).as_string()) return *text;
        }
        return std::nullopt;
    }

    // The attachment position named by the image-substitute object under `key`.
    std::optional<std::int64_t> index_of(const plist::Value& metadata, std::string_view key) const {
        const plist::Value* raw = metadata.find(key);
        if (!raw) return std::nullopt;
        const plist::Value* index = resolve(*raw).find("richLinkImageAttachmentSubstituteIndex");
        // A position that is not an integer can name no attachment.
        return index ? index->as_int() : std::nullopt;
    }

private:
    const plist::Array& objects_;
};

std::optional<LinkPreview> read_link_preview(std::string_view payload) {
    const plist::Value root = plist::parse(payload);
    if (!root.is_dict()) throw InvalidValueError("the payload's top level is not a dictionary");

    const plist::Value* archiver = root.find("$archiver");
    if (!archiver || !archiver->as_string() || *archiver->as_string() != "NSKeyedArchiver") return std::nullopt;

    static const plist::Array kNoObjects;
    const plist::Array* objects = &kNoObjects;
    if (const plist::Value* listed = root.find("$objects")) {
        objects = listed->as_array();
        if (!objects) throw InvalidValueError("the archive's $objects is not an array");
    }
    if (objects->size() < kMinimumObjects) return std::nullopt;

    const plist::Value* metadata = nullptr;
    for (const plist::Value& object : *objects) {
        if (object.is_dict() && object.find("originalURL")) {
            metadata = &object;
            break;
        }
    }
    if (!metadata) return std::nullopt;

    const KeyedArchive archive(*objects);
    LinkPreview preview;
    std::optional<std::string> url = archive.text_of(*metadata, "URL");
    if (!url || url->empty()) url = archive.text_of(*metadata, "originalURL");
    if (!url || url->empty()) return std::nullopt;
    preview.url = std::move(*url);
    preview.title = archive.text_of(*metadata, "title");
    preview.summary = archive.text_of(*metadata, "summary");
    preview.site_name = archive.text_of(*metadata, "siteName");
    preview.image_index = archive.index_of(*metadata, "image");
    preview.icon_index = archive.index_of(*metadata, "icon");
    return preview;
}

void log_unreadable(std::string_view reason) noexcept {
    try {
        get_logger().debug("Failed to parse rich link metadata: " + std::string(reason));
    } catch (...) {
        // Without a log the payload is still just absent.
    }
}

}  // namespace

std::optional<LinkPreview> parse_rich_link_metadata(std::span<const std::uint8_t> payload_data) noexcept {
    if (payload_data.empty()) return std::nullopt;
    try {
        return read_link_preview(
            std::string_view(reinterpret_cast<const char*>(payload_data.data()), payload_data.size()));
    } catch (const std::exception& e) {
        log_unreadable(e.what());
    } catch (...) {
        log_unreadable("unknown failure");
    }
    return std::nullopt;
}

std::optional<LinkPreview> parse_rich_link_metadata(const Bytes& payload_data) noexcept {
    return parse_rich_link_metadata(std::span<const std::uint8_t>(payload_data));
}

}  // namespace lexora
