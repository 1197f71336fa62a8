#pragma once
// Phone numbers beside editable display names, so that a user can name or rename the people of a
// conversation; each edited name is reported with its phone.

#include <optional>
#include <vector>

#include <QIcon>
#include <QString>
#include <QTableView>

#include "ui/avatars.h"

class QStandardItem;
class QStandardItemModel;

namespace casebind::ui {

struct ContactEntry {
    QString phone;          // normalised; may be empty
    QString display_phone;  // as shown in the phone column
    std::optional<QString> name;
    bool is_owner = false;
    std::optional<QIcon> avatar;  // made on the interface thread
};

class ContactEditTable : public QTableView {
    Q_OBJECT
public:
    static constexpr int PHONE_ROLE = Qt::UserRole + 1;
    static constexpr int AVATAR_SIZE = ui::AVATAR_SIZE;

    explicit ContactEditTable(QWidget* parent = nullptr);

    // Replaces all rows, in the given order. Filling never emits nameEdited.
    void set_contacts(const std::vector<ContactEntry>& contacts);
    int row_count() const;

signals:
    // The phone is the normalised phone, or the display phone when the entry has none.
    void nameEdited(const QString& phone, const QString& new_name);

private:
    void on_item_changed(QStandardItem* item);

    QStandardItemModel* model_;
    bool suppress_signal_ = false;
};

}  // namespace casebind::ui
