#pragma once

namespace lexora {

// The library's own version; the desktop application has its own, below.
inline constexpr const char* VERSION = "2.3.1";

// The version of Casebind Extractor, written into packages and compared by the update check.
inline constexpr const char* APPLICATION_VERSION = "2.1.3";

}  // namespace lexora
