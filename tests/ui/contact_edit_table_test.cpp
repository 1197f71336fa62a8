/*
 * Drives a ContactEditTable and a ClickableLabel and checks what listeners and the user would
 * notice. The table fixture appends each nameEdited signal to a list, so a test fills the table,
 * changes items through the model or sends key events, and compares the list with the edits it
 * expects. The label test routes web addresses to an object inside the process, so a press can be
 * observed without starting a browser.
 */
#include "ui/contact_edit_table.h"

#include <QDesktopServices>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QUrl>

#include "ui/clickable_label.h"
#include "ui/gui_test_app.h"

namespace {

using casebind::ui::ClickableLabel;
using casebind::ui::ContactEditTable;
using casebind::ui::ContactEntry;

// Each test gets a new fixture object, so the table starts unfilled and `edits` starts empty; the
// counts the tests compare rely on that.
struct TableTest : ::testing::Test {
    ContactEditTable table;
    QList<QPair<QString, QString>> edits;

    void SetUp() override {
        QObject::connect(&table, &ContactEditTable::nameEdited,
                         [this](const QString& phone, const QString& name) { edits.append({phone, name}); });
    }
    // The tests use the result without a null check, so the table has to keep a QStandardItemModel
    // as its model.
    QStandardItemModel* model() { return qobject_cast<QStandardItemModel*>(table.model()); }
    // The tests address these rows by number, so their order matters: row 0 is the owner, row 1
    // has an avatar but no name, and row 2 has no normalised phone. A new contact belongs at the
    // end, and the row counts change with it.
    void fill() {
        QImage avatar(32, 32, QImage::Format_ARGB32_Premultiplied);
        avatar.fill(Qt::blue);
        table.set_contacts({
            {"5550100", "(555) 010-0100", QString("Me"), true, std::nullopt},
            {"5550199", "(555) 010-0199", std::nullopt, false, casebind::ui::avatar_icon_from_image(avatar)},
            {"", "friend@example.com", QString("Friend"), false, std::nullopt},
        });
    }
};

TEST_F(TableTest, Construction) {
    EXPECT_EQ(model()->columnCount(), 2);
    EXPECT_EQ(model()->headerData(0, Qt::Horizontal).toString(), "Phone");
    EXPECT_EQ(model()->headerData(1, Qt::Horizontal).toString(), "Display Name");
    EXPECT_EQ(table.iconSize(), QSize(32, 32));
    EXPECT_FALSE(table.verticalHeader()->isVisible());
    EXPECT_EQ(table.verticalHeader()->defaultSectionSize(), 44);
    EXPECT_FALSE(table.showGrid());
    EXPECT_EQ(table.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(table.horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(table.horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    EXPECT_EQ(table.horizontalHeader()->minimumSectionSize(), 140);
}

TEST_F(TableTest, FillingIsSilentAndAnEditReportsTheNormalisedPhone) {
    fill();
    EXPECT_TRUE(edits.isEmpty());
    ASSERT_EQ(table.row_count(), 3);
    EXPECT_EQ(model()->item(1, 0)->text(), "(555) 010-0199");
    // The cell shows the formatted phone, while the normalised one travels in PHONE_ROLE. A
    // missing name appears as empty text, not as the phone.
    EXPECT_EQ(model()->item(1, 0)->data(ContactEditTable::PHONE_ROLE).toString(), "5550199");
    EXPECT_EQ(model()->item(1, 1)->text(), "");

    // Changing the item's text through the model takes the place of typing, so the signal is
    // checked without an editor.
    model()->item(1, 1)->setText("Mum");
    ASSERT_EQ(edits.size(), 1);
    EXPECT_EQ(edits[0], qMakePair(QString("5550199"), QString("Mum")));

    // Without a normalised phone, the display phone names the contact.
    model()->item(2, 1)->setText("Best Friend");
    ASSERT_EQ(edits.size(), 2);
    EXPECT_EQ(edits[1], qMakePair(QString("friend@example.com"), QString("Best Friend")));

    // Refilling is silent too.
    fill();
    EXPECT_EQ(edits.size(), 2);
    EXPECT_EQ(table.row_count(), 3);
}

TEST_F(TableTest, OwnerIsBoldAndAvatarsOnlyWhereGiven) {
    fill();
    EXPECT_TRUE(model()->item(0, 0)->font().bold());
    EXPECT_TRUE(model()->item(0, 1)->font().bold());
    // Row and column are streamed side by side, so a failure ending in 10 means row 1, column 0.
    for (int row : {1, 2})
        for (int column : {0, 1}) EXPECT_FALSE(model()->item(row, column)->font().bold()) << row << column;
    EXPECT_TRUE(model()->item(0, 0)->icon().isNull());
    EXPECT_FALSE(model()->item(1, 0)->icon().isNull());
}

// The line edit the table opened over a cell, if any.
QLineEdit* open_editor(const ContactEditTable& table) {
    // A line edit that has been closed can remain a hidden child until Qt deletes it, so only a
    // visible one counts as open.
    for (QLineEdit* editor : table.viewport()->findChildren<QLineEdit*>())
        if (editor->isVisible()) return editor;
    return nullptr;
}

TEST_F(TableTest, OnlyNamesCanBeEdited) {
    fill();
    // An editor counts as open only when it is visible, which needs a shown table; the event loop
    // turn lets the layout settle first.
    table.resize(500, 300);
    table.show();
    QApplication::processEvents();
    EXPECT_FALSE(model()->item(1, 0)->isEditable());
    EXPECT_TRUE(model()->item(1, 1)->isEditable());

    table.setCurrentIndex(model()->index(1, 0));
    // Typing a character and pressing F2 are the usual ways to begin editing a cell. Neither may
    // open an editor on a phone or change its text.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(&table, &key);
    QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
    QApplication::sendEvent(&table, &f2);
    EXPECT_EQ(open_editor(table), nullptr);
    EXPECT_EQ(model()->item(1, 0)->text(), "(555) 010-0199");

    // Moving onto a name starts editing it.
    table.setCurrentIndex(model()->index(1, 1));
    // Stops the test here if no editor opened, because the next line dereferences the pointer.
    // Opening the editor alone must not report an edit.
    ASSERT_NE(open_editor(table), nullptr);
    EXPECT_EQ(open_editor(table)->text(), "");
    EXPECT_TRUE(edits.isEmpty());
}

TEST_F(TableTest, PhoneColumnIsWidenedToFitItsText) {
    fill();
    // This is the longest text that fill() puts in the phone column. The column must leave at
    // least 24 px beyond it.
    const int text_width = table.fontMetrics().horizontalAdvance("friend@example.com");
    EXPECT_GE(table.columnWidth(0), text_width + 24);
}

// Catches what the label would open in the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // The URL handler is registered by this slot's name and invoked through the meta-object, so
    // Q_OBJECT, the name and the QUrl parameter must stay in step with setUrlHandler().
    void open(const QUrl& url) { opened << url; }
};

// sendEvent() delivers the press before it returns, so callers can check the effects at once. No
// release follows: the press alone must trigger the label.
void press(QWidget& widget) {
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(2, 2), widget.mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

TEST(ClickableLabelTest, PressOpensTheAddressWhenSetAndAlwaysEmits) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("http", &catcher, "open");

    ClickableLabel label("Privacy Policy");
    int clicks = 0;
    QObject::connect(&label, &ClickableLabel::clicked, [&] { ++clicks; });
    EXPECT_EQ(label.text(), "Privacy Policy");
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(label.styleSheet().contains("#2196F3"));
    EXPECT_TRUE(label.styleSheet().contains("text-decoration: underline;"));

    press(label);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(catcher.opened.isEmpty());

    // An empty address counts as none: the click is still emitted, but nothing is opened.
    label.set_url(QString(""));
    press(label);
    EXPECT_EQ(clicks, 2);
    EXPECT_TRUE(catcher.opened.isEmpty());

    label.set_url(QString("https://casebind.example/docs/privacy"));
    press(label);
    EXPECT_EQ(clicks, 3);
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0], QUrl("https://casebind.example/docs/privacy"));

    // Handlers belong to the whole process, so they are removed while the catcher still exists and
    // later tests get the default behaviour back.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
}

}  // namespace

#include "contact_edit_table_test.moc"
