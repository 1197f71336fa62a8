// Replays a fuzz entry point without libFuzzer: every file of the given corpus folders, then
// deterministic mutations of each (every truncation, bytes overwritten with length-prefix-like
// values, random byte changes), each in a heap buffer of exactly its size so that the address
// sanitizer catches any read past the end.
//
// Usage: fuzz_replay_<name> [--mutations N] [--hot TEXT]... [--known-open FILE] FOLDER...
//   --mutations N      random mutations per seed (default 200)
//   --hot TEXT         also overwrite each of the 24 bytes after every occurrence of TEXT in a
//                      seed with each value of a small set of boundary bytes
//   --known-open FILE  seeds to leave out, one "<folder name>/<file name>" a line ('#' starts a
//                      comment): inputs whose mend is still to come
// Exits 77 (skipped) when none of the folders holds a file.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "support/random.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

constexpr std::uint8_t kBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0x81,
                                           0x82, 0x83, 0x84, 0x88, 0x8F, 0xF0, 0xFF};
constexpr std::size_t kHotWindow = 24;
constexpr std::size_t kMaxCuts = 1024;

using casebind::test::Random;

std::size_t runs = 0;

void run(const std::uint8_t* data, std::size_t size) {
    // A fresh allocation of exactly `size` bytes: one byte too far is a heap overflow report.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    std::copy(data, data + size, copy.get());
    LLVMFuzzerTestOneInput(copy.get(), size);
    ++runs;
}

void run(const Input& input) { run(input.data(), input.size()); }

std::vector<std::string> read_known_open(const fs::path& path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

Input read_input(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void replay_with_mutations(const Input& seed, std::size_t mutations, const std::vector<std::string>& hot,
                           std::uint64_t seed_number) {
    run(seed);
    // Every truncation of a small seed; of a large one, about a thousand evenly spaced ones.
    const std::size_t step = std::max<std::size_t>(1, seed.size() / kMaxCuts);
    for (std::size_t cut = 0; cut < seed.size(); cut += step) run(seed.data(), cut);

    for (const std::string& text : hot) {
        const std::string_view haystack(reinterpret_cast<const char*>(seed.data()), seed.size());
        for (std::size_t at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + 1)) {
            const std::size_t from = at + text.size();
            for (std::size_t pos = from; pos < std::min(seed.size(), from + kHotWindow); ++pos) {
                Input changed = seed;
                for (std::uint8_t value : kBoundaryBytes) {
                    changed[pos] = value;
                    run(changed);
                    // The same change at the very end of the input.
                    run(changed.data(), std::min(changed.size(), pos + 3));
                }
            }
        }
    }

    Random random{0x5EEDULL + seed_number};
    for (std::size_t i = 0; i < mutations && !seed.empty(); ++i) {
        Input changed = seed;
        const std::size_t edits = 1 + random.below(4);
        for (std::size_t e = 0; e < edits; ++e) {
            const std::size_t pos = random.below(changed.size());
            if (random.below(2) == 0) {
                changed[pos] = static_cast<std::uint8_t>(random.next());
            } else {
                changed[pos] = kBoundaryBytes[random.below(std::size(kBoundaryBytes))];
            }
        }
        if (random.below(4) == 0) changed.resize(random.below(changed.size() + 1));
        run(changed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mutations = 200;
    std::vector<std::string> hot;
    std::vector<fs::path> folders;
    std::vector<std::string> known_open;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--mutations" && i + 1 < argc) {
            mutations = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--known-open" && i + 1 < argc) {
            known_open = read_known_open(argv[++i]);
        } else if (arg == "--hot" && i + 1 < argc) {
            hot.emplace_back(argv[++i]);
        } else {
            folders.emplace_back(arg);
        }
    }

    std::vector<fs::path> files;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const auto name = (entry.path().parent_path().filename() / entry.path().filename()).generic_string();
            if (std::find(known_open.begin(), known_open.end(), name) != known_open.end()) {
                std::printf("left out (mend still to come): %s\n", name.c_str());
                continue;
            }
            files.push_back(entry.path());
        }
    }
    if (files.empty()) {
        std::printf("no corpus files in the given folders; nothing replayed\n");
        return 77;
    }
    std::sort(files.begin(), files.end());

    run(nullptr, 0);
    std::uint64_t seed_number = 0;
    for (const fs::path& file : files) replay_with_mutations(read_input(file), mutations, hot, seed_number++);
    std::printf("replayed %zu inputs from %zu seed files\n", runs, files.size());
    return 0;
}
