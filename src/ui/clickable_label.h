#pragma once
// A label drawn like a hyperlink that opens its address in the default browser when pressed.

#include <optional>

#include <QLabel>
#include <QString>

namespace casebind::ui {

class ClickableLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableLabel(const QString& text = QString(), const std::optional<QString>& url = std::nullopt,
                            QWidget* parent = nullptr);

    void set_url(const std::optional<QString>& url);
    const std::optional<QString>& url() const { return url_; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::optional<QString> url_;
};

}  // namespace casebind::ui
