#pragma once
// The product web site. Its base address is one build setting (the CMake cache variable
// CASEBIND_WEBSITE_URL); the default names a reserved domain, so a build made without the real
// address contacts nobody.

namespace lexora {

#ifndef CASEBIND_WEBSITE_URL
#define CASEBIND_WEBSITE_URL "https://casebind.example/"
#endif

inline constexpr const char* WEBSITE_URL = CASEBIND_WEBSITE_URL;

namespace detail {
constexpr bool ends_with_slash(const char* text) {
    const char* last = text;
    while (*text) last = text++;
    return *last == '/';
}
}  // namespace detail
static_assert(detail::ends_with_slash(CASEBIND_WEBSITE_URL),
              "CASEBIND_WEBSITE_URL must end with '/': the site's pages are appended to it");
namespace detail {
constexpr bool begins_with(const char* text, const char* prefix) {
    while (*prefix)
        if (*text++ != *prefix++) return false;
    return true;
}
}  // namespace detail
static_assert(detail::begins_with(CASEBIND_WEBSITE_URL, "https://"),
              "CASEBIND_WEBSITE_URL must begin with 'https://': the update check trusts what the site says");

inline constexpr const char* DOCS_URL = CASEBIND_WEBSITE_URL "docs/";
inline constexpr const char* PRIVACY_URL = CASEBIND_WEBSITE_URL "docs/privacy";
inline constexpr const char* VERSION_URL = CASEBIND_WEBSITE_URL "version.json";
inline constexpr const char* DOWNLOAD_URL = CASEBIND_WEBSITE_URL "download/";

}  // namespace lexora
