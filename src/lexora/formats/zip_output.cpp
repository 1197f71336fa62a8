#include "lexora/formats/zip_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include <zip.h>

#include "lexora/system/os.h"

namespace lexora::zip {

namespace {

// libzip hands over its bytes 8 KiB at a time; the buffer turns them into writes of this size.
constexpr std::size_t WRITE_BUFFER = 1 << 20;
// How many written bytes may wait in the system's cache before the disk is asked to take them.
constexpr std::uint64_t WRITEBACK_STEP = 32ull << 20;

struct Output {
    // Declared before the file, so the file is closed (and flushed) while its buffer still lives.
    // glibc ignores a size given without a buffer and keeps to 4 KiB writes.
    std::unique_ptr<char[]> buffer;
    os::FilePtr file;
    zip_error_t error{};
    std::uint64_t written_back = 0;  // bytes before this offset are on their way to the disk
    std::uint64_t unhanded = 0;      // bytes written since then (counted, so no write asks the position)

    zip_int64_t fail(int zip_code) {
        zip_error_set(&error, zip_code, errno);
        return -1;
    }

    // Once enough bytes were written since the last hand-over, they are flushed and handed over.
    void write_back_if_due(std::uint64_t length) {
        unhanded += length;
        if (unhanded < WRITEBACK_STEP) return;
        const std::int64_t at = os::tell_file(file.get());
        // Behind the last hand-over (libzip rewriting a header): the next write tries again.
        if (at < 0 || static_cast<std::uint64_t>(at) <= written_back || std::fflush(file.get()) != 0) return;
        os::start_writeback(file.get(), written_back, static_cast<std::uint64_t>(at) - written_back);
        written_back = static_cast<std::uint64_t>(at);
        unhanded = 0;
    }
};

zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* out = static_cast<Output*>(state);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT:
            // A new archive: there is nothing to read yet, which libzip learns from this answer.
            zip_error_set(&out->error, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&out->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&out->error);
            delete out;
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            if (!out->file) {
                zip_error_set(&out->error, ZIP_ER_WRITE, EBADF);
                return -1;
            }
            return 0;
        case ZIP_SOURCE_WRITE: {
            if (length > 0 && std::fwrite(data, 1, static_cast<std::size_t>(length), out->file.get()) != length)
                return out->fail(ZIP_ER_WRITE);
            out->write_back_if_due(length);
            return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &out->error);
            if (!args) return -1;
            if (!os::seek_file(out->file.get(), args->offset, args->whence)) return out->fail(ZIP_ER_SEEK);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const std::int64_t at = os::tell_file(out->file.get());
            if (at < 0) return out->fail(ZIP_ER_TELL);
            return at;
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            // Closing reports what buffered writes could not do; the caller flushes to disk.
            if (std::fclose(out->file.release()) != 0) return out->fail(ZIP_ER_WRITE);
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            out->file.reset();  // the caller removes the file
            return 0;
        case ZIP_SOURCE_REMOVE:
            // libzip asks this only of an archive left empty; the caller never writes one.
            return 0;
        default:
            // Reading: a new archive has nothing to read.
            zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

::zip* create_archive_file(const std::filesystem::path& path, bool& already_there, bool owner_only) {
    auto* out = new (std::nothrow) Output;
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    zip_error_init(&out->error);
    out->buffer.reset(new (std::nothrow) char[WRITE_BUFFER]);
    if (out->buffer) out->file = os::create_new_file(path, already_there, owner_only);
    if (!out->buffer) errno = ENOMEM;
    if (!out->file || std::setvbuf(out->file.get(), out->buffer.get(), _IOFBF, WRITE_BUFFER) != 0) {
        const int error = errno;
        delete out;
        errno = error;
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(callback, out, &error);
    if (!source) {
        delete out;
        zip_error_fini(&error);
        errno = ENOMEM;
        return nullptr;
    }
    // From here the source owns `out` and frees it with itself.
    ::zip* archive = zip_open_from_source(source, ZIP_CREATE, &error);
    if (!archive) {
        zip_source_free(source);
        errno = zip_error_code_system(&error) ? zip_error_code_system(&error) : EIO;
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace lexora::zip
