#pragma once
// Bytes read in pieces, in order: how a file too large to hold (a video, say) is hashed or
// copied without ever being held whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lexora/system/os.h"

namespace lexora {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to `capacity` further bytes into `out`; 0 only at the end. Throws InputOutputError when
    // reading fails.
    virtual std::size_t read(std::uint8_t* out, std::size_t capacity) = 0;
    // How many bytes read() delivers in all, when that is known before reading.
    virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

// Reads an open file from where it stands; `name` names it in the failure.
std::unique_ptr<ByteReader> read_in_pieces(os::FilePtr file, std::string name);

}  // namespace lexora
