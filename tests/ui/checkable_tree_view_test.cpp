/*
 * Tests a list view with check boxes through its item model, its change signal and mouse events
 * sent to its viewport. The tests share one fixture, which builds a fresh view and counts the
 * signals in a counter. Several tests first set check states directly on the model, then reset
 * that counter, so that what follows is measured alone. Row IDs, search text and the has-name flag
 * are read back from the first item of a row.
 */
#include "ui/checkable_tree_view.h"

#include <cstdlib>

#include <QApplication>
#include <QBuffer>
#include <QHeaderView>
#include <QMouseEvent>
#include <QStandardItemModel>

#include "ui/avatars.h"
#include "ui/gui_test_app.h"
#include "ui/theme.h"

namespace {

using casebind::ui::CheckableTreeView;
using casebind::ui::ColumnSpec;

// The window's conversation list: check box, name, two counts, dates.
std::vector<ColumnSpec> conversation_columns() {
    // The widths 70 and 220 are pixels; the last column, given 0, is the one expected to stretch.
    return {{"", 70, Qt::AlignCenter},
            {"Contact", 220, Qt::AlignLeft | Qt::AlignVCenter},
            {"Messages", 90, Qt::AlignCenter},
            {"Attachments", 90, Qt::AlignCenter},
            {"Date Range", 0, Qt::AlignLeft | Qt::AlignVCenter}};
}

// The signal is connected in SetUp, so rows added and boxes checked by a test's own preparation
// can count as well.
struct ListTest : ::testing::Test {
    CheckableTreeView view{conversation_columns()};
    int changes = 0;

    void SetUp() override {
        QObject::connect(&view, &CheckableTreeView::checkStateChanged, [this] { ++changes; });
    }
    QStandardItemModel* model() { return qobject_cast<QStandardItemModel*>(view.model()); }
    // Rows "a".."e": has_name false for "b" and "d".
    void add_five() {
        // "555" occurs in the names of "b" and "d" alone and in none of the counts, so a search
        // for it finds exactly the rows without a contact name.
        const char* names[] = {"Alice Smith", "+1 555 0100", "Bob Jones", "+1 555 0199", "Carol White"};
        for (int i = 0; i < 5; ++i)
            view.add_row(QString(QChar('a' + i)), {QString(), names[i], i * 10, i, "2020"}, false, std::nullopt,
                         i != 1 && i != 3);
    }
    QStringList ids(const QList<QVariant>& values) {
        QStringList out;
        for (const auto& v : values) out << v.toString();
        return out;
    }
};

TEST_F(ListTest, ColumnsHeadersAndAlignments) {
    ASSERT_EQ(model()->columnCount(), 5);
    EXPECT_EQ(model()->headerData(1, Qt::Horizontal).toString(), "Contact");
    EXPECT_EQ(view.iconSize(), QSize(32, 32));
    EXPECT_FALSE(view.rootIsDecorated());
    EXPECT_TRUE(view.alternatingRowColors());
    EXPECT_EQ(view.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(view.columnWidth(1), 220);
    EXPECT_EQ(view.header()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(view.header()->sectionResizeMode(2), QHeaderView::Interactive);
    EXPECT_EQ(view.header()->sectionResizeMode(4), QHeaderView::Stretch);

    view.add_row(1, {QString(), "Alice", 12, 3, "2020"});
    for (int column : {2, 3}) {
        // A list that centres its headers but not its numbers looks broken: both are centred.
        EXPECT_EQ(model()->headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>(),
                  Qt::AlignCenter);
        EXPECT_EQ(model()->item(0, column)->textAlignment(), Qt::AlignCenter);
    }
    EXPECT_EQ(model()->item(0, 1)->textAlignment(), Qt::AlignLeft | Qt::AlignVCenter);

    // A lone column is both first and last; the fixed mode of the check box column wins over
    // stretching.
    CheckableTreeView single({{"Only", 0, Qt::AlignLeft}});
    EXPECT_EQ(single.header()->sectionResizeMode(0), QHeaderView::Fixed);
}

TEST_F(ListTest, AddRowStoresTheRowOnItsFirstItemWithoutNotifying) {
    const auto icon = casebind::ui::avatar_icon_from_image(QImage(32, 32, QImage::Format_ARGB32_Premultiplied));
    view.add_row(42, {QString(), "Alice Smith", 12, 3, "Jan 2020"}, true, std::nullopt, true, icon);
    view.add_row(43, {"x", "Bob"}, false, QString("Custom TEXT"), false);
    EXPECT_EQ(changes, 0);

    const QStandardItem* first = model()->item(0, 0);
    EXPECT_TRUE(first->isCheckable());
    EXPECT_EQ(first->checkState(), Qt::Checked);
    EXPECT_EQ(first->data(Qt::UserRole).toInt(), 42);
    // The cells are joined with spaces and lower-cased; the leading space comes from the empty
    // first cell.
    EXPECT_EQ(first->data(CheckableTreeView::SEARCH_TEXT_ROLE).toString(), " alice smith 12 3 jan 2020");
    EXPECT_TRUE(first->data(CheckableTreeView::HAS_NAME_ROLE).toBool());
    EXPECT_EQ(first->text(), "");
    EXPECT_FALSE(first->icon().isNull());
    EXPECT_EQ(model()->item(0, 2)->text(), "12");

    const QStandardItem* second = model()->item(1, 0);
    // A custom search text replaces the joined cells, so neither "x" nor "Bob" is in it, and it is
    // lower-cased too.
    EXPECT_EQ(second->data(CheckableTreeView::SEARCH_TEXT_ROLE).toString(), "custom text");
    EXPECT_FALSE(second->data(CheckableTreeView::HAS_NAME_ROLE).toBool());
    // The "x" given for the first cell is not shown: that column holds the box and the avatar
    // without text.
    EXPECT_EQ(second->text(), "");
    EXPECT_TRUE(second->icon().isNull());
    // The summary is the number of rows, then the number of checked ones.
    EXPECT_EQ(view.get_summary(), std::make_pair(2, 1));
}

TEST_F(ListTest, ClickOnACheckBoxTogglesItAndNotifiesOnce) {
    view.setStyleSheet(casebind::ui::get_stylesheet());
    view.add_row(7, {QString(), "Alice", 1, 0, "2020"}, false, std::nullopt, true,
                 casebind::ui::make_circular_avatar([] {
                     QImage photo(64, 64, QImage::Format_RGB32);
                     photo.fill(Qt::blue);
                     QByteArray bytes;
                     QBuffer buffer(&bytes);
                     buffer.open(QIODevice::WriteOnly);
                     photo.save(&buffer, "PNG");
                     return bytes;
                 }()));
    view.add_row(8, {QString(), "+1 555 0100", 1, 0, "2020"}, false, std::nullopt, false);
    view.resize(600, 300);
    // The view must be shown and laid out before its rectangles mean anything.
    view.show();
    QApplication::processEvents();

    // The pair of box and avatar is centred in its column; rows without an avatar keep its place.
    const QRect box = view.check_box_rect(0);
    const QRect cell = view.visualRect(model()->index(0, 0));
    ASSERT_FALSE(box.isEmpty());
    EXPECT_EQ(view.check_box_rect(1).left(), box.left());
    EXPECT_EQ(view.visualRect(model()->index(1, 0)).height(), cell.height());
    // 6 is the gap between box and avatar and 32 the avatar's width, so this is the first pixel to
    // the right of the pair.
    const int pair_right = box.left() + box.width() + 6 + 32;
    // Compares the margins left and right of the pair. QRect::right() is the last pixel inside,
    // hence the + 1. An odd remainder cannot be split evenly: a box 15 wide makes a pair of 53,
    // which leaves 17 of 70 pixels, or 8 and 9.
    EXPECT_LE(std::abs((box.left() - cell.left()) - (cell.right() + 1 - pair_right)), 1);

    auto click = [&](QPoint pos) {
        QMouseEvent press(QEvent::MouseButtonPress, pos, view.viewport()->mapToGlobal(pos), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, pos, view.viewport()->mapToGlobal(pos), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &release);
        QApplication::processEvents();
    };
    // Taken while the box is still unchecked, for the comparison after the click.
    const QImage before = view.viewport()->grab(box).toImage();
    click(box.center());
    EXPECT_EQ(model()->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(view.get_checked_ids(), QList<QVariant>{7});
    // The box is drawn where it takes the click.
    EXPECT_NE(view.viewport()->grab(box).toImage(), before);

    // Clicks on the avatar or the name select but do not toggle.
    click(QPoint(box.right() + 6 + 16, box.center().y()));
    click(view.visualRect(model()->index(0, 1)).center());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(model()->item(0, 0)->checkState(), Qt::Checked);
}

TEST_F(ListTest, FilterByQueryAndByName) {
    add_five();
    model()->item(2, 0)->setCheckState(Qt::Checked);
    // Checking "c" above is preparation; from here the counter shows whether filtering notifies.
    changes = 0;
    auto visible = [&] {
        QStringList out;
        for (int row = 0; row < view.row_count(); ++row)
            if (!view.isRowHidden(row, QModelIndex())) out << model()->item(row, 0)->data(Qt::UserRole).toString();
        return out;
    };

    // The query is trimmed and matched without regard to case: "jones" is found in " bob jones 20
    // 2 2020".
    view.filter_rows("  JONES ");
    EXPECT_EQ(visible(), QStringList({"c"}));
    view.filter_rows("555");
    EXPECT_EQ(visible(), QStringList({"b", "d"}));
    view.filter_rows("", true);
    EXPECT_EQ(visible(), QStringList({"a", "c", "e"}));
    // Both conditions must hold: "555" leaves "b" and "d", and neither has a name.
    view.filter_rows("555", true);
    EXPECT_EQ(visible(), QStringList());
    // A query of blanks counts as empty, and leaving out the second argument lifts the name
    // condition.
    view.filter_rows("   ");
    EXPECT_EQ(visible(), QStringList({"a", "b", "c", "d", "e"}));

    EXPECT_EQ(changes, 0);
    EXPECT_EQ(ids(view.get_checked_ids()), QStringList({"c"}));
}

TEST_F(ListTest, BulkCheckOfVisibleRowsLeavesHiddenRowsAndNotifiesOnce) {
    add_five();
    model()->item(1, 0)->setCheckState(Qt::Checked);  // hidden below, stays checked
    model()->item(4, 0)->setCheckState(Qt::Checked);
    view.filter_rows("", true);  // hides b and d
    changes = 0;
    int check_column_updates = 0;
    QObject::connect(model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& top_left, const QModelIndex& bottom_right) {
                         // Counts a single update that spans all five rows of the check box
                         // column; updates sent row by row would not match.
                         if (top_left.column() == 0 && top_left.row() == 0 && bottom_right.row() == 4)
                             ++check_column_updates;
                     });

    view.set_all_checked(true, true);
    EXPECT_EQ(changes, 1);
    // The view heard of the new states even though the per-row notifications were held back.
    EXPECT_EQ(check_column_updates, 1);
    // "a", "c" and "e" are the visible rows; "b" was checked beforehand and "d" stays unchecked
    // because it is hidden.
    EXPECT_EQ(ids(view.get_checked_ids()), QStringList({"a", "b", "c", "e"}));
    EXPECT_EQ(model()->item(3, 0)->checkState(), Qt::Unchecked);

    view.set_all_checked(false, true);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(ids(view.get_checked_ids()), QStringList({"b"}));

    // Without the second argument hidden rows are included: the filter still hides "b" and "d",
    // yet all five end up checked.
    view.set_all_checked(true);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(view.get_summary(), std::make_pair(5, 5));
}

TEST_F(ListTest, BulkCheckOfAnEmptyListStillNotifiesOnce) {
    // No row changes state here, so the notification belongs to the bulk call itself and not to a
    // changed box.
    view.set_all_checked(true, true);
    EXPECT_EQ(changes, 1);
    view.set_all_checked(false);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(view.get_summary(), std::make_pair(0, 0));
}

TEST_F(ListTest, CheckedIdsIncludeHiddenRowsInRowOrder) {
    add_five();
    // Checked in the order "e", "a", "d", so the sorted result below shows that row order decides,
    // not the order of checking.
    for (int row : {4, 0, 3}) model()->item(row, 0)->setCheckState(Qt::Checked);
    // Hides "d" and "e", which must still be reported and counted.
    view.filter_rows("alice");
    EXPECT_EQ(ids(view.get_checked_ids()), QStringList({"a", "d", "e"}));
    EXPECT_EQ(view.get_summary(), std::make_pair(5, 3));
}

TEST_F(ListTest, ClearRowsKeepsTheColumns) {
    add_five();
    // QStandardItemModel::clear() would drop the columns and their headers along with the rows,
    // which the checks below would catch.
    view.clear_rows();
    EXPECT_EQ(view.row_count(), 0);
    EXPECT_EQ(model()->columnCount(), 5);
    EXPECT_EQ(model()->headerData(3, Qt::Horizontal).toString(), "Attachments");
    view.add_row("z", {QString(), "Zed", 1, 1, "2021"});
    EXPECT_EQ(view.row_count(), 1);
}

}  // namespace
