#include "ui/avatars.h"

#include <thread>

#include <QBuffer>
#include <QPainter>

#include "support/resource_bound.h"
#include "ui/gui_test_app.h"

namespace {

using casebind::ui::AVATAR_SIZE;
using casebind::ui::render_circular_image;

QByteArray encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray solid_photo(int width, int height, QColor colour, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return encode(image, format);
}

TEST(Avatar, SquarePhotoBecomesACircle) {
    for (const char* format : {"PNG", "JPEG"}) {
        const auto image = render_circular_image(solid_photo(200, 200, Qt::red, format));
        ASSERT_TRUE(image.has_value()) << format;
        EXPECT_EQ(image->size(), QSize(AVATAR_SIZE, AVATAR_SIZE));
        EXPECT_EQ(image->format(), QImage::Format_ARGB32_Premultiplied);
        for (QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)})
            EXPECT_EQ(qAlpha(image->pixel(corner)), 0) << format << corner.x() << "," << corner.y();
        const QColor centre = image->pixelColor(16, 16);
        EXPECT_EQ(centre.alpha(), 255);
        EXPECT_GT(centre.red(), 240);
        EXPECT_LT(centre.green(), 16);
    }
}

TEST(Avatar, WidePhotoKeepsItsMiddleColumns) {
    // 25 blue columns, 50 green, 25 red: scaled to 64 x 32, only the green middle shows.
    QImage photo(100, 50, QImage::Format_RGB32);
    photo.fill(Qt::green);
    QPainter painter(&photo);
    painter.fillRect(0, 0, 25, 50, Qt::blue);
    painter.fillRect(75, 0, 25, 50, Qt::red);
    painter.end();

    const auto image = render_circular_image(encode(photo, "PNG"), 32);
    ASSERT_TRUE(image.has_value());
    for (int x = 1; x < 31; ++x) {
        const QColor c = image->pixelColor(x, 16);
        EXPECT_GT(c.green(), 200) << "column " << x;
        EXPECT_LT(c.blue(), 60) << "column " << x;
        EXPECT_LT(c.red(), 60) << "column " << x;
    }
}

// A picture of 1 x 60,000 pixels is a few hundred bytes of PNG; scaled to cover the circle before
// cropping it would become an image of 245 MB. Cropped first, what remains is decoding the strip
// itself: its 60,000 rows and the decoder's table of them, about 0.7 MB of heap. The resident
// figure, inflated by the sanitizers, gets a loose bound; the heap's own peak, where it can be
// measured, must stay under 1 MB.
TEST(Avatar, ExtremePictureCostsNoMoreThanItsCentreSquare) {
    QImage strip(1, 60'000, QImage::Format_Grayscale8);
    strip.fill(Qt::gray);
    const QByteArray png = encode(strip, "PNG");
    ASSERT_LT(png.size(), 2000);
    ASSERT_TRUE(render_circular_image(solid_photo(4, 4, Qt::gray)).has_value());  // decoders loaded beforehand

    std::optional<QImage> image;
    const auto cost = casebind::test::measure_cost([&] { image = render_circular_image(png); });
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), QSize(AVATAR_SIZE, AVATAR_SIZE));
    EXPECT_GT(qAlpha(image->pixel(16, 16)), 0);
    EXPECT_LT(cost.peak_growth_bytes, 8 * casebind::test::MEGABYTE);
    if (cost.heap_measured) {
        EXPECT_LT(cost.peak_heap_growth_bytes, casebind::test::MEGABYTE);
    }
}

// A group's picture: its letters in white on a circle of the given colour, nothing outside it.
TEST(Avatar, InitialsOnTheThemeColour) {
    const QColor green("#1B5E20");
    for (const QString& initials : {QString("A"), QString("AB")}) {
        SCOPED_TRACE(initials.toStdString());
        const auto image = casebind::ui::render_initials_image(initials, green);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(AVATAR_SIZE, AVATAR_SIZE));
        EXPECT_EQ(image->format(), QImage::Format_ARGB32_Premultiplied);
        for (QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)})
            EXPECT_EQ(qAlpha(image->pixel(corner)), 0);
        EXPECT_EQ(image->pixelColor(16, 2), green);  // the ring, clear of the letters
        int white = 0;
        for (int y = 8; y < 24; ++y)
            for (int x = 6; x < 26; ++x) white += image->pixelColor(x, y).lightness() > 200;
        EXPECT_GT(white, 10);
    }
    const auto one = casebind::ui::render_initials_image("A", green);
    const auto two = casebind::ui::render_initials_image("AB", green);
    EXPECT_NE(*one, *two);
    EXPECT_FALSE(casebind::ui::render_initials_image("", green).has_value());
}

TEST(Avatar, NoBytesOrBadBytesGiveNothing) {
    EXPECT_FALSE(render_circular_image(QByteArray()).has_value());
    EXPECT_FALSE(render_circular_image(QByteArray("definitely not an image")).has_value());
    EXPECT_FALSE(render_circular_image(solid_photo(40, 40, Qt::red).left(30)).has_value());
    EXPECT_FALSE(casebind::ui::make_circular_avatar(QByteArray("\x89PNG\r\n")).has_value());
    EXPECT_FALSE(casebind::ui::avatar_icon_from_image(std::nullopt).has_value());
    EXPECT_FALSE(casebind::ui::avatar_icon_from_image(QImage()).has_value());
}

TEST(Avatar, RendersOnABackgroundThreadAndBecomesAnIconHere) {
    const QByteArray photo = solid_photo(120, 90, Qt::blue, "JPEG");
    const std::vector<std::uint8_t> bytes(photo.begin(), photo.end());
    std::optional<QImage> image;
    std::thread worker([&] { image = render_circular_image(std::span<const std::uint8_t>(bytes)); });
    worker.join();
    ASSERT_TRUE(image.has_value());
    const auto icon = casebind::ui::avatar_icon_from_image(image);
    ASSERT_TRUE(icon.has_value());
    EXPECT_FALSE(icon->isNull());
    EXPECT_EQ(icon->pixmap(AVATAR_SIZE, AVATAR_SIZE).size(), QSize(AVATAR_SIZE, AVATAR_SIZE));
    ASSERT_TRUE(casebind::ui::make_circular_avatar(photo).has_value());
}

}  // namespace
