// The two library reads of an Android export that the tool does not offer as commands, for the
// scan benchmark to measure on their own:
//   count EXPORT KEY...  the range count of the given conversations, without bounds
//   index EXPORT         the first pass of android-messages: the messages it will print and the
//                        size of its index of their places
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "lexora/android/xml_parser.h"

int main(int argc, char** argv) {
    const std::string usage = "usage: bench_android_export count EXPORT KEY... | index EXPORT\n";
    if (argc < 3) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::string path = argv[2];
    try {
        if (command == "count") {
            const std::vector<std::string> keys(argv + 3, argv + argc);
            std::printf("%lld\n", static_cast<long long>(lexora::count_messages_in_range(path, keys)));
            return 0;
        }
        if (command == "index") {
            lexora::XmlParseOptions options;
            options.extract_videos = true;  // as android-messages reads them
            const lexora::XmlMessageIndex index(path, options);
            std::printf("%zu %zu\n", index.size(), index.memory_bytes());
            return 0;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_android_export: %s\n", failure.what());
        return 1;
    }
    std::fputs(usage.c_str(), stderr);
    return 2;
}
