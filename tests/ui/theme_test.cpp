/*
 * Checks the stylesheet's text, the light palette and the pixels that result from the sheet. The
 * text tests split the sheet into selectors and properties with a small parser and compare them
 * with literal tables, so spacing is free while order and values are fixed. The drawing tests show
 * real widgets, let the event loop polish and lay them out, then grab images and examine single
 * pixels. The palette test changes the palette of the whole application, and the change lasts
 * beyond that test.
 */
#include "ui/theme.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QGroupBox>
#include <QHoverEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "support/platform.h"
#include "ui/checkable_tree_view.h"
#include "ui/gui_test_app.h"

namespace {

using casebind::ui::get_stylesheet;

// One parsed block of the sheet. Properties are a list of pairs, not a map, because their order
// counts: QGroupBox sets `padding` and then overrides part of it with `padding-top`, and a
// repeated name would remain visible.
struct Rule {
    std::string selector;
    std::vector<std::pair<std::string, std::string>> properties;
};

// Strips spaces, newlines and tabs from both ends and keeps those inside: " a b " has its first
// other character at 1 and its last at 3, so three characters remain. Blank text gives an empty
// string, and then `e` is not used.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \n\t");
    const auto e = s.find_last_not_of(" \n\t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads "selector { name: value; ... }" rules in order, whatever the layout between them.
std::vector<Rule> parse_rules(const std::string& sheet) {
    std::vector<Rule> rules;
    std::size_t pos = 0;
    while (true) {
        const auto open = sheet.find('{', pos);
        if (open == std::string::npos) break;
        // The next closing brace ends the rule, so blocks are taken to be flat and closed.
        const auto close = sheet.find('}', open);
        // Everything between the previous rule and the brace is the selector, so a comma list such
        // as "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical" stays one string, and
        // the expected tables must spell it that way.
        Rule rule{trimmed(sheet.substr(pos, open - pos)), {}};
        std::string body = sheet.substr(open + 1, close - open - 1);
        std::size_t start = 0;
        while (start < body.size()) {
            auto end = body.find(';', start);
            // The last declaration may lack its semicolon. In "a: 1; b: 2" the first piece ends at
            // 4, the second finds no semicolon and ends at 10, the length, and `start` becomes 11,
            // which stops the loop.
            if (end == std::string::npos) end = body.size();
            const std::string decl = trimmed(body.substr(start, end - start));
            // Skips the blank piece that remains after the last semicolon.
            if (!decl.empty()) {
                // Splits at the first colon only, so values may contain more of them: "image:
                // url(:/casebind/theme/down_arrow.xpm)" gives the name `image` and keeps the
                // resource path whole.
                const auto colon = decl.find(':');
                rule.properties.emplace_back(trimmed(decl.substr(0, colon)), trimmed(decl.substr(colon + 1)));
            }
            start = end + 1;
        }
        rules.push_back(std::move(rule));
        pos = close + 1;
    }
    // Anything but whitespace after the last rule is text the loop could not read as a rule. The
    // failure is recorded in whichever test called the parser.
    EXPECT_EQ(trimmed(sheet.substr(pos)), "");
    return rules;
}

std::vector<Rule> sheet_rules() { return parse_rules(get_stylesheet().toStdString()); }

TEST(Stylesheet, RulesComeInTheirOrder) {
    // Order affects the result, because of two matching rules with equal specificity the later one
    // wins. QPushButton:disabled follows :hover and :pressed, for example, so its values prevail
    // where they overlap. A new rule has to be entered here at its exact place.
    const std::vector<std::string> expected = {
        "QMainWindow", "QWidget",
        "QGroupBox", "QGroupBox::title",
        "QPushButton", "QPushButton:hover", "QPushButton:pressed", "QPushButton:disabled",
        "QPushButton#exportButton", "QPushButton#exportButton:hover", "QPushButton#exportButton:pressed",
        "QPushButton#exportButton:disabled",
        "QLineEdit", "QLineEdit:focus", "QLineEdit:disabled", "QComboBox", "QComboBox:focus",
        "QComboBox::drop-down", "QComboBox QAbstractItemView",
        "QCheckBox", "QCheckBox:disabled", "QCheckBox::indicator", "QCheckBox::indicator:checked",
        "QCheckBox::indicator:hover:!disabled", "QCheckBox::indicator:disabled",
        "QCheckBox::indicator:checked:disabled",
        "QRadioButton", "QRadioButton:disabled", "QRadioButton::indicator", "QRadioButton::indicator:checked",
        "QRadioButton::indicator:hover:!disabled", "QRadioButton::indicator:disabled",
        "QRadioButton::indicator:checked:disabled",
        "QTreeView", "QTreeView::item", "QTreeView::item:hover", "QTreeView::item:selected", "QHeaderView::section",
        "QProgressBar", "QProgressBar::chunk", "QTextBrowser", "QScrollBar:vertical", "QScrollBar::handle:vertical",
        "QScrollBar::handle:vertical:hover", "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
        "QScrollBar:horizontal", "QScrollBar::handle:horizontal", "QScrollBar::handle:horizontal:hover",
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal",
        "QDateEdit", "QDateEdit:focus", "QDateEdit::drop-down", "QDateEdit::drop-down:hover", "QDateEdit::down-arrow",
        "QMenuBar", "QMenuBar::item", "QMenuBar::item:selected", "QMenu", "QMenu::item", "QMenu::item:selected",
        "QMenu::separator",
        "QFrame[frameShape=\"4\"]", "QLabel#sectionHeader", "QLabel#subtleLabel", "QLabel#linkLabel",
        "QLabel#statusLabel", "QSplitter::handle",
        "QTabWidget::pane", "QTabWidget::tab-bar", "QTabBar::tab", "QTabBar::tab:selected",
        "QTabBar::tab:hover:!selected:!disabled", "QTabBar::tab:disabled",
        "QToolButton#sourceTile", "QToolButton#sourceTile:hover", "QToolButton#sourceTile:checked",
        "QWidget#wizardNav", "QPushButton#navNext", "QPushButton#navNext:hover", "QPushButton#navNext:disabled",
        "QPushButton#navPrev",
        "QToolTip",
        // Repairs appended after the tables.
        "QComboBox::down-arrow", "QTreeView::item",
    };
    std::vector<std::string> selectors;
    for (const auto& rule : sheet_rules()) selectors.push_back(rule.selector);
    EXPECT_EQ(selectors, expected);
}

TEST(Stylesheet, SampleValuesOfEveryTable) {
    using Props = std::vector<std::pair<std::string, std::string>>;
    // Each entry gives the complete property list of its selector in sheet order, so an added,
    // missing or moved property fails too. The entries themselves may stand in any order, since
    // each one is looked up by selector.
    const std::vector<std::pair<std::string, Props>> expected = {
        {"QMainWindow", {{"background-color", "#FAFAFA"}}},
        {"QWidget",
         {{"font-family", casebind::ui::detail::font_stack()},
          {"font-size", "13px"},
          {"color", "#212121"}}},
        {"QGroupBox",
         {{"background-color", "#FFFFFF"}, {"border", "1px solid #E0E0E0"}, {"border-radius", "8px"},
          {"margin-top", "12px"}, {"padding", "12px"}, {"padding-top", "24px"}, {"font-weight", "bold"},
          {"font-size", "13px"}}},
        {"QPushButton#exportButton",
         {{"background-color", "#0078D4"}, {"color", "#FFFFFF"}, {"border", "none"}, {"border-radius", "6px"},
          {"padding", "12px 30px"}, {"font-size", "16px"}, {"font-weight", "bold"}, {"min-height", "28px"}}},
        {"QPushButton#exportButton:disabled", {{"background-color", "#CCCCCC"}, {"color", "#888888"}}},
        {"QLineEdit:focus", {{"border-color", "#1B5E20"}, {"border-width", "2px"}, {"padding", "5px 7px"}}},
        {"QComboBox QAbstractItemView",
         {{"border", "1px solid #E0E0E0"}, {"background-color", "#FFFFFF"},
          {"selection-background-color", "#E8F5E9"}, {"selection-color", "#212121"}}},
        {"QCheckBox::indicator",
         {{"width", "18px"}, {"height", "18px"}, {"border-radius", "3px"}, {"border", "2px solid #9E9E9E"}}},
        {"QRadioButton::indicator",
         {{"width", "18px"}, {"height", "18px"}, {"border-radius", "9px"}, {"border", "2px solid #9E9E9E"}}},
        {"QRadioButton::indicator:checked:disabled", {{"background-color", "#BDBDBD"}, {"border-color", "#BDBDBD"}}},
        {"QHeaderView::section",
         {{"background-color", "#F5F5F5"}, {"border", "none"}, {"border-bottom", "1px solid #E0E0E0"},
          {"border-right", "1px solid #E0E0E0"}, {"padding", "6px 8px"}, {"font-weight", "bold"},
          {"font-size", "12px"}, {"color", "#757575"}}},
        {"QScrollBar::handle:horizontal",
         {{"background-color", "#C0C0C0"}, {"border-radius", "5px"}, {"min-height", "30px"}}},
        {"QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal", {{"width", "0"}}},
        {"QDateEdit::down-arrow",
         {{"image", "none"}, {"width", "0px"}, {"height", "0px"}, {"border-left", "5px solid transparent"},
          {"border-right", "5px solid transparent"}, {"border-top", "6px solid #555555"}, {"margin-top", "2px"}}},
        {"QMenu::separator", {{"height", "1px"}, {"background-color", "#E0E0E0"}, {"margin", "4px 8px"}}},
        {"QLabel#statusLabel", {{"color", "#757575"}, {"font-size", "12px"}, {"padding", "4px 0"}}},
        {"QFrame[frameShape=\"4\"]", {{"color", "#E0E0E0"}, {"max-height", "1px"}}},
        {"QTabBar::tab:selected",
         {{"background-color", "#FFFFFF"}, {"color", "#1B5E20"}, {"font-weight", "bold"},
          {"border-bottom", "2px solid #1B5E20"}}},
        {"QToolButton#sourceTile:hover", {{"border-color", "#4CAF50"}, {"background-color", "#F5FAF5"}}},
        {"QPushButton#navPrev", {{"padding", "8px 18px"}, {"min-height", "22px"}}},
        {"QToolTip",
         {{"background-color", "#333333"}, {"color", "white"}, {"border", "none"}, {"border-radius", "4px"},
          {"padding", "6px 10px"}, {"font-size", "12px"}}},
        {"QTreeView::item", {{"padding", "4px 8px"}, {"min-height", "24px"}}},
        {"QComboBox::down-arrow",
         {{"image", "url(:/casebind/theme/down_arrow.xpm)"}, {"width", "9px"}, {"height", "5px"}}},
    };
    const auto rules = sheet_rules();
    for (const auto& [selector, properties] : expected) {
        // The search stops at the first match. QTreeView::item occurs twice in the sheet, so its
        // entry is compared with the earlier rule, and the later one is checked after the loop.
        auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.selector == selector; });
        // Ends the test if the selector is missing, because the next line dereferences the
        // iterator.
        ASSERT_NE(it, rules.end()) << selector;
        EXPECT_EQ(it->properties, properties) << selector;
    }
    // The second item rule, appended last, only adds an empty border to the table's first one.
    EXPECT_EQ(rules.back().properties, (Props{{"border", "none"}}));
}

TEST(Stylesheet, SameTextEveryCallAndOnlyTheFontStackDependsOnThePlatform) {
    EXPECT_EQ(get_stylesheet(), get_stylesheet());
    // Ties the public function to the builder: the sheet in use is the one built with this
    // platform's font stack.
    EXPECT_EQ(get_stylesheet(), casebind::ui::detail::build_stylesheet(casebind::ui::detail::font_stack()));

    using casebind::ui::detail::font_stack_for;
    // These are C strings, so their characters are compared, not their addresses.
    EXPECT_STREQ(font_stack_for("darwin"), "\"Helvetica Neue\", \"Arial\", sans-serif");
    EXPECT_STREQ(font_stack_for("win32"), "\"Segoe UI\", \"Arial\", sans-serif");
    EXPECT_STREQ(font_stack_for("linux"), "\"Inter\", \"Noto Sans\", \"DejaVu Sans\", sans-serif");
    EXPECT_STREQ(casebind::ui::detail::font_stack(), font_stack_for(casebind::test::on_windows ? "win32" : "linux"));

    // Builds the sheet with the macOS fonts and then swaps that font stack for the current one. If
    // the result equals the normal sheet, nothing else in it varied with the fonts.
    QString mac = casebind::ui::detail::build_stylesheet(font_stack_for("darwin"));
    mac.replace(font_stack_for("darwin"), casebind::ui::detail::font_stack());
    EXPECT_EQ(mac, get_stylesheet());
}

TEST(LightPalette, SetsEveryRoleInAllGroupsAndDimsDisabledText) {
    // A dark scheme first, as macOS dark mode would give.
    QPalette dark;
    // Grounds start black and texts white, the opposite of what is expected, so one of these roles
    // left untouched by apply_light_palette() would show up below.
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) dark.setColor(role, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) dark.setColor(role, Qt::white);
    QApplication::setPalette(dark);
    casebind::ui::apply_light_palette(*qApp);

    // The colour each role must have in the active and inactive groups, and in the disabled group
    // as well unless the role is listed as dimmed below.
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, "#FAFAFA"},      {QPalette::WindowText, "#212121"}, {QPalette::Base, "#FFFFFF"},
        {QPalette::AlternateBase, "#FAFAFA"}, {QPalette::ToolTipBase, "#333333"}, {QPalette::ToolTipText, "#FFFFFF"},
        {QPalette::PlaceholderText, "#757575"}, {QPalette::Text, "#212121"},   {QPalette::BrightText, "#FFFFFF"},
        {QPalette::Button, "#FFFFFF"},      {QPalette::ButtonText, "#212121"}, {QPalette::Highlight, "#E8F5E9"},
        {QPalette::HighlightedText, "#212121"}, {QPalette::Link, "#2196F3"},  {QPalette::LinkVisited, "#2196F3"},
    };
    const QPalette palette = QApplication::palette();
    // Text roles that turn to #757575 when disabled. PlaceholderText has that colour in every
    // group already, so it is not listed.
    const std::vector<QPalette::ColorRole> dimmed = {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                                      QPalette::HighlightedText};
    for (const auto& [role, colour] : roles) {
        EXPECT_EQ(palette.color(QPalette::Active, role), QColor(colour)) << role;
        EXPECT_EQ(palette.color(QPalette::Inactive, role), QColor(colour)) << role;
        // Text, for instance, is expected as #212121 when active or inactive and #757575 when
        // disabled, while Base stays #FFFFFF in all three.
        const bool dim = std::find(dimmed.begin(), dimmed.end(), role) != dimmed.end();
        EXPECT_EQ(palette.color(QPalette::Disabled, role), QColor(dim ? "#757575" : colour)) << role;
    }

    // A label created afterwards, with no style sheet of its own, shows that the new palette
    // reaches widgets and not just the application object.
    QLabel label("text");
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor("#212121"));
}

// The colour in the middle of a button's left edge, clear of its border and text.
QColor button_ground(QPushButton& button) {
    // grab() renders the widget anew, so a state changed just before the call, such as being
    // disabled, is already in the picture. For the export button, 30 px of side padding keeps the
    // text clear of x = 6, and half the height is away from its rounded corners.
    const QImage image = button.grab().toImage();
    return image.pixelColor(6, image.height() / 2);
}

TEST(Stylesheet, ExportButtonIsDrawnAccentAndGreyWhenDisabled) {
    QWidget window;
    window.setStyleSheet(get_stylesheet());
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton("Create Package", &window);
    // Selects the #exportButton rules; without the name the plain QPushButton rules would apply
    // and the colours below would not match.
    button->setObjectName("exportButton");
    layout->addWidget(button);
    window.resize(300, 100);
    window.show();
    // Lets the window be laid out before the button is grabbed, so the sample is taken at its
    // final size.
    QApplication::processEvents();

    EXPECT_EQ(button_ground(*button), QColor("#0078D4"));
    EXPECT_TRUE(button->font().bold());
    // The 16 px and bold values come from the sheet, so these two checks show that its font
    // properties reach the widget, not only its colours.
    EXPECT_EQ(button->font().pixelSize(), 16);
    button->setEnabled(false);
    EXPECT_EQ(button_ground(*button), QColor("#CCCCCC"));
}

// Compares the grey value with the middle of 0 to 255. The sheet's text colour #212121 has grey 33
// and counts as dark; its light border #E0E0E0 has 224 and does not.
bool is_dark(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)) < 128; }

TEST(Stylesheet, ComboBoxDrawsADownwardArrow) {
    QWidget window;
    window.setStyleSheet(get_stylesheet());
    auto* layout = new QVBoxLayout(&window);
    auto* combo = new QComboBox(&window);
    combo->addItem("iPhone (2024-03-28)");
    layout->addWidget(combo);
    window.resize(300, 80);
    window.show();
    QApplication::processEvents();

    // Dark pixels per line of the drop-down box: the right 24 px, inside a border of up to 2 px
    // (the focus border is dark too).
    const QImage image = combo->grab().toImage();
    // Holds one entry for each line that has dark pixels, from top to bottom; blank lines above
    // and below the arrow are left out so that the first and last entries belong to it.
    std::vector<int> widths;
    for (int y = 3; y < image.height() - 3; ++y) {
        int dark = 0;
        // Covers 21 columns: in a combo box 200 px wide, x runs from 176 to 196, and the last
        // three columns are left out for the border.
        for (int x = image.width() - 24; x < image.width() - 3; ++x) dark += is_dark(image, x, y);
        if (dark > 0) widths.push_back(dark);
    }
    // Must come before front() and back(), which need a list that is not empty. Three lines is the
    // least that counts as an arrow.
    ASSERT_GE(widths.size(), 3u) << "no arrow";
    // Only the first and last lines are compared: widths of 9, 7, 5 would pass and 5, 7, 9 would
    // fail.
    EXPECT_GT(widths.front(), widths.back()) << "not narrowing downwards";
}

// The leftmost column of a cell that holds a dark (text) pixel, or -1.
int first_text_column(const QImage& image, const QRect& cell) {
    // Columns form the outer loop, so the first hit is the leftmost dark pixel whatever its
    // height. QRect's right() and bottom() lie inside the rectangle, hence the inclusive
    // comparisons.
    for (int x = cell.left(); x <= cell.right(); ++x)
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            if (is_dark(image, x, y)) return x;
    return -1;
}

TEST(Stylesheet, ListTextKeepsItsPaddingWhenHoveredOrSelected) {
    casebind::ui::CheckableTreeView view({{"", 70, Qt::AlignCenter}, {"Contact", 220, Qt::AlignLeft | Qt::AlignVCenter}});
    view.setStyleSheet(get_stylesheet());
    // Three rows with the same text; the middle one is measured.
    for (int row = 0; row < 3; ++row) view.add_row(row, {QString(), "Ann Lee"});
    view.resize(400, 200);
    view.show();
    QApplication::processEvents();

    // visualRect() answers in viewport coordinates, so the viewport is grabbed below and not the
    // whole view, where the header would shift the rows.
    const QRect cell = view.visualRect(view.model()->index(1, 1));
    // Processes pending events before grabbing, so that a hover or selection made just before has
    // taken effect in the image.
    auto text_x = [&] {
        QApplication::processEvents();
        return first_text_column(view.viewport()->grab().toImage(), cell);
    };
    // The reference position for both comparisons. If no text were drawn it would be -1 and fail
    // the padding check, so the later checks cannot pass unnoticed on an empty cell.
    const int plain = text_x();
    EXPECT_GE(plain, cell.left() + 8);  // the item's horizontal padding

    // A hover event built by hand, with an old position outside the view, takes the place of a
    // real pointer. It goes to the viewport, since that is the widget under the mouse in an item
    // view.
    QHoverEvent hover(QEvent::HoverMove, cell.center(), view.viewport()->mapToGlobal(cell.center()), QPointF(-1, -1));
    QApplication::sendEvent(view.viewport(), &hover);
    EXPECT_EQ(text_x(), plain) << "hovered";

    // Making the cell current also selects it, so this measures the text under the selected rule.
    // The text must not move sideways when the state changes.
    view.setCurrentIndex(view.model()->index(1, 1));
    EXPECT_EQ(text_x(), plain) << "selected";
}

}  // namespace
