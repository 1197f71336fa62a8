#pragma once
// The document layer's names, served on demand. The layer (fonts, PDF generators, the iOS style,
// verification and its command-line entry) is not part of the desktop application or the tool:
// the document program registers a loader per module at start, and the root loads all five the
// first time one of their names is requested. Nothing in the two programs asks, so they never
// load the layer.

#include <any>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lexora {

// What a module's loader hands back: each name it provides with an opaque handle (a function
// pointer, a constant, a factory), which the caller casts back to the type the module documents.
using ModuleExports = std::map<std::string, std::any, std::less<>>;
using ModuleLoader = std::function<ModuleExports()>;

struct LazyModule {
    std::string_view module;
    std::vector<std::string_view> names;
};

// The five modules in loading order, with the 28 names each must provide.
const std::array<LazyModule, 5>& lazy_modules();
bool is_lazy_name(std::string_view name);

// One root's loading state. The process has one (below); tests make their own.
class LazyNames {
public:
    // Registers (or replaces) the loader of one of the five modules. Registering after the names
    // have been loaded changes nothing that was already served.
    void register_module(std::string_view module, ModuleLoader loader);

    // The handle the document layer provides under `name`. A name outside the 28 fails with
    // AttributeLookupError and loads nothing. The first request loads the five modules in order;
    // a module that is not registered, whose loader fails or that lacks one of its names fails the
    // request with that failure unchanged, and the cache stays empty so the next request tries the
    // whole load again. Two first requests at once load once.
    std::any resolve(std::string_view name);

    bool loaded() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ModuleLoader, std::less<>> loaders_;
    bool lazy_imports_done_ = false;
    std::map<std::string, std::any, std::less<>> lazy_cache_;
};

// The process's root.
LazyNames& library_root();

// Shorthands on the process's root.
inline void register_document_module(std::string_view module, ModuleLoader loader) {
    library_root().register_module(module, std::move(loader));
}
inline std::any resolve_lazy_name(std::string_view name) { return library_root().resolve(name); }

}  // namespace lexora
