#pragma once
// A flat list with one check box per row, a stored row identifier, a hidden search text and a
// has-name flag: the conversation list of the extractor window.

#include <optional>
#include <utility>
#include <vector>

#include <QIcon>
#include <QList>
#include <QRect>
#include <QString>
#include <QTreeView>
#include <QVariant>

#include "ui/avatars.h"

class QStandardItem;
class QStandardItemModel;
class QStyledItemDelegate;

namespace casebind::ui {

struct ColumnSpec {
    QString header;
    int width = 0;  // 0 or less keeps the default width
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

class CheckableTreeView : public QTreeView {
    Q_OBJECT
public:
    static constexpr int SEARCH_TEXT_ROLE = Qt::UserRole + 1;
    static constexpr int HAS_NAME_ROLE = Qt::UserRole + 2;
    // What a cell sorts by when it is not its text: a number, a date.
    static constexpr int SORT_ROLE = Qt::UserRole + 3;
    static constexpr int AVATAR_SIZE = ui::AVATAR_SIZE;

    // The first column is the check-box column; it shows the check box and the icon, never text.
    explicit CheckableTreeView(std::vector<ColumnSpec> columns, QWidget* parent = nullptr);

    // Appends one row. Everything is set before the row enters the model, so adding a row never
    // emits checkStateChanged. Without a search text, the values joined by blanks are searched.
    // A cell sorts by its entry in sort_keys when there is a valid one, else by its text; the
    // check-box column sorts the ticked rows first.
    void add_row(const QVariant& row_id, const QList<QVariant>& values, bool checked = false,
                 const std::optional<QString>& search_text = std::nullopt, bool has_name = true,
                 const std::optional<QIcon>& icon = std::nullopt, const QList<QVariant>& sort_keys = {});

    // Sorts again by the column the user chose with a header click (rows added since are in place
    // too); nothing when no column was chosen.
    void sort_again();

    // How many checked rows the filter hides.
    int hidden_checked_count() const;

    // Hides the rows whose search text lacks the trimmed, lower-cased query, and with named_only
    // those without a resolved name. Check states are untouched.
    void filter_rows(const QString& query, bool named_only = false);

    // Removes every row; columns and header stay.
    void clear_rows();

    // Identifiers of the checked rows in row order, hidden rows included.
    QList<QVariant> get_checked_ids() const;

    // Checks or unchecks every row (or only the visible ones) and then emits checkStateChanged
    // exactly once, whether or not anything changed.
    void set_all_checked(bool checked, bool only_visible = false);

    // (number of rows, number of checked rows)
    std::pair<int, int> get_summary() const;
    int row_count() const;

    // Where the check box of a row is drawn and takes clicks, in viewport coordinates; empty for
    // a row that is not laid out (hidden, scrolled away, or no such row).
    QRect check_box_rect(int row) const;

    // One line drawn in the middle of the list while no row is shown: what the list is waiting
    // for, so an empty list never looks like an empty backup.
    void set_placeholder_text(const QString& text);
    const QString& placeholder_text() const { return placeholder_text_; }
    // Whether some row is shown (not hidden by a filter).
    bool has_visible_rows() const;

signals:
    void checkStateChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void on_item_changed(QStandardItem* item);

    std::vector<ColumnSpec> columns_;
    QStandardItemModel* model_;
    QStyledItemDelegate* check_delegate_ = nullptr;
    bool bulk_update_ = false;
    QString placeholder_text_;
};

}  // namespace casebind::ui
