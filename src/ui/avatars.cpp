#include "ui/avatars.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace casebind::ui {

std::optional<QImage> render_circular_image(const QByteArray& data, int diameter) {
    if (data.isEmpty() || diameter <= 0) return std::nullopt;
    QImage photo;
    if (!photo.loadFromData(data) || photo.isNull()) return std::nullopt;

    const QImage scaled =
        photo.scaled(diameter, diameter, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage result(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);

    // The painter ends with its scope, whatever happens while drawing.
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QPainterPath circle;
    circle.addEllipse(0, 0, diameter, diameter);
    painter.setClipPath(circle);
    const int x = (scaled.width() - diameter) / 2;
    const int y = (scaled.height() - diameter) / 2;
    painter.drawImage(-x, -y, scaled);
    painter.end();
    return result;
}

std::optional<QImage> render_circular_image(std::span<const std::uint8_t> data, int diameter) {
    return render_circular_image(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())),
        diameter);
}

std::optional<QIcon> avatar_icon_from_image(const std::optional<QImage>& image) {
    if (!image || image->isNull()) return std::nullopt;
    return QIcon(QPixmap::fromImage(*image));
}

std::optional<QIcon> make_circular_avatar(const QByteArray& data, int diameter) {
    return avatar_icon_from_image(render_circular_image(data, diameter));
}

}  // namespace casebind::ui
