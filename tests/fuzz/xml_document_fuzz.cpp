// Fuzz entry point for the XML document layer: any bytes give a document or XmlParseError, and a
// document read can be walked from its root.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lexora/formats/xml_document.h"

namespace {

std::size_t walk(const pugi::xml_node& node, int depth) {
    std::size_t count = 1;
    if (depth > 10000) return count;
    for (const pugi::xml_attribute& attribute : node.attributes()) count += std::string_view(attribute.value()).size();
    for (const pugi::xml_node& child : node.children()) count += walk(child, depth + 1);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto document =
            lexora::XmlDocument::load_text(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.xml");
        (void)walk(document.root(), 0);
    } catch (const lexora::XmlParseError&) {
    }
    return 0;
}
