#pragma once
// Contact photos as small circular pictures. Rendering (decode, scale, clip) is split from making
// the icon because the first may run on any thread and is the expensive step, while icons and
// pixmaps belong to the interface thread.

#include <cstdint>
#include <optional>
#include <span>

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace casebind::ui {

// Diameter in pixels of every contact avatar, and the icon size of the list views.
inline constexpr int AVATAR_SIZE = 32;

// A diameter x diameter ARGB32-premultiplied image, transparent outside the circle, of the photo
// scaled to cover the square and centred; absent when the bytes are empty or no decodable image.
// Touches only images and a painter on an image, so any thread may call it.
std::optional<QImage> render_circular_image(const QByteArray& data, int diameter = AVATAR_SIZE);
std::optional<QImage> render_circular_image(std::span<const std::uint8_t> data, int diameter = AVATAR_SIZE);

// A diameter x diameter ARGB32-premultiplied image of `initials` (one or two letters) in white
// on a circle of `background`, transparent outside the circle: a group's picture, which no one
// member's photo may stand for. Absent for empty initials.
std::optional<QImage> render_initials_image(const QString& initials, const QColor& background,
                                            int diameter = AVATAR_SIZE);

// An icon of the image; absent for an absent or null image. Interface thread only.
std::optional<QIcon> avatar_icon_from_image(const std::optional<QImage>& image);

// Both steps at once, for interface-thread callers with few photos.
std::optional<QIcon> make_circular_avatar(const QByteArray& data, int diameter = AVATAR_SIZE);

}  // namespace casebind::ui
