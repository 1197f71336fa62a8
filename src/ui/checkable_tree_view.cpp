#include "ui/checkable_tree_view.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QStringList>
#include <QStyledItemDelegate>

namespace casebind::ui {

namespace {

// The check-box column shows a check box and an avatar but no text, so a centred alignment
// only shows when the two are moved together into the middle of the cell. The row's ground is
// still painted across the whole cell.
class CentredCheckDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem full = option;
        initStyleOption(&full, index);
        const QWidget* widget = full.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &full, painter, widget);
        QStyledItemDelegate::paint(painter, centred(option, index), index);
    }

    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        return QStyledItemDelegate::editorEvent(event, model, centred(option, index), index);
    }

private:
    QStyleOptionViewItem centred(const QStyleOptionViewItem& option, const QModelIndex& index) const {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        QRect used;
        if (opt.features & QStyleOptionViewItem::HasCheckIndicator)
            used |= style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
        if (opt.features & QStyleOptionViewItem::HasDecoration)
            used |= style->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, widget);
        if (used.isEmpty()) return option;
        const int lead = used.left() - opt.rect.left();
        const int width = used.width() + 2 * lead;
        QStyleOptionViewItem result = option;
        if (lead >= 0 && width < opt.rect.width()) {
            result.rect.setLeft(opt.rect.left() + (opt.rect.width() - width) / 2);
            result.rect.setWidth(width);
        }
        return result;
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
    if (!columns_.empty() && (columns_[0].alignment & Qt::AlignHCenter))
        setItemDelegateForColumn(0, new CentredCheckDelegate(this));

    connect(model_, &QStandardItemModel::itemChanged, this, &CheckableTreeView::on_item_changed);
}

void CheckableTreeView::on_item_changed(QStandardItem* item) {
    // Any change of a first-column check item counts, not only a change of its state.
    if (bulk_update_) return;
    if (item && item->column() == 0 && item->isCheckable()) emit checkStateChanged();
}

void CheckableTreeView::add_row(const QVariant& row_id, const QList<QVariant>& values, bool checked,
                                const std::optional<QString>& search_text, bool has_name,
                                const std::optional<QIcon>& icon) {
    QList<QStandardItem*> items;
    QStringList texts;
    for (int i = 0; i < values.size(); ++i) {
        const QString text = values[i].toString();
        texts << text;
        auto* item = new QStandardItem(text);
        if (i < static_cast<int>(columns_.size())) item->setData(QVariant::fromValue(columns_[i].alignment), Qt::TextAlignmentRole);
        items << item;
    }
    if (items.isEmpty()) items << new QStandardItem();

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

}  // namespace casebind::ui
