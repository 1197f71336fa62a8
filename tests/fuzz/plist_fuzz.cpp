// Fuzz entry point for the property-list layer (XML and binary forms, told apart by the bytes):
// any bytes give a value or InvalidValueError, and a value read is written again in the XML form
// without a failure escaping.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lexora/core/errors.h"
#include "lexora/formats/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lexora::plist::Value value;
    try {
        value = lexora::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const lexora::InvalidValueError&) {
        return 0;
    }
    (void)lexora::plist::to_xml(value);
    return 0;
}
