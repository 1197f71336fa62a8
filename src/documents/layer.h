#pragma once
// The document layer's five modules registered with the library root, so that its 28 names
// resolve to these objects. What each handle holds (cast the std::any back to this type):
//
// fonts
//   register_roboto_font, register_ios_font, register_emoji_font   bool (*)()
//   ROBOTO_FONT_REGISTERED, IOS_FONT_REGISTERED, EMOJI_FONT_REGISTERED   const bool* (the live flag)
//   IOS_FONT_NAME                                                   const std::string* (the live name)
// pdf_generator
//   EmojiHandler          EmojiHandlerFactory: makes a handler over a font family
//   get_emoji_handler     EmojiHandler& (*)()
//   RoundedBubble         RoundedBubbleFactory
//   AlignedImage          AlignedImageFactory
//   RightAlignedHeader    RightAlignedHeaderFactory
//   AvatarWithHeader      AvatarWithHeaderFactory
//   AVATAR_COLORS         std::span<const std::string_view>
//   MessagePDFGenerator   GeneratorFactory (the classic style)
// ios_pdf_style
//   IOS_IMESSAGE_BLUE, IOS_SMS_GREEN, IOS_RECEIVED_GRAY, IOS_SENT_TEXT, IOS_RECEIVED_TEXT,
//   IOS_TIMESTAMP_GRAY    std::string_view ("#RRGGBB")
//   AppleEmojiHandler     AppleEmojiHandlerFactory
//   get_apple_emoji_handler   AppleEmojiHandler& (*)()
//   iOSBubble             iOSBubbleFactory
//   iOSMessagePDFGenerator    GeneratorFactory (the iOS style)
// verification
//   compute_file_hash     std::string (*)(const std::filesystem::path&)
//   generate_verification_report   VerificationReport (*)(const std::filesystem::path&, const std::filesystem::path&)
// cli
//   main                  int (*)(int, char**)

#include <functional>
#include <memory>

#include "documents/ios_pdf_style.h"
#include "documents/pdf_generator.h"

namespace casebind::documents {

using EmojiHandlerFactory = std::function<std::unique_ptr<EmojiHandler>(const QString& family)>;
using AppleEmojiHandlerFactory = std::function<std::unique_ptr<AppleEmojiHandler>()>;
using RoundedBubbleFactory =
    std::function<std::unique_ptr<RoundedBubble>(const QString&, TextStyle, EmojiHandler*, RoundedBubble::Look)>;
using RightAlignedHeaderFactory =
    std::function<std::unique_ptr<RightAlignedHeader>(const QString&, TextStyle, EmojiHandler*, Qt::Alignment)>;
using AlignedImageFactory = std::function<std::unique_ptr<AlignedImage>(const lexora::Bytes*, Qt::Alignment)>;
using AvatarWithHeaderFactory =
    std::function<std::unique_ptr<AvatarWithHeader>(const QString& name, const QString& header, TextStyle, EmojiHandler*)>;
using iOSBubbleFactory = std::function<std::unique_ptr<iOSBubble>(const QString&, TextStyle, EmojiHandler*, iOSBubble::Kind)>;
using GeneratorFactory = std::function<std::unique_ptr<MessagePDFGenerator>(DocumentOptions)>;

// Registers the five modules with the process's library root (lexora::library_root()).
void register_document_layer();

}  // namespace casebind::documents
