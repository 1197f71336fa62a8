/*
 * Gives attachments one reading interface, whether their bytes are in memory or come from
 * AttachmentFiles, and reads them in pieces. AttachmentContent picks the source and opens a
 * reader; read_whole drains it, keeping the bytes up to a limit and, on request, counting and
 * hashing them all.
 */
#include "documents/attachment_bytes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lexora/packages/package_format.h"

namespace casebind::documents {

namespace {

constexpr std::size_t kPiece = 1 << 20;

// Refers to the bytes without copying them, so they must outlive the reader. A read at the end
// returns 0, which stops the loop in read_whole.
class MemoryReader : public lexora::ByteReader {
public:
    explicit MemoryReader(const lexora::Bytes& bytes) : bytes_(bytes) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        const std::size_t n = std::min(capacity, bytes_.size() - at_);
        if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::optional<std::uint64_t> size() const override { return bytes_.size(); }

private:
    const lexora::Bytes& bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// Stores pointers into the caller's optionals, which must therefore stay alive and unchanged while
// this object is used.
AttachmentContent::AttachmentContent(const std::optional<lexora::Bytes>& data, const std::optional<std::string>& location,
                                     AttachmentFiles* files)
    : data_(data ? &*data : nullptr), location_(location ? &*location : nullptr), files_(files) {}

std::unique_ptr<lexora::ByteReader> AttachmentContent::open() const {
    if (data_) return std::make_unique<MemoryReader>(*data_);
    if (location_ && files_) return files_->open(*location_);
    return nullptr;
}

ContentFacts content_facts(lexora::ByteReader& reader) {
    ContentFacts facts;
    // Limit 0 keeps no content, yet every byte is still counted and hashed. The reader is used up
    // afterwards.
    read_whole(reader, 0, &facts);
    return facts;
}

std::optional<lexora::Bytes> read_whole(lexora::ByteReader& reader, std::size_t limit, ContentFacts* facts) {
    const std::optional<std::uint64_t> size = reader.size();
    // A known excess size ends the work early only without `facts`, because the digest needs every
    // byte.
    if (!facts && size && *size > limit) return std::nullopt;
    std::optional<lexora::Sha256> sha;
    if (facts) sha.emplace();
    std::vector<std::uint8_t> piece(kPiece);
    lexora::Bytes whole;
    // Held once at its size, not grown by doubling.
    if (size && *size <= limit) whole.reserve(static_cast<std::size_t>(*size));
    std::uint64_t total = 0;
    bool keeping = true;
    while (const std::size_t n = reader.read(piece.data(), piece.size())) {
        total += n;
        if (sha) sha->update(piece.data(), n);
        // Exactly `limit` bytes are still kept. With a limit of 1.5 MiB and full 1 MiB pieces, the
        // second piece brings the total to 2 MiB and the content is dropped.
        if (keeping && total > limit) {
            keeping = false;
            // Swapping with an empty object releases the memory; clear() could keep the capacity.
            lexora::Bytes().swap(whole);
            if (!facts) break;
        }
        if (keeping) whole.insert(whole.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (facts) *facts = {total, sha->hex_digest()};
    if (!keeping) return std::nullopt;
    return whole;
}

}  // namespace casebind::documents
