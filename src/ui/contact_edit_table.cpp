/*
 * Keeps a two-column table of phones and names and reports each name the user changes.
 * set_contacts rebuilds the rows, and on_item_changed turns the model's change signal into
 * nameEdited by reading the phone from the same row. Both share suppress_signal_, which keeps the
 * handler quiet while code, not the user, fills the table.
 */
#include "ui/contact_edit_table.h"

#include <QHeaderView>
#include <QStandardItem>
#include <QStandardItemModel>

namespace casebind::ui {

ContactEditTable::ContactEditTable(QWidget* parent) : QTableView(parent), model_(new QStandardItemModel(0, 2, this)) {
    setIconSize(QSize(AVATAR_SIZE, AVATAR_SIZE));
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    verticalHeader()->setVisible(false);
    verticalHeader()->setDefaultSectionSize(AVATAR_SIZE + 12);
    setShowGrid(false);
    // Only the name column is editable, so these triggers reach names only.
    setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked |
                    QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);

    model_->setHorizontalHeaderLabels({"Phone", "Display Name"});
    setModel(model_);

    horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    horizontalHeader()->setMinimumSectionSize(140);

    connect(model_, &QStandardItemModel::itemChanged, this, &ContactEditTable::on_item_changed);
}

void ContactEditTable::on_item_changed(QStandardItem* item) {
    // The model raises itemChanged for any change to an item's data, so changes outside the name
    // column are dropped here.
    if (suppress_signal_ || !item || item->column() != 1) return;
    const QStandardItem* phone_cell = model_->item(item->row(), 0);
    if (!phone_cell) return;
    QString phone = phone_cell->data(PHONE_ROLE).toString();
    if (phone.isEmpty()) phone = phone_cell->text();
    emit nameEdited(phone, item->text());
}

void ContactEditTable::set_contacts(const std::vector<ContactEntry>& contacts) {
    // Scope guard: the flag drops again even if filling throws, since a flag left set would
    // silence all later edits. It resets to false, not to the earlier value, so guards must not
    // nest.
    struct Suppress {
        bool& flag;
        explicit Suppress(bool& f) : flag(f) { flag = true; }
        ~Suppress() { flag = false; }
    };
    {
        const Suppress suppress(suppress_signal_);
        // Removing rows keeps the two columns and their header labels, which clear() would drop.
        model_->removeRows(0, model_->rowCount());
        for (const auto& contact : contacts) {
            auto* phone_cell = new QStandardItem(contact.display_phone);
            phone_cell->setEditable(false);
            phone_cell->setData(contact.phone, PHONE_ROLE);
            if (contact.avatar) phone_cell->setIcon(*contact.avatar);

            auto* name_cell = new QStandardItem(contact.name.value_or(QString()));
            name_cell->setEditable(true);
            if (contact.is_owner) {
                QFont bold = name_cell->font();
                bold.setBold(true);
                phone_cell->setFont(bold);
                name_cell->setFont(bold);
            }
            model_->appendRow({phone_cell, name_cell});
        }
    }
    resizeColumnToContents(0);
    // Adds 24 pixels of air to the fitted width: a fit of 150 becomes 174.
    setColumnWidth(0, columnWidth(0) + 24);
}

int ContactEditTable::row_count() const { return model_->rowCount(); }

}  // namespace casebind::ui
