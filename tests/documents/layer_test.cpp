/*
 * Looks up the document layer's names through the library root and checks that the handles lead to
 * the layer's own functions, flags, constants and factories. The layer must be registered first,
 * which the environment in documents_runner.h does before the tests run. Each handle is a
 * std::any, and std::any_cast needs the exact stored type, so a changed signature throws and fails
 * the test even where the value would still fit.
 */
#include <any>
#include <span>

#include <gtest/gtest.h>

#include "documents/cli.h"
#include "documents/fonts.h"
#include "documents/layer.h"
#include "documents/verification.h"
#include "documents_runner.h"
#include "lexora/core/errors.h"
#include "lexora/root/lazy_names.h"

namespace {

namespace fs = std::filesystem;
namespace documents = casebind::documents;

TEST(DocumentLayer, All28NamesResolveThroughTheLibraryRoot) {
    std::size_t names = 0;
    for (const auto& module : lexora::lazy_modules()) {
        for (std::string_view name : module.names) {
            std::any handle = lexora::resolve_lazy_name(name);
            EXPECT_TRUE(handle.has_value()) << name;
            ++names;
        }
    }
    // Adding or dropping a lazy name changes this total, so the number has to move with the list.
    EXPECT_EQ(names, 28u);
    EXPECT_TRUE(lexora::library_root().loaded());

    // The handles are the layer's own objects, of the types layer.h gives.
    EXPECT_EQ(std::any_cast<int (*)(int, char**)>(lexora::resolve_lazy_name("main")), &documents::main);
    auto hash = std::any_cast<std::string (*)(const fs::path&)>(lexora::resolve_lazy_name("compute_file_hash"));
    EXPECT_EQ(hash, &documents::compute_file_hash);
    using ReportByPath = documents::VerificationReport (*)(const fs::path&, const fs::path&);
    auto report = std::any_cast<ReportByPath>(lexora::resolve_lazy_name("generate_verification_report"));
    // The cast picks the signature taking two paths, the same type the handle is cast to.
    EXPECT_EQ(report, static_cast<ReportByPath>(&documents::generate_verification_report));

    auto register_roboto = std::any_cast<bool (*)()>(lexora::resolve_lazy_name("register_roboto_font"));
    const bool* roboto = std::any_cast<const bool*>(lexora::resolve_lazy_name("ROBOTO_FONT_REGISTERED"));
    // The flag is handed over as a pointer and compared by reference, so its value is read after
    // register_roboto() has run. The check holds whether or not the font is installed.
    EXPECT_EQ(register_roboto(), *roboto);
    EXPECT_EQ(roboto, &documents::ROBOTO_FONT_REGISTERED);
    auto register_ios = std::any_cast<bool (*)()>(lexora::resolve_lazy_name("register_ios_font"));
    register_ios();
    // The name is read through the pointer after registration, so a change made by register_ios()
    // would show on both sides.
    EXPECT_EQ(*std::any_cast<const std::string*>(lexora::resolve_lazy_name("IOS_FONT_NAME")), documents::IOS_FONT_NAME);

    auto colors = std::any_cast<std::span<const std::string_view>>(lexora::resolve_lazy_name("AVATAR_COLORS"));
    EXPECT_EQ(colors.size(), documents::AVATAR_COLORS.size());
    EXPECT_EQ(std::any_cast<std::string_view>(lexora::resolve_lazy_name("IOS_IMESSAGE_BLUE")), documents::IOS_IMESSAGE_BLUE);
    EXPECT_EQ(std::any_cast<std::string_view>(lexora::resolve_lazy_name("IOS_SMS_GREEN")), documents::IOS_SMS_GREEN);

    auto emoji_handler = std::any_cast<documents::EmojiHandler& (*)()>(lexora::resolve_lazy_name("get_emoji_handler"));
    EXPECT_EQ(&emoji_handler(), &documents::get_emoji_handler());
    auto make_handler = std::any_cast<documents::EmojiHandlerFactory>(lexora::resolve_lazy_name("EmojiHandler"));
    // An empty font family gives an unavailable handler, so this needs no emoji font.
    EXPECT_FALSE(make_handler(QString())->available());

    auto classic = std::any_cast<documents::GeneratorFactory>(lexora::resolve_lazy_name("MessagePDFGenerator"));
    auto ios = std::any_cast<documents::GeneratorFactory>(lexora::resolve_lazy_name("iOSMessagePDFGenerator"));
    // Both generator names share one factory type, so the casts would not notice them swapped; the
    // style names do.
    EXPECT_EQ(classic({})->style_name(), "classic");
    EXPECT_EQ(ios({})->style_name(), "ios");
    auto bubble = std::any_cast<documents::iOSBubbleFactory>(lexora::resolve_lazy_name("iOSBubble"));
    EXPECT_NE(bubble("hi", {}, nullptr, documents::iOSBubble::Kind::Received), nullptr);

    // An unknown name throws instead of giving an empty handle.
    EXPECT_THROW(lexora::resolve_lazy_name("PDFMaker"), lexora::AttributeLookupError);
}

}  // namespace
