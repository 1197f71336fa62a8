/*
 * Turns the colour constants into one Qt style sheet and a matching palette. get_stylesheet picks
 * the font stack for the platform and hands it to build_stylesheet, which registers the image
 * resource and then appends rule after rule to a single string. The order of those rules is part
 * of the result, because among selectors of equal weight Qt lets the later one win.
 * apply_light_palette works on its own and shares only colours with the sheet. It installs the
 * palette itself, while the sheet is merely returned for the caller to set.
 */
#include "ui/theme.h"

#include <initializer_list>
#include <string>
#include <utility>

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QtGlobal>

#include "lexora/system/platform_facts.h"

// The theme's images live in a resource compiled into this static library; a linker keeps that
// object only when something calls its registration, so the stylesheet does. Outside every
// namespace, because the registration function it declares is a global one.
static void register_theme_images() {
    // The initialiser of a function-local static runs once, so the resource is registered on the
    // first call and later calls do nothing more.
    static const bool registered = [] {
        Q_INIT_RESOURCE(ui_theme);
        return true;
    }();
    (void)registered;
}

namespace casebind::ui {

namespace detail {

// Compares the name exactly, case included: "win32" gets the Segoe UI stack, while "linux", an
// empty name or "Win32" all fall through to the last line. The results are string literals, so
// callers may keep the pointer for the life of the program. Names are already quoted for direct
// use as a font-family value.
const char* font_stack_for(std::string_view platform_name) {
    if (platform_name == "darwin") return "\"Helvetica Neue\", \"Arial\", sans-serif";
    if (platform_name == "win32") return "\"Segoe UI\", \"Arial\", sans-serif";
    return "\"Inter\", \"Noto Sans\", \"DejaVu Sans\", sans-serif";
}

// Looks the platform up once and keeps the pointer, so every later call gives the same stack.
const char* font_stack() {
    static const char* const stack = font_stack_for(lexora::current_platform().name);
    return stack;
}

namespace {

using Property = std::pair<const char*, std::string>;

// Formats a pixel length: px(8) gives "8px".
std::string px(int value) { return std::to_string(value) + "px"; }
// Makes a std::string of a colour constant so that it can be joined with +, as in "1px solid " +
// c(BORDER); two plain character pointers cannot be added.
std::string c(const char* constant) { return constant; }

// Appends one block, with each property on its own indented line and a blank line after the brace:
// {"height", "1px"} becomes "    height: 1px;". Properties are written in the order given, which
// matters when a shorthand is refined: QGroupBox sets padding first and padding-top after it, and
// the reverse order would lose the 24px. Nothing is escaped, so values must already be valid style
// sheet text.
void rule(std::string& out, const char* selector, std::initializer_list<Property> properties) {
    out += selector;
    out += " {\n";
    for (const auto& [name, value] : properties) {
        out += "    ";
        out += name;
        out += ": ";
        out += value;
        out += ";\n";
    }
    out += "}\n\n";
}

// The seven indicator rules of one button family; only the indicator's corner radius differs.
void toggle_rules(std::string& out, const std::string& widget, const char* indicator_radius) {
    // Returns a temporary string, which lives until the end of the full statement; the c_str()
    // pointers passed to rule below are therefore valid for that call but must not be stored.
    auto sel = [&](const char* suffix) { return widget + suffix; };
    rule(out, sel("").c_str(), {{"spacing", "8px"}});
    rule(out, sel(":disabled").c_str(), {{"color", c(TEXT_SECONDARY)}});
    rule(out, sel("::indicator").c_str(),
         {{"width", "18px"}, {"height", "18px"}, {"border-radius", indicator_radius}, {"border", "2px solid #9E9E9E"}});
    rule(out, sel("::indicator:checked").c_str(),
         {{"background-color", c(PRIMARY)}, {"border-color", c(PRIMARY)}});
    rule(out, sel("::indicator:hover:!disabled").c_str(), {{"border-color", c(PRIMARY)}});
    rule(out, sel("::indicator:disabled").c_str(), {{"border-color", "#D0D0D0"}, {"background-color", "#F5F5F5"}});
    // A ticked, disabled indicator matches the :checked, :disabled and :checked:disabled rules.
    // The last names two states and so outweighs the others, giving a #BDBDBD fill; without it the
    // :disabled rule would paint ticked and unticked boxes the same #F5F5F5.
    rule(out, sel("::indicator:checked:disabled").c_str(),
         {{"background-color", "#BDBDBD"}, {"border-color", "#BDBDBD"}});
}

}  // namespace

// Builds the whole sheet from scratch on each call. The parameter hides the function font_stack()
// inside this body, so the caller decides which platform's fonts are used. Images must be
// registered before Qt resolves the url() in the sheet, hence the call at the top.
QString build_stylesheet(const char* font_stack) {
    register_theme_images();
    std::string s;

    // Global
    rule(s, "QMainWindow", {{"background-color", c(BACKGROUND)}});
    // A type selector also matches subclasses, so this reaches every widget. It weighs the same as
    // QPushButton or QHeaderView selectors, so it has to stay ahead of them; placed later, it
    // would undo their own colours and font sizes.
    rule(s, "QWidget", {{"font-family", font_stack}, {"font-size", "13px"}, {"color", c(TEXT_PRIMARY)}});

    // Group boxes: the window's steps are drawn as cards.
    rule(s, "QGroupBox",
         {{"background-color", c(SURFACE)},
          {"border", "1px solid " + c(BORDER)},
          {"border-radius", px(CARD_RADIUS)},
          {"margin-top", "12px"},
          {"padding", px(CARD_PADDING)},
          {"padding-top", "24px"},
          {"font-weight", "bold"},
          {"font-size", "13px"}});
    // The title is placed in the box's margin area, where the 12px top margin makes room for it;
    // the 24px top padding keeps the contents clear of it.
    rule(s, "QGroupBox::title",
         {{"subcontrol-origin", "margin"},
          {"subcontrol-position", "top left"},
          {"padding", "2px 8px"},
          {"color", c(PRIMARY)},
          {"font-weight", "bold"}});

    // Buttons
    rule(s, "QPushButton",
         {{"background-color", c(SURFACE)},
          {"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"padding", "6px 16px"},
          {"min-height", "20px"}});
    rule(s, "QPushButton:hover", {{"background-color", "#F0F0F0"}, {"border-color", "#BDBDBD"}});
    // A pressed button is normally under the mouse as well and matches :hover too. Both selectors
    // weigh the same, so :pressed has to follow :hover to show.
    rule(s, "QPushButton:pressed", {{"background-color", "#E0E0E0"}});
    rule(s, "QPushButton:disabled", {{"color", c(TEXT_SECONDARY)}, {"background-color", "#F5F5F5"}});
    rule(s, "QPushButton#exportButton",
         {{"background-color", c(ACCENT)},
          {"color", c(TEXT_ON_PRIMARY)},
          {"border", "none"},
          {"border-radius", "6px"},
          {"padding", "12px 30px"},
          {"font-size", "16px"},
          {"font-weight", "bold"},
          {"min-height", "28px"}});
    // An object name outweighs any number of states, so the base rule for exportButton also beats
    // the general QPushButton:hover, :pressed and :disabled rules. Each state that should change
    // the background therefore needs its own rule with the name in it.
    rule(s, "QPushButton#exportButton:hover", {{"background-color", c(ACCENT_HOVER)}});
    rule(s, "QPushButton#exportButton:pressed", {{"background-color", "#004578"}});
    rule(s, "QPushButton#exportButton:disabled", {{"background-color", c(ACCENT_DISABLED)}, {"color", "#888888"}});

    // Line edits and combo boxes. A focused line edit trades 1px of padding for 1px of border
    // on each side, so its text does not move.
    rule(s, "QLineEdit",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"padding", "6px 8px"},
          {"background-color", c(SURFACE)},
          {"selection-background-color", c(PRIMARY_LIGHT)}});
    rule(s, "QLineEdit:focus", {{"border-color", c(BORDER_FOCUS)}, {"border-width", "2px"}, {"padding", "5px 7px"}});
    rule(s, "QLineEdit:disabled", {{"background-color", "#F5F5F5"}, {"color", c(TEXT_SECONDARY)}});
    rule(s, "QComboBox",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"padding", "6px 8px"},
          {"background-color", c(SURFACE)},
          {"min-height", "20px"}});
    rule(s, "QComboBox:focus", {{"border-color", c(BORDER_FOCUS)}, {"border-width", "2px"}});
    rule(s, "QComboBox::drop-down",
         {{"subcontrol-origin", "padding"},
          {"subcontrol-position", "top right"},
          {"width", "24px"},
          {"border-left", "1px solid " + c(BORDER)},
          {"border-top-right-radius", "4px"},
          {"border-bottom-right-radius", "4px"}});
    rule(s, "QComboBox QAbstractItemView",
         {{"border", "1px solid " + c(BORDER)},
          {"background-color", c(SURFACE)},
          {"selection-background-color", "#E8F5E9"},
          {"selection-color", c(TEXT_PRIMARY)}});

    // Check boxes, then radio buttons (a full circle).
    toggle_rules(s, "QCheckBox", "3px");
    toggle_rules(s, "QRadioButton", "9px");

    // Tree views and headers (the conversation list)
    rule(s, "QTreeView",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"background-color", c(SURFACE)},
          {"alternate-background-color", "#FAFAFA"},
          {"selection-background-color", "#E8F5E9"},
          {"selection-color", c(TEXT_PRIMARY)},
          {"outline", "none"}});
    // Another rule for this selector near the end adds only a border. Rules for one selector
    // combine property by property, so the padding and height given here still count.
    rule(s, "QTreeView::item", {{"padding", "4px 8px"}, {"min-height", "24px"}});
    rule(s, "QTreeView::item:hover", {{"background-color", "#F5F5F5"}});
    // Placed after the hover rule so that a selected row keeps its colour while the mouse is over
    // it.
    rule(s, "QTreeView::item:selected", {{"background-color", "#E8F5E9"}});
    rule(s, "QHeaderView::section",
         {{"background-color", "#F5F5F5"},
          {"border", "none"},
          {"border-bottom", "1px solid " + c(BORDER)},
          {"border-right", "1px solid " + c(BORDER)},
          {"padding", "6px 8px"},
          {"font-weight", "bold"},
          {"font-size", "12px"},
          {"color", c(TEXT_SECONDARY)}});

    // Progress bar, text browser, scroll bars
    rule(s, "QProgressBar",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"background-color", "#F5F5F5"},
          {"text-align", "center"},
          {"min-height", "16px"}});
    // The radius is the bar's 4px less its 1px border, so the filled part follows the inner edge
    // of the frame.
    rule(s, "QProgressBar::chunk", {{"background-color", c(PRIMARY)}, {"border-radius", "3px"}});
    rule(s, "QTextBrowser",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"background-color", c(SURFACE)},
          {"padding", "8px"},
          {"selection-background-color", c(PRIMARY_LIGHT)}});
    // The handle's 5px radius is half of this 10px width, which gives it round ends.
    rule(s, "QScrollBar:vertical", {{"background-color", "transparent"}, {"width", "10px"}, {"margin", "0"}});
    rule(s, "QScrollBar::handle:vertical",
         {{"background-color", "#C0C0C0"}, {"border-radius", "5px"}, {"min-height", "30px"}});
    rule(s, "QScrollBar::handle:vertical:hover", {{"background-color", "#A0A0A0"}});
    // With no height, the arrow buttons at both ends vanish; the horizontal bar does the same with
    // width.
    rule(s, "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", {{"height", "0"}});
    rule(s, "QScrollBar:horizontal", {{"background-color", "transparent"}, {"height", "10px"}, {"margin", "0"}});
    rule(s, "QScrollBar::handle:horizontal",
         {{"background-color", "#C0C0C0"}, {"border-radius", "5px"}, {"min-height", "30px"}});
    rule(s, "QScrollBar::handle:horizontal:hover", {{"background-color", "#A0A0A0"}});
    rule(s, "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal", {{"width", "0"}});

    // Date edits; the down arrow is a small triangle made of borders instead of an image.
    rule(s, "QDateEdit",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"padding", "6px 8px"},
          {"background-color", c(SURFACE)}});
    rule(s, "QDateEdit:focus", {{"border-color", c(BORDER_FOCUS)}, {"border-width", "2px"}});
    rule(s, "QDateEdit::drop-down",
         {{"subcontrol-origin", "padding"},
          {"subcontrol-position", "top right"},
          {"width", "28px"},
          {"border-left", "1px solid " + c(BORDER)},
          {"background-color", "#F0F0F0"}});
    rule(s, "QDateEdit::drop-down:hover", {{"background-color", "#E0E0E0"}});
    rule(s, "QDateEdit::down-arrow",
         {{"image", "none"},
          {"width", "0px"},
          {"height", "0px"},
          {"border-left", "5px solid transparent"},
          {"border-right", "5px solid transparent"},
          {"border-top", "6px solid #555555"},
          {"margin-top", "2px"}});

    // Menus
    rule(s, "QMenuBar",
         {{"background-color", c(SURFACE)}, {"border-bottom", "1px solid " + c(BORDER)}, {"padding", "2px"}});
    rule(s, "QMenuBar::item", {{"padding", "6px 12px"}, {"border-radius", "4px"}});
    // In menu bars and menus, :selected means the entry under the mouse or reached with the
    // keyboard, so this is their hover look.
    rule(s, "QMenuBar::item:selected", {{"background-color", "#E8F5E9"}});
    rule(s, "QMenu",
         {{"background-color", c(SURFACE)},
          {"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"padding", "4px"}});
    rule(s, "QMenu::item", {{"padding", "6px 24px"}, {"border-radius", "3px"}});
    rule(s, "QMenu::item:selected", {{"background-color", "#E8F5E9"}});
    rule(s, "QMenu::separator", {{"height", "1px"}, {"background-color", c(BORDER)}, {"margin", "4px 8px"}});

    // Separators (frame shape 4 is a horizontal line), labels, splitter
    rule(s, "QFrame[frameShape=\"4\"]", {{"color", c(BORDER)}, {"max-height", "1px"}});
    // These label rules match by object name, as do those for exportButton, sourceTile, wizardNav
    // and the two nav buttons. The widget has to carry exactly that name; after a rename on one
    // side only, the style is lost without an error.
    rule(s, "QLabel#sectionHeader", {{"color", c(PRIMARY)}, {"font-weight", "bold"}, {"font-size", "13px"}});
    rule(s, "QLabel#subtleLabel", {{"color", c(TEXT_SECONDARY)}, {"font-size", "12px"}});
    rule(s, "QLabel#linkLabel", {{"color", c(TEXT_LINK)}, {"font-size", "12px"}});
    rule(s, "QLabel#statusLabel", {{"color", c(TEXT_SECONDARY)}, {"font-size", "12px"}, {"padding", "4px 0"}});
    rule(s, "QSplitter::handle", {{"background-color", c(BORDER)}, {"height", "1px"}});

    // Tabs
    rule(s, "QTabWidget::pane",
         {{"border", "1px solid " + c(BORDER)},
          {"border-radius", "4px"},
          {"background-color", c(SURFACE)},
          {"top", "-1px"}});
    rule(s, "QTabWidget::tab-bar", {{"alignment", "left"}});
    rule(s, "QTabBar::tab",
         {{"padding", "10px 22px"},
          {"margin-right", "2px"},
          {"border", "1px solid " + c(BORDER)},
          {"border-bottom", "none"},
          {"border-top-left-radius", "6px"},
          {"border-top-right-radius", "6px"},
          {"background-color", "#EEEEEE"},
          {"color", c(TEXT_SECONDARY)},
          {"font-size", "13px"},
          {"font-weight", "500"},
          {"min-width", "90px"}});
    // The selected tab takes the pane's background, and the pane is shifted up by 1px to meet the
    // tab bar, so tab and page look like one surface.
    rule(s, "QTabBar::tab:selected",
         {{"background-color", c(SURFACE)},
          {"color", c(PRIMARY)},
          {"font-weight", "bold"},
          {"border-bottom", "2px solid " + c(PRIMARY)}});
    // Without :!selected this later rule would also match the selected tab and turn it grey under
    // the mouse.
    rule(s, "QTabBar::tab:hover:!selected:!disabled", {{"background-color", "#E0E0E0"}, {"color", c(TEXT_PRIMARY)}});
    rule(s, "QTabBar::tab:disabled", {{"color", "#BDBDBD"}, {"background-color", "#F5F5F5"}});

    // Source tiles and wizard navigation
    rule(s, "QToolButton#sourceTile",
         {{"background-color", c(SURFACE)},
          {"border", "2px solid " + c(BORDER)},
          {"border-radius", "12px"},
          {"padding", "16px"},
          {"font-size", "15px"},
          {"font-weight", "600"},
          {"color", c(TEXT_PRIMARY)},
          {"min-width", "180px"},
          {"min-height", "180px"}});
    rule(s, "QToolButton#sourceTile:hover", {{"border-color", c(PRIMARY_LIGHT)}, {"background-color", "#F5FAF5"}});
    // Follows the hover rule, which weighs the same, so a chosen tile keeps its border and fill
    // under the mouse. The :checked state exists only on a tool button that was made checkable.
    rule(s, "QToolButton#sourceTile:checked",
         {{"border-color", c(PRIMARY)}, {"background-color", "#E8F5E9"}, {"color", c(PRIMARY)}});
    rule(s, "QWidget#wizardNav", {{"background-color", c(SURFACE)}, {"border-top", "1px solid " + c(BORDER)}});
    rule(s, "QPushButton#navNext",
         {{"background-color", c(PRIMARY)},
          {"color", c(TEXT_ON_PRIMARY)},
          {"border", "none"},
          {"border-radius", "4px"},
          {"padding", "8px 22px"},
          {"font-weight", "bold"},
          {"min-height", "22px"}});
    rule(s, "QPushButton#navNext:hover", {{"background-color", c(PRIMARY_LIGHT)}});
    // Comes after the hover rule so that the disabled look wins if both states apply.
    rule(s, "QPushButton#navNext:disabled", {{"background-color", c(ACCENT_DISABLED)}, {"color", "#888888"}});
    // Changes only padding and height; colours, border and the hover, pressed and disabled looks
    // come from the general QPushButton rules.
    rule(s, "QPushButton#navPrev", {{"padding", "8px 18px"}, {"min-height", "22px"}});

    // Tooltips
    rule(s, "QToolTip",
         {{"background-color", "#333333"},
          {"color", "white"},
          {"border", "none"},
          {"border-radius", "4px"},
          {"padding", "6px 10px"},
          {"font-size", "12px"}});

    // Repairs that come last so every rule above keeps its place.
    // Once its drop-down has a styled border, the combo box draws its arrow only from a
    // ::down-arrow rule, and draws none without one. The arrow is an image: Qt draws a border
    // beside a transparent one square, so a triangle made of borders comes out as a bar.
    rule(s, "QComboBox::down-arrow",
         {{"image", "url(:/casebind/theme/down_arrow.xpm)"}, {"width", "9px"}, {"height", "5px"}});
    // The stylesheet lays an item out with its padding only when the item's rule has something
    // to draw; otherwise the base style draws it without the padding. The hover and selection
    // rules bring a background, so those items alone were padded and their text jumped sideways.
    // An empty border gives every item something to draw, and so the same padded layout.
    rule(s, "QTreeView::item", {{"border", "none"}});

    while (!s.empty() && s.back() == '\n') s.pop_back();
    // Each rule ends with a blank line, so the trimming removes two line breaks and this puts one
    // back: the text ends in exactly one.
    s += '\n';
    return QString::fromStdString(s);
}

}  // namespace detail

// Sets the colours for whatever is drawn from the palette and not from the sheet. Several values
// are repeated there as literals, for example #FAFAFA for alternate rows and #E8F5E9 for
// selections, so a change to one has to be made in both places.
void apply_light_palette(QApplication& app) {
    QPalette palette;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, BACKGROUND},
        {QPalette::WindowText, TEXT_PRIMARY},
        {QPalette::Base, SURFACE},
        {QPalette::AlternateBase, "#FAFAFA"},
        {QPalette::ToolTipBase, "#333333"},
        {QPalette::ToolTipText, "#FFFFFF"},
        {QPalette::PlaceholderText, TEXT_SECONDARY},
        {QPalette::Text, TEXT_PRIMARY},
        {QPalette::BrightText, "#FFFFFF"},
        {QPalette::Button, SURFACE},
        {QPalette::ButtonText, TEXT_PRIMARY},
        {QPalette::Highlight, "#E8F5E9"},
        {QPalette::HighlightedText, TEXT_PRIMARY},
        {QPalette::Link, TEXT_LINK},
        {QPalette::LinkVisited, TEXT_LINK},
    };
    // Without a colour group, setColor fills the active, inactive and disabled groups alike.
    for (const auto& [role, colour] : roles) palette.setColor(role, QColor(colour));
    // Has to run after the loop above, which would otherwise overwrite the disabled text colours
    // with the normal ones.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, QColor(TEXT_SECONDARY));
    app.setPalette(palette);
}

// Builds the sheet on the first call and returns the same object from then on, so the reference
// stays valid until the program exits and repeated calls cost nothing.
const QString& get_stylesheet() {
    static const QString sheet = detail::build_stylesheet(detail::font_stack());
    return sheet;
}

}  // namespace casebind::ui
