/*
 * Styles a label as a link; a press with any mouse button opens the stored address, if there is
 * one, and then notifies listeners.
 */
#include "ui/clickable_label.h"

#include <QDesktopServices>
#include <QUrl>

#include "ui/theme.h"

namespace casebind::ui {

ClickableLabel::ClickableLabel(const QString& text, const std::optional<QString>& url, QWidget* parent)
    : QLabel(text, parent), url_(url) {
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QString("color: %1; text-decoration: underline;").arg(TEXT_LINK));
}

void ClickableLabel::set_url(const std::optional<QString>& url) { url_ = url; }

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    if (url_ && !url_->isEmpty()) QDesktopServices::openUrl(QUrl(*url_));
    // Emitted even without an address, so the label can also act as a plain button.
    emit clicked();
    QLabel::mousePressEvent(event);
}

}  // namespace casebind::ui
