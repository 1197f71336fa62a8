/*
 * Takes font registration through failure and then success in one process. The order matters: the
 * registration flags are globals, so the failing half has to come before the real fonts are
 * registered.
 */
#include <gtest/gtest.h>

#include "documents/emoji.h"
#include "documents/fonts.h"
#include "documents_runner.h"
#include "support/fixtures.h"
#include "support/log_records.h"
#include "support/warning_records.h"

namespace {

namespace documents = casebind::documents;

QString u8(const char* text) { return QString::fromUtf8(text); }

TEST(Fonts, MissingFontsWarnWithTheirPackageAndFallBack) {
    // Before anything registered the real fonts in this process.
    casebind::test::TempDir empty;
    // Has to exist before the registration calls, whose warnings it collects.
    casebind::test::LogRecords log;
    documents::set_font_folders({QString::fromStdString(empty.path().string())});
    EXPECT_FALSE(documents::register_roboto_font());
    EXPECT_FALSE(documents::ROBOTO_FONT_REGISTERED);
    EXPECT_FALSE(documents::register_emoji_font());
    EXPECT_FALSE(documents::EMOJI_FONT_REGISTERED);
    const auto warnings = casebind::test::warnings(log);
    // One warning per failed call, in call order: Roboto first, emoji second. The size is asserted
    // because both entries are indexed next.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("fonts-roboto"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("fonts-noto-color-emoji"), std::string::npos) << warnings[1];
    EXPECT_FALSE(documents::text_font_family().isEmpty()) << "a fallback family";
    EXPECT_TRUE(documents::emoji_font_family().isEmpty());
    documents::EmojiHandler plain(documents::emoji_font_family());
    EXPECT_EQ(plain.segment(u8("a \xF0\x9F\x8E\x89")).size(), 1u) << "without the font, emoji stay text";

    // Found once the fonts are where Debian puts them.
    documents::set_font_folders({});
    // A failed attempt is not final: with the folder list reset, the same call can succeed, and
    // the flag and family name follow it.
    if (!documents::register_roboto_font()) GTEST_SKIP() << "Roboto is not installed";
    EXPECT_TRUE(documents::ROBOTO_FONT_REGISTERED);
    EXPECT_EQ(documents::text_font_family(), "Roboto");
}

}  // namespace
