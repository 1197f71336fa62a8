#pragma once
// The fonts of the documents: Roboto for text, the platform's system font for the iOS style, and
// Noto Color Emoji for emoji, which the emoji handlers draw as small pictures. Each registration
// looks for its font once; a missing font leaves its flag false, logs a WARNING that names the
// Debian package that provides it, and the documents use the fallback font instead.

#include <QString>
#include <string>

namespace casebind::documents {

// Whether each font was found and registered (false until its register_* call succeeds).
extern bool ROBOTO_FONT_REGISTERED;
extern bool IOS_FONT_REGISTERED;
extern bool EMOJI_FONT_REGISTERED;
// The family the iOS style writes its text in: the platform's system font ("SF Pro Text",
// "Helvetica Neue", "Segoe UI"), else Roboto; the fallback family while none is registered.
extern std::string IOS_FONT_NAME;

inline constexpr const char* ROBOTO_PACKAGE = "fonts-roboto";
inline constexpr const char* EMOJI_PACKAGE = "fonts-noto-color-emoji";
inline constexpr const char* ROBOTO_FAMILY = "Roboto";
inline constexpr const char* EMOJI_FAMILY = "Noto Color Emoji";

// Each returns its flag. A QGuiApplication must exist. Safe to call again: a font already
// registered is not looked for twice, a missing one is looked for (and warned about) again.
bool register_roboto_font();
bool register_ios_font();
bool register_emoji_font();

// The family to write text in: Roboto when registered, else the platform's default sans-serif.
QString text_font_family();
// The family of the emoji pictures: Noto Color Emoji when registered, else empty.
QString emoji_font_family();

// Where the fonts are looked for before the platform's font database; tests point it elsewhere
// to show the fallback. Empty: the standard Debian folders.
void set_font_search_folder(const QString& folder);

}  // namespace casebind::documents
