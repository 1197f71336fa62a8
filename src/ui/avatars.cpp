#include "ui/avatars.h"

#include <algorithm>

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace casebind::ui {

std::optional<QImage> render_circular_image(const QByteArray& data, int diameter) {
    if (data.isEmpty() || diameter <= 0) return std::nullopt;
    QImage photo;
    if (!photo.loadFromData(data) || photo.isNull()) return std::nullopt;

    // The centre square first, then the scaling: scaling a 1 x 60,000 picture to cover the circle
    // first would make an image of 32 x 1,920,000 pixels only to throw nearly all of it away.
    const int side = std::min(photo.width(), photo.height());
    const QImage square = photo.copy((photo.width() - side) / 2, (photo.height() - side) / 2, side, side);
    photo = QImage();
    const QImage scaled = square.scaled(diameter, diameter, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage result(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);

    // The painter ends with its scope, whatever happens while drawing.
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QPainterPath circle;
    circle.addEllipse(0, 0, diameter, diameter);
    painter.setClipPath(circle);
    painter.drawImage(0, 0, scaled);
    painter.end();
    return result;
}

std::optional<QImage> render_circular_image(std::span<const std::uint8_t> data, int diameter) {
    return render_circular_image(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())),
        diameter);
}

std::optional<QImage> render_initials_image(const QString& initials, const QColor& background, int diameter) {
    if (initials.isEmpty() || diameter <= 0) return std::nullopt;
    QImage result(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawEllipse(0, 0, diameter, diameter);
    QFont font = painter.font();
    font.setBold(true);
    // Two letters fill well under half the diameter, one a little more.
    font.setPixelSize(std::max(1, diameter * (initials.size() > 1 ? 10 : 12) / 24));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, diameter, diameter), Qt::AlignCenter, initials);
    painter.end();
    return result;
}

std::optional<QIcon> avatar_icon_from_image(const std::optional<QImage>& image) {
    if (!image || image->isNull()) return std::nullopt;
    return QIcon(QPixmap::fromImage(*image));
}

std::optional<QIcon> make_circular_avatar(const QByteArray& data, int diameter) {
    return avatar_icon_from_image(render_circular_image(data, diameter));
}

}  // namespace casebind::ui
