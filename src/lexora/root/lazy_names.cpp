/*
 * Serves a fixed table of names whose values come from loaders registered at run time. The first
 * request for a listed name runs the loaders of all five modules and fills one cache; later
 * requests only read it. Loaders must therefore be registered before that first request, and one
 * mutex guards them, the cache and the flag.
 */
#include "lexora/root/lazy_names.h"

#include <algorithm>

#include "lexora/core/errors.h"

namespace lexora {

const std::array<LazyModule, 5>& lazy_modules() {
    static const std::array<LazyModule, 5> modules{{
        {"fonts",
         {"register_roboto_font", "register_ios_font", "register_emoji_font", "ROBOTO_FONT_REGISTERED",
          "IOS_FONT_REGISTERED", "IOS_FONT_NAME", "EMOJI_FONT_REGISTERED"}},
        {"pdf_generator",
         {"EmojiHandler", "get_emoji_handler", "RoundedBubble", "AlignedImage", "RightAlignedHeader",
          "AvatarWithHeader", "AVATAR_COLORS", "MessagePDFGenerator"}},
        {"ios_pdf_style",
         {"IOS_IMESSAGE_BLUE", "IOS_SMS_GREEN", "IOS_RECEIVED_GRAY", "IOS_SENT_TEXT", "IOS_RECEIVED_TEXT",
          "IOS_TIMESTAMP_GRAY", "AppleEmojiHandler", "get_apple_emoji_handler", "iOSBubble",
          "iOSMessagePDFGenerator"}},
        {"verification", {"compute_file_hash", "generate_verification_report"}},
        {"cli", {"main"}},
    }};
    return modules;
}

bool is_lazy_name(std::string_view name) {
    for (const auto& module : lazy_modules()) {
        if (std::find(module.names.begin(), module.names.end(), name) != module.names.end()) return true;
    }
    return false;
}

void LazyNames::register_module(std::string_view module, ModuleLoader loader) {
    std::lock_guard lock(mutex_);
    // The module name is not checked against the table; a loader under an unlisted name is kept
    // but never called.
    loaders_.insert_or_assign(std::string(module), std::move(loader));
}

bool LazyNames::loaded() const {
    std::lock_guard lock(mutex_);
    return lazy_imports_done_;
}

std::any LazyNames::resolve(std::string_view name) {
    if (!is_lazy_name(name)) {
        throw AttributeLookupError("module 'lexora' has no attribute '" + std::string(name) + "'");
    }
    // The lock is held through the whole load, so a second first request waits for the first and
    // then finds the cache full; a failed load leaves nothing behind for it to find.
    std::lock_guard lock(mutex_);
    if (!lazy_imports_done_) {
        // Collected apart from the cache, so a throw in any later module discards the partial
        // result.
        std::map<std::string, std::any, std::less<>> loaded;
        for (const auto& module : lazy_modules()) {
            const auto loader = loaders_.find(module.module);
            // An empty function counts as not registered, as calling it would throw
            // std::bad_function_call.
            if (loader == loaders_.end() || !loader->second) {
                throw ComponentUnavailableError("The document layer's module '" + std::string(module.module) +
                                                "' is not available");
            }
            // Runs with the mutex held, so a loader must not call back into the same LazyNames:
            // std::mutex cannot be locked twice by one thread.
            ModuleExports exports = loader->second();
            for (const auto& wanted : module.names) {
                auto found = exports.find(wanted);
                if (found == exports.end()) {
                    throw ComponentUnavailableError("cannot import name '" + std::string(wanted) +
                                                    "' from the document layer's module '" +
                                                    std::string(module.module) + "'");
                }
                loaded.insert_or_assign(std::string(wanted), std::move(found->second));
            }
        }
        lazy_cache_ = std::move(loaded);
        lazy_imports_done_ = true;
    }
    // The entry exists: the name passed is_lazy_name, and a completed load has stored every name
    // of that same table.
    return lazy_cache_.find(name)->second;
}

LazyNames& library_root() {
    // Built on the first call, so it can be used during the start-up of other static objects.
    static LazyNames root;
    return root;
}

}  // namespace lexora
