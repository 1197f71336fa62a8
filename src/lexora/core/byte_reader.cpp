/*
 * Reads an open C file in order behind the ByteReader interface, measuring beforehand what is left
 * of it.
 */
#include "lexora/core/byte_reader.h"

#include <cstdio>

#include "lexora/core/errors.h"

namespace lexora {

namespace {

class FileReader : public ByteReader {
public:
    FileReader(os::FilePtr file, std::string name) : file_(std::move(file)), name_(std::move(name)) {
        const std::int64_t at = os::tell_file(file_.get());
        // A file of 100 bytes standing at 40 gets size 60. The position is put back before any
        // read; where seeking fails, as on a pipe, the size stays unknown.
        if (at >= 0 && os::seek_file(file_.get(), 0, SEEK_END)) {
            const std::int64_t end = os::tell_file(file_.get());
            if (os::seek_file(file_.get(), at, SEEK_SET) && end >= at) size_ = static_cast<std::uint64_t>(end - at);
        }
    }
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        const std::size_t n = std::fread(out, 1, capacity, file_.get());
        // Bytes read before an error are delivered first; the error is thrown once a call yields
        // none.
        if (n == 0 && std::ferror(file_.get())) throw InputOutputError("Cannot read " + name_);
        return n;
    }
    std::optional<std::uint64_t> size() const override { return size_; }

private:
    os::FilePtr file_;
    std::string name_;
    std::optional<std::uint64_t> size_;
};

}  // namespace

std::unique_ptr<ByteReader> read_in_pieces(os::FilePtr file, std::string name) {
    return std::make_unique<FileReader>(std::move(file), std::move(name));
}

}  // namespace lexora
