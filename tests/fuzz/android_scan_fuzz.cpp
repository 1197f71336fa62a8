// Fuzz entry point for the scan of an Android message export: any bytes give a scan result or
// one of the reader's documented failures (no other failure escapes).

#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_file.h"
#include "lexora/android/xml_parser.h"
#include "lexora/core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = casebind::fuzz::scratch().write("export.xml", data, size);
    try {
        const lexora::XmlScanResult result = lexora::scan_xml_metadata(file);
        std::int64_t total = 0;
        for (const auto& [month, count] : result.months) total += count;
        if (total != result.total_count) __builtin_trap();
    } catch (const lexora::Error&) {
    }
    return 0;
}
