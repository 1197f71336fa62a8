#pragma once
// The fonts of the documents: Roboto for text, the platform's system font for the iOS style,
// Noto Color Emoji for emoji, which the emoji handlers draw as small pictures, and the Noto
// families of the world's scripts (CJK, Arabic, Hebrew, Devanagari, Thai, ...), which every text
// falls back to character by character. Each registration looks for its font once; a missing
// font leaves its flag false, logs a WARNING that names the Debian package that provides it, and
// the documents use the fallback font instead.

#include <QFont>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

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
inline constexpr const char* SCRIPT_FONTS_PACKAGES = "fonts-noto-core and fonts-noto-cjk";

// Each returns its flag. A QGuiApplication must exist. Safe to call again: a font already
// registered is not looked for twice, a missing one is looked for (and warned about) again.
bool register_roboto_font();
bool register_ios_font();
bool register_emoji_font();

// The family to write text in: Roboto when registered, else the platform's default sans-serif.
QString text_font_family();
// The family of the emoji pictures: Noto Color Emoji when registered, else empty.
QString emoji_font_family();

// The Noto families of the scripts, registered once from the font folders (Noto Sans and every
// NotoSans* family, regular and bold, and Noto Sans CJK); empty when none was found (logged).
const QStringList& script_font_families();
// `font` with `family` first and the script families after it, so that each character is drawn
// by the first family that has it.
void use_script_fallback(QFont& font, const QString& family);

// Leaves letters unshaped unless `text` holds a script that cannot be read without shaping
// (Arabic, Hebrew, the Indic scripts, Thai, ...): shaping would join Latin letters into
// ligatures, whose text a PDF reader cannot always give back.
void choose_shaping(QFont& font, const QString& text);
// Whether a PDF reader could not give `text` back from its glyphs alone: shaped scripts, and Han,
// whose ideographs can share their glyph with a radical of a lower code point.
bool text_layer_needs_help(const QString& text);

// The characters of `text` that no font can draw in `font` (its fallback families and the
// system's included), each once, in order of first appearance. White space, control and format
// characters (joiners, variation selectors) are never missing.
std::vector<char32_t> missing_glyphs(const QFont& font, const QString& text);
// "U+4E2D".
std::string code_point_text(char32_t c);

// The folders the fonts are looked for in, before the platform's font database; tests point
// them elsewhere to show the fallback, and a Windows installation ships the fonts beside the
// program. Empty: default_font_folders().
void set_font_folders(const QStringList& folders);
// The folder "fonts" beside the program, then the folders where Debian's packages put them.
QStringList default_font_folders();

}  // namespace casebind::documents
