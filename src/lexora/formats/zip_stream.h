#pragma once
// Members that ZipWriter streams: read from where their content lies, cut into pieces that are
// compressed on every core, and handed to libzip as already-deflated data with their CRC and
// sizes, in order. Memory stays bounded by a few pieces per core whatever the members' sizes.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace lexora {
class CancelToken;
}

namespace lexora::zip {

// A member's bytes, in order.
class ContentReader {
public:
    virtual ~ContentReader() = default;
    // Up to `capacity` further bytes into `out`; 0 only at the end. Throws when reading fails.
    virtual std::size_t read(std::uint8_t* out, std::size_t capacity) = 0;
};

// Reads a file where it lies. Throws InputOutputError when it cannot be opened.
std::unique_ptr<ContentReader> open_file_reader(const std::filesystem::path& path);

struct StreamMember {
    std::string name;    // a plain member name
    std::time_t mtime = 0;
    std::uint64_t size = 0;  // exactly what `open` delivers; a different count fails the archive
    // Opens the content; runs on a reading thread, ahead of the writing.
    std::function<std::unique_ptr<ContentReader>()> open;
    // Runs on the thread that commits the archive, once, just before the member is written (a
    // progress report). With `deferred`, the member is not read before it ran, and it may set
    // `size` and `mtime` (it makes the file, say).
    std::function<void(StreamMember& self)> prepare;
    bool deferred = false;
};

struct StreamOptions {
    unsigned jobs = 1;                       // threads that read and compress
    const CancelToken* cancel = nullptr;     // looked at before every piece
    // Runs on the committing thread once the last member is written, before the directory.
    std::function<void()> after_last_member;
    // Uncompressed bytes written so far, after every piece (on the committing thread).
    std::function<void(std::uint64_t bytes)> on_bytes;
};

}  // namespace lexora::zip

struct zip;

namespace lexora::zip::detail {

// The reading, compressing and ordering behind ZipWriter's streamed members.
class StreamPipeline {
public:
    StreamPipeline();
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    void set_options(StreamOptions options);
    // Adds the member to `za` as a libzip source that delivers its deflated pieces.
    void add(::zip* za, StreamMember member);
    // Starts reading and compressing; libzip pulls the results while it writes the archive.
    void start();
    // Stops every thread (also half-way) and waits for them.
    void stop() noexcept;
    // The first failure of a member's reading, compressing or preparing, if any.
    std::exception_ptr failure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lexora::zip::detail
