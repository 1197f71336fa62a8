/*
 * Publishes the document layer's functions, flags, constants and class factories under string
 * names in the library root. One builder function per module returns a table of names and
 * type-erased handles, and register_document_layer() hands the five builders over. A caller gets a
 * handle back only by casting to the exact type stored, so the casts, typed pointers and factory
 * wrappers here are part of the interface.
 */
#include "documents/layer.h"

#include <span>

#include "documents/cli.h"
#include "documents/fonts.h"
#include "documents/verification.h"
#include "lexora/root/lazy_names.h"

namespace casebind::documents {

namespace {

// Flags and the font name are exported by address, so a reader sees the value change when
// registration succeeds. The casts add const: without them the handle would hold a bool*, and a
// cast back to const bool* would fail.
lexora::ModuleExports fonts_module() {
    return {
        {"register_roboto_font", &register_roboto_font},
        {"register_ios_font", &register_ios_font},
        {"register_emoji_font", &register_emoji_font},
        {"ROBOTO_FONT_REGISTERED", static_cast<const bool*>(&ROBOTO_FONT_REGISTERED)},
        {"IOS_FONT_REGISTERED", static_cast<const bool*>(&IOS_FONT_REGISTERED)},
        {"IOS_FONT_NAME", static_cast<const std::string*>(&IOS_FONT_NAME)},
        {"EMOJI_FONT_REGISTERED", static_cast<const bool*>(&EMOJI_FONT_REGISTERED)},
    };
}

lexora::ModuleExports pdf_generator_module() {
    EmojiHandler& (*emoji_handler)() = &get_emoji_handler;
    // A bare lambda has a type no caller can name, so each one is wrapped in its factory type from
    // layer.h before it is stored.
    return {
        {"EmojiHandler", EmojiHandlerFactory([](const QString& family) { return std::make_unique<EmojiHandler>(family); })},
        {"get_emoji_handler", emoji_handler},
        {"RoundedBubble", RoundedBubbleFactory([](const QString& text, TextStyle style, EmojiHandler* emoji,
                                                  RoundedBubble::Look look) {
             return std::make_unique<RoundedBubble>(text, std::move(style), emoji, look);
         })},
        {"AlignedImage", AlignedImageFactory([](const lexora::Bytes* data, Qt::Alignment align) {
             return std::make_unique<AlignedImage>(data, align);
         })},
        {"RightAlignedHeader",
         RightAlignedHeaderFactory([](const QString& text, TextStyle style, EmojiHandler* emoji, Qt::Alignment align) {
             return std::make_unique<RightAlignedHeader>(text, std::move(style), emoji, align);
         })},
        {"AvatarWithHeader", AvatarWithHeaderFactory([](const QString& name, const QString& header, TextStyle style,
                                                        EmojiHandler* emoji) {
             return std::make_unique<AvatarWithHeader>(name, header, std::move(style), emoji);
         })},
        {"AVATAR_COLORS", std::span<const std::string_view>(AVATAR_COLORS)},
        {"MessagePDFGenerator", GeneratorFactory([](DocumentOptions options) {
             return std::make_unique<MessagePDFGenerator>(std::move(options));
         })},
    };
}

lexora::ModuleExports ios_module() {
    // The handle keeps the derived return type; casting it to a function returning EmojiHandler&
    // would fail.
    AppleEmojiHandler& (*apple_handler)() = &get_apple_emoji_handler;
    return {
        {"IOS_IMESSAGE_BLUE", IOS_IMESSAGE_BLUE},
        {"IOS_SMS_GREEN", IOS_SMS_GREEN},
        {"IOS_RECEIVED_GRAY", IOS_RECEIVED_GRAY},
        {"IOS_SENT_TEXT", IOS_SENT_TEXT},
        {"IOS_RECEIVED_TEXT", IOS_RECEIVED_TEXT},
        {"IOS_TIMESTAMP_GRAY", IOS_TIMESTAMP_GRAY},
        {"AppleEmojiHandler", AppleEmojiHandlerFactory([] { return std::make_unique<AppleEmojiHandler>(); })},
        {"get_apple_emoji_handler", apple_handler},
        {"iOSBubble", iOSBubbleFactory([](const QString& text, TextStyle style, EmojiHandler* emoji, iOSBubble::Kind kind) {
             return std::make_unique<iOSBubble>(text, std::move(style), emoji, kind);
         })},
        {"iOSMessagePDFGenerator", GeneratorFactory([](DocumentOptions options) -> std::unique_ptr<MessagePDFGenerator> {
             return std::make_unique<iOSMessagePDFGenerator>(std::move(options));
         })},
    };
}

lexora::ModuleExports verification_module() {
    std::string (*hash)(const std::filesystem::path&) = &compute_file_hash;
    VerificationReport (*report)(const std::filesystem::path&, const std::filesystem::path&) = &generate_verification_report;
    return {{"compute_file_hash", hash}, {"generate_verification_report", report}};
}

lexora::ModuleExports cli_module() {
    // This is the namespace's own main; C++ does not allow taking the address of the program's
    // global one.
    int (*entry)(int, char**) = &casebind::documents::main;
    return {{"main", entry}};
}

}  // namespace

void register_document_layer() {
    // The builders are passed uncalled, so a table is made only when the library root asks for it.
    lexora::register_document_module("fonts", fonts_module);
    lexora::register_document_module("pdf_generator", pdf_generator_module);
    lexora::register_document_module("ios_pdf_style", ios_module);
    lexora::register_document_module("verification", verification_module);
    lexora::register_document_module("cli", cli_module);
}

}  // namespace casebind::documents
