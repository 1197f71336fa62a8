// The two library reads of an Android export that the tool does not offer as commands, for the
// scan benchmark to measure on their own:
//   count EXPORT KEY...  the range count of the given conversations, without bounds
//   index EXPORT         the first pass of the two-pass read: the messages it will print and the
//                        size of its index of their places
//   reads EXPORT         the bytes this process read (rchar of /proc/self/io, where there is one)
//                        for the one-pass read that android-messages makes, then for the two-pass
//                        read, each with the export's size, and the bytes of the lines the one
//                        pass held in its private file (read back once more):
//                        "once BYTES twice BYTES size BYTES held BYTES"
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "lexora/android/xml_parser.h"

namespace {

// Bytes read by this process so far, or -1 where the system does not tell.
long long bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return -1;
}

// Discards what is written to it.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = "usage: bench_android_export count EXPORT KEY... | index EXPORT | reads EXPORT\n";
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
        if (command == "reads") {
            lexora::XmlParseOptions options;
            options.extract_videos = true;  // as android-messages reads them
            NullBuffer discard;
            std::ostream out(&discard);
            const long long start = bytes_read();
            unsigned long long held = 0;
            lexora::XmlMessageIndex::write_each(
                path, options, {},
                [&held](std::ostream& text, const std::string&, const std::string&, lexora::MessageRecord& record) {
                    text << record.text << "\n";
                    held += record.text.size() + 1;
                },
                out);
            const long long once = bytes_read();
            lexora::XmlMessageIndex(path, options).read_each([&](const auto&, const auto&, auto& record) { out << record.text; });
            const long long twice = bytes_read();
            std::printf("once %lld twice %lld size %llu held %llu\n", once - start, twice - once,
                        static_cast<unsigned long long>(std::filesystem::file_size(path)), held);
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
