#pragma once
// The shared light look of the product family's windows: named colours and sizes, a forced light
// palette for the whole application and one stylesheet.

#include <string_view>

#include <QString>

class QApplication;

namespace casebind::ui {

inline constexpr const char* PRIMARY = "#1B5E20";
inline constexpr const char* PRIMARY_DARK = "#003300";
inline constexpr const char* PRIMARY_LIGHT = "#4CAF50";
inline constexpr const char* ACCENT = "#0078D4";
inline constexpr const char* ACCENT_HOVER = "#005A9E";
inline constexpr const char* ACCENT_DISABLED = "#CCCCCC";
inline constexpr const char* TEXT_PRIMARY = "#212121";
inline constexpr const char* TEXT_SECONDARY = "#757575";
inline constexpr const char* TEXT_ON_PRIMARY = "#FFFFFF";
inline constexpr const char* TEXT_LINK = "#2196F3";
inline constexpr const char* BACKGROUND = "#FAFAFA";
inline constexpr const char* SURFACE = "#FFFFFF";
inline constexpr const char* BORDER = "#E0E0E0";
inline constexpr const char* BORDER_FOCUS = "#1B5E20";
inline constexpr const char* ERROR = "#D32F2F";
inline constexpr const char* WARNING = "#F57C00";
inline constexpr const char* SUCCESS = "#388E3C";

inline constexpr int CARD_RADIUS = 8;
inline constexpr int CARD_PADDING = 12;
inline constexpr int SECTION_SPACING = 8;

namespace detail {

// The CSS font-family list for a platform name ("darwin", "win32", anything else).
const char* font_stack_for(std::string_view platform_name);

// The font stack of the platform this program was built for.
const char* font_stack();

// The stylesheet with a given font stack; get_stylesheet() uses the platform's.
QString build_stylesheet(const char* font_stack);

}  // namespace detail

// Sets the light palette on the application. Some widgets (labels, check-box text, group-box
// titles) take their colours from the palette rather than the stylesheet, so under a dark system
// scheme they would otherwise draw dark on dark.
void apply_light_palette(QApplication& app);

// The complete stylesheet; the same text on every call.
const QString& get_stylesheet();

}  // namespace casebind::ui
