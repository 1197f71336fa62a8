#pragma once
// Raw bytes as the library passes them around: stored blobs, file contents, key material before it
// becomes secret. Kept apart so the lowest layers can speak of bytes without knowing any record.

#include <cstdint>
#include <vector>

namespace lexora {

using Bytes = std::vector<std::uint8_t>;

}  // namespace lexora
