/*
 * Checks how the emoji handler cuts text into plain and emoji segments, and how it turns an emoji
 * sequence into a picture. Both tests use the one handler that get_emoji_handler() returns and
 * skip when it has no font. The first compares segments in order, by text and by flag; the second
 * asks for the same picture twice and watches the handler's cache.
 */
#include <gtest/gtest.h>

#include "documents/emoji.h"
#include "documents/fonts.h"
#include "documents_runner.h"

namespace {

namespace documents = casebind::documents;

QString u8(const char* text) { return QString::fromUtf8(text); }

TEST(Emoji, SequencesStayOneEmoji) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, bool>> segments;
    };
    const std::vector<Case> cases = {
        {"plain text", {{"plain text", false}}},
        {"a \xF0\x9F\x8E\x89 b", {{"a ", false}, {"\xF0\x9F\x8E\x89", true}, {" b", false}}},
        // family: man ZWJ woman ZWJ girl
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
         {{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", true}}},
        // thumbs up with a skin tone, then a flag (two regional indicators)
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8",
         {{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true}, {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", true}}},
        // keycap one, red heart with the emoji selector
        {"1\xEF\xB8\x8F\xE2\x83\xA3\xE2\x9D\xA4\xEF\xB8\x8F", {{"1\xEF\xB8\x8F\xE2\x83\xA3", true}, {"\xE2\x9D\xA4\xEF\xB8\x8F", true}}},
        // a heart without the selector and the copyright sign stay text; a check mark is an emoji
        {"\xE2\x9D\xA4 \xC2\xA9 \xE2\x9C\x85", {{"\xE2\x9D\xA4 \xC2\xA9 ", false}, {"\xE2\x9C\x85", true}}},
    };
    documents::EmojiHandler& handler = documents::get_emoji_handler();
    if (!handler.available()) GTEST_SKIP() << "no emoji font (" << documents::EMOJI_PACKAGE << ")";
    for (const Case& c : cases) {
        const auto segments = handler.segment(u8(c.text));
        // An assertion rather than an expectation, because the loop below indexes c.segments by
        // the handler's count.
        ASSERT_EQ(segments.size(), c.segments.size()) << c.text;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, u8(c.segments[i].first)) << c.text;
            EXPECT_EQ(segments[i].is_emoji, c.segments[i].second) << c.text;
        }
    }
}

TEST(Emoji, PicturesAreInColourAndMadeOncePerSequence) {
    documents::EmojiHandler& handler = documents::get_emoji_handler();
    if (!handler.available()) GTEST_SKIP() << "no emoji font (" << documents::EMOJI_PACKAGE << ")";
    const QString party = u8("\xF0\x9F\x8E\x89");
    const QImage first = handler.image(party);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.width(), documents::EmojiHandler::PICTURE_SIZE);
    // Read after the first request, so the second one must add nothing. Equal cache keys mean
    // shared image data, not just equal pixels.
    const std::size_t cached = handler.cached_count();
    EXPECT_EQ(handler.image(party).cacheKey(), first.cacheKey()) << "the same picture, so the PDF embeds it once";
    EXPECT_EQ(handler.cached_count(), cached);
    // Colour: some pixel is neither grey nor transparent.
    bool coloured = false;
    for (int y = 0; y < first.height() && !coloured; ++y) {
        for (int x = 0; x < first.width() && !coloured; ++x) {
            const QColor c = first.pixelColor(x, y);
            // Saturation runs from 0 (grey) to 255, and the alpha bound leaves out faint edge
            // pixels. The first hit ends both loops.
            coloured = c.alpha() > 128 && c.saturation() > 100;
        }
    }
    EXPECT_TRUE(coloured);
}

}  // namespace
