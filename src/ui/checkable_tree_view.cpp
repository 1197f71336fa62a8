#include "ui/checkable_tree_view.h"

#include <algorithm>

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QStringList>
#include <QStyledItemDelegate>

namespace casebind::ui {

namespace {

constexpr int CHECK_GAP = 6;      // between the check box and the avatar
constexpr int CELL_MARGIN = 4;    // around the pair, in a cell aligned to one side
constexpr int ROW_PADDING = 10;   // above plus below the avatar

// The check-box column: a check box and the avatar's place side by side, the pair placed by
// the column's alignment. The style's own item layout cannot centre them (the alignment only
// moves text, and this column has none), and under a stylesheet with item padding it draws the
// box a few pixels away from where it takes clicks; so this column lays itself out, paints and
// takes clicks from one geometry. The avatar's place is kept in rows without an avatar, so every
// check box sits in the same spot and every row has the same height.
class CheckColumnDelegate : public QStyledItemDelegate {
public:
    CheckColumnDelegate(CheckableTreeView* view, Qt::Alignment alignment)
        : QStyledItemDelegate(view), view_(view), alignment_(alignment) {}

    struct Geometry {
        QRect check;
        QRect icon;
    };

    Geometry layout(const QRect& cell) const {
        const QSize box(style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, view_),
                        style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, view_));
        const QSize icon = view_->iconSize();
        const int width = box.width() + CHECK_GAP + icon.width();
        int left = cell.left() + CELL_MARGIN;
        if (alignment_ & Qt::AlignHCenter)
            left = cell.left() + std::max(0, (cell.width() - width) / 2);
        else if (alignment_ & Qt::AlignRight)
            left = std::max(cell.left(), cell.right() + 1 - CELL_MARGIN - width);
        const int middle = cell.top() + cell.height() / 2;
        return {QRect(QPoint(left, middle - box.height() / 2), box),
                QRect(QPoint(left + box.width() + CHECK_GAP, middle - icon.height() / 2), icon)};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        opt.text.clear();
        style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, view_);

        const Geometry geometry = layout(opt.rect);
        if (opt.features & QStyleOptionViewItem::HasCheckIndicator) {
            QStyleOptionViewItem box = opt;
            box.rect = geometry.check;
            box.state &= ~(QStyle::State_On | QStyle::State_Off | QStyle::State_NoChange | QStyle::State_HasFocus);
            box.state |= opt.checkState == Qt::Checked     ? QStyle::State_On
                         : opt.checkState == Qt::Unchecked ? QStyle::State_Off
                                                           : QStyle::State_NoChange;
            style()->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, view_);
        }
        if (!opt.icon.isNull()) {
            const QIcon::Mode mode = !(opt.state & QStyle::State_Enabled) ? QIcon::Disabled : QIcon::Normal;
            opt.icon.paint(painter, geometry.icon, Qt::AlignCenter, mode);
        }
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        const Geometry geometry = layout(QRect(0, 0, 0, 0));
        return {geometry.icon.right() + 1 + CELL_MARGIN - geometry.check.left() + CELL_MARGIN,
                std::max(geometry.icon.height(), geometry.check.height()) + ROW_PADDING};
    }

    // Toggles like the standard delegate, but from this column's own check box geometry.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        const Qt::ItemFlags flags = model->flags(index);
        const QVariant value = index.data(Qt::CheckStateRole);
        if (!(flags & Qt::ItemIsUserCheckable) || !(flags & Qt::ItemIsEnabled) || !value.isValid()) return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                if (mouse->button() != Qt::LeftButton || !layout(option.rect).check.contains(mouse->position().toPoint()))
                    return false;
                // Press and double click on the box are taken so that only the release toggles.
                if (event->type() != QEvent::MouseButtonRelease) return true;
                break;
            }
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                if (key != Qt::Key_Space && key != Qt::Key_Select) return false;
                break;
            }
            default:
                return false;
        }
        const bool checked = static_cast<Qt::CheckState>(value.toInt()) == Qt::Checked;
        return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    QStyle* style() const { return view_->style(); }

    CheckableTreeView* view_;
    Qt::Alignment alignment_;
};

// A cell that sorts by its sort key (numbers as numbers, dates as dates) rather than its text.
class SortableItem : public QStandardItem {
public:
    using QStandardItem::QStandardItem;
    QStandardItem* clone() const override { return new SortableItem(*this); }

    bool operator<(const QStandardItem& other) const override {
        if (column() == 0) return checkState() == Qt::Checked && other.checkState() != Qt::Checked;
        const QVariant mine = data(CheckableTreeView::SORT_ROLE);
        const QVariant theirs = other.data(CheckableTreeView::SORT_ROLE);
        if (mine.isValid() && theirs.isValid())
            return QVariant::compare(mine, theirs) == QPartialOrdering::Less;
        return QString::localeAwareCompare(text(), other.text()) < 0;
    }
};

}  // namespace

CheckableTreeView::CheckableTreeView(std::vector<ColumnSpec> columns, QWidget* parent)
    : QTreeView(parent), columns_(std::move(columns)), model_(new QStandardItemModel(this)) {
    setAlternatingRowColors(true);
    setRootIsDecorated(false);
    setIconSize(QSize(AVATAR_SIZE, AVATAR_SIZE));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);

    QStringList headers;
    for (const auto& column : columns_) headers << column.header;
    model_->setHorizontalHeaderLabels(headers);
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i)
        model_->setHeaderData(i, Qt::Horizontal, QVariant::fromValue(columns_[i].alignment), Qt::TextAlignmentRole);
    setModel(model_);

    const int last = static_cast<int>(columns_.size()) - 1;
    for (int i = 0; i <= last; ++i) {
        if (columns_[i].width > 0) setColumnWidth(i, columns_[i].width);
        QHeaderView::ResizeMode mode = i == 0      ? QHeaderView::Fixed
                                       : i == last ? QHeaderView::Stretch
                                                   : QHeaderView::Interactive;
        header()->setSectionResizeMode(i, mode);
    }
    if (!columns_.empty()) {
        check_delegate_ = new CheckColumnDelegate(this, columns_[0].alignment);
        setItemDelegateForColumn(0, check_delegate_);
    }

    connect(model_, &QStandardItemModel::itemChanged, this, &CheckableTreeView::on_item_changed);

    // Unsorted until the user clicks a header; a click sorts by that column, a second one reverses.
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(-1, Qt::AscendingOrder);
    connect(header(), &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        if (column >= 0) model_->sort(column, order);
    });
}

void CheckableTreeView::sort_again() {
    const int column = header()->sortIndicatorSection();
    if (column >= 0 && column < model_->columnCount()) model_->sort(column, header()->sortIndicatorOrder());
}

int CheckableTreeView::hidden_checked_count() const {
    int count = 0;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QStandardItem* first = model_->item(row, 0);
        if (first && first->checkState() == Qt::Checked && isRowHidden(row, QModelIndex())) ++count;
    }
    return count;
}

void CheckableTreeView::on_item_changed(QStandardItem* item) {
    // Any change of a first-column check item counts, not only a change of its state.
    if (bulk_update_) return;
    if (item && item->column() == 0 && item->isCheckable()) emit checkStateChanged();
}

void CheckableTreeView::add_row(const QVariant& row_id, const QList<QVariant>& values, bool checked,
                                const std::optional<QString>& search_text, bool has_name,
                                const std::optional<QIcon>& icon, const QList<QVariant>& sort_keys) {
    QList<QStandardItem*> items;
    QStringList texts;
    for (int i = 0; i < values.size(); ++i) {
        const QString text = values[i].toString();
        texts << text;
        auto* item = new SortableItem(text);
        if (i < sort_keys.size() && sort_keys[i].isValid()) item->setData(sort_keys[i], SORT_ROLE);
        if (i < static_cast<int>(columns_.size())) item->setData(QVariant::fromValue(columns_[i].alignment), Qt::TextAlignmentRole);
        items << item;
    }
    if (items.isEmpty()) items << new SortableItem();

    QStandardItem* first = items.front();
    first->setCheckable(true);
    first->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    first->setData(row_id, Qt::UserRole);
    first->setData(search_text.value_or(texts.join(' ')).toLower(), SEARCH_TEXT_ROLE);
    first->setData(has_name, HAS_NAME_ROLE);
    first->setText(QString());
    if (icon) first->setIcon(*icon);

    model_->appendRow(items);
}

void CheckableTreeView::filter_rows(const QString& query, bool named_only) {
    const QString needle = query.trimmed().toLower();
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QStandardItem* first = model_->item(row, 0);
        if (!first) continue;
        bool hidden = !needle.isEmpty() && !first->data(SEARCH_TEXT_ROLE).toString().contains(needle);
        if (named_only && !first->data(HAS_NAME_ROLE).toBool()) hidden = true;
        setRowHidden(row, QModelIndex(), hidden);
    }
}

void CheckableTreeView::clear_rows() { model_->removeRows(0, model_->rowCount()); }

QList<QVariant> CheckableTreeView::get_checked_ids() const {
    QList<QVariant> ids;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QStandardItem* first = model_->item(row, 0);
        if (first && first->checkState() == Qt::Checked) ids << first->data(Qt::UserRole);
    }
    return ids;
}

void CheckableTreeView::set_all_checked(bool checked, bool only_visible) {
    const Qt::CheckState state = checked ? Qt::Checked : Qt::Unchecked;
    const int rows = model_->rowCount();
    {
        // One notification for the whole batch instead of one per row.
        const QSignalBlocker blocker(model_);
        for (int row = 0; row < rows; ++row) {
            if (only_visible && isRowHidden(row, QModelIndex())) continue;
            QStandardItem* first = model_->item(row, 0);
            if (first && first->isCheckable()) first->setCheckState(state);
        }
    }
    // The blocked notifications never reached the view: announce the whole check column at once.
    // The model answers its own dataChanged with one itemChanged per item, which must not count as
    // changes of their own.
    if (rows > 0) {
        bulk_update_ = true;
        emit model_->dataChanged(model_->index(0, 0), model_->index(rows - 1, 0), {Qt::CheckStateRole});
        bulk_update_ = false;
    }
    emit checkStateChanged();
}

std::pair<int, int> CheckableTreeView::get_summary() const {
    return {row_count(), static_cast<int>(get_checked_ids().size())};
}

int CheckableTreeView::row_count() const { return model_->rowCount(); }

void CheckableTreeView::set_placeholder_text(const QString& text) {
    placeholder_text_ = text;
    viewport()->update();
}

bool CheckableTreeView::has_visible_rows() const {
    for (int row = 0; row < model_->rowCount(); ++row)
        if (!isRowHidden(row, QModelIndex())) return true;
    return false;
}

void CheckableTreeView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    if (placeholder_text_.isEmpty() || has_visible_rows()) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap,
                     placeholder_text_);
}

QRect CheckableTreeView::check_box_rect(int row) const {
    if (!check_delegate_ || row < 0 || row >= model_->rowCount()) return {};
    const QRect cell = visualRect(model_->index(row, 0));
    if (!cell.isValid()) return {};
    return static_cast<const CheckColumnDelegate*>(check_delegate_)->layout(cell).check;
}

}  // namespace casebind::ui
