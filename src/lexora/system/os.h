#pragma once
// Every call whose form differs between Windows and the POSIX systems (macOS, Linux): files read
// without following links and files made private to their owner, flushing, processes, the
// terminal, interrupts, libzip's file names, and the one pair of conversions between paths and
// UTF-8 text. os_posix.cpp and os_windows.cpp answer them for their systems; nothing else in the
// sources asks which system it is built for.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

struct zip;
struct zip_source;

namespace lexora::os {

// ---- Text and names -------------------------------------------------------------------------

// The one pair of conversions between paths and text: file paths are shown, logged, stored in
// JSON and ZIP member names, and handed to SQLite as UTF-8 on every system.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(std::string_view text);

// `length` lower-case letters and digits from the system's cryptographic source: the unique
// part of every name we make beside other people's files.
std::string random_name_part(std::size_t length);

// The program's arguments after its name, as UTF-8 text: Windows hands narrow arguments over in
// the ANSI code page, so there they are read from the wide command line; elsewhere they are the
// bytes as given. Needs no application object, so it may be called before one exists.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// A readable name of a C++ type, as a failure's kind in the log.
std::string type_name(const std::type_info& type);

// The line end of text files on this system.
const char* text_line_end();

// The local calendar time of `t` in the computer's time zone; false when the system cannot
// convert it (Windows refuses times before 1970).
bool local_time(std::time_t t, std::tm& out);

// ---- Files ----------------------------------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* file) const noexcept {
        if (file) std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Whether `folder / relative` is a regular file reached without passing a symbolic link (on
// Windows: any reparse point) at or below `folder`'s children. Links above, or the folder itself,
// are the user's own arrangement (a backup folder moved to another disk, say) and are followed.
// A backup's author can lay links inside the folder, and with them make us read (and put into a
// package) any file the user can read.
bool is_reached_without_links(const std::filesystem::path& folder, const std::filesystem::path& relative);

// Opens `folder / relative` for reading with no link followed below `folder`, race-free where
// the system allows it. Nothing when the file is missing, is no regular file, or a link is in
// the way.
FilePtr open_without_links(const std::filesystem::path& folder, const std::filesystem::path& relative);

// Creates a new, empty file in `folder` named `prefix`, a unique part and `suffix`, exclusively
// (never an existing file) and readable and writable by its owner only. Throws
// InputOutputError when no such file can be made.
std::filesystem::path create_private_file(const std::filesystem::path& folder, std::string_view prefix,
                                          std::string_view suffix);

// Makes a new folder in `parent` named `prefix` plus six random characters, accessible to the
// current user only from its first moment. Throws InputOutputError.
std::filesystem::path make_private_folder(const std::filesystem::path& parent, const std::string& prefix);

// Opens a file for decrypted output, unbuffered (so no copy of the plaintext waits in a buffer
// the C library frees without wiping). A new file is created exclusively with owner-only
// permissions from its first moment; an existing one (a private temporary file we made) is
// truncated without following a link and made owner-only before anything is written. Throws
// InputOutputError.
FilePtr open_private_output(const std::filesystem::path& path);

// Cuts an open file to `size` bytes. Throws InputOutputError.
void truncate_open_file(std::FILE* file, std::uint64_t size);

// Creates `path` for writing and seeking, only if nothing is there yet (no link followed), with
// the ordinary permissions of a file the user makes, or, when `owner_only`, readable and writable
// by its owner alone from its first moment (a file that will hold decrypted data). Null when it
// cannot, with `already_there` telling whether something had the name; errno says why.
FilePtr create_new_file(const std::filesystem::path& path, bool& already_there, bool owner_only = false);

// Gives the file `from` the name `to` only if nothing has that name yet, in one step where the
// system allows it (Linux: renameat2 without replacing; other POSIX systems: a hard link, then
// the old name removed; Windows: a move that does not replace), so that two writers of one name
// can never destroy each other's file. False when the name is taken. Throws InputOutputError
// with the system's reason when the rename fails otherwise.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The name of the unfinished file that becomes `final_name` once complete: `final_name`, ".",
// this process's ID, "-", a random part and ".tmp". The process ID lets a later run tell the
// files of a process that was killed from those of one still writing.
std::string unfinished_file_name(std::string_view final_name);

// Removes from `folder` the unfinished files (named by unfinished_file_name) whose final name
// ends in `final_extension` and whose process has ended; those of a live process (a build running
// beside us) stay. Only regular files are removed, no link is followed, failures are ignored.
// Returns how many were removed.
std::size_t remove_abandoned_unfinished_files(const std::filesystem::path& folder,
                                              std::string_view final_extension) noexcept;

// Seeking and telling with 64-bit offsets. Seeking returns false on failure, telling -1.
bool seek_file(std::FILE* file, std::int64_t offset, int whence);
std::int64_t tell_file(std::FILE* file);

// Starts writing the file's already flushed bytes in [offset, offset + length) to the disk
// without waiting for them, so that a flush to disk at the end finds little left to write. Does
// nothing where the system has no such call.
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) noexcept;

// Flushes a file's or a folder's entry to disk. False when the system refuses.
bool sync_to_disk(const std::filesystem::path& path) noexcept;

// libzip opens files by narrow name in the ANSI code page on Windows; these open them by their
// full path whatever characters it holds.
::zip* open_zip_archive(const std::filesystem::path& path, int flags, int& error_code);
::zip_source* zip_file_source(::zip* archive, const std::filesystem::path& path);

// ---- Processes and interrupts ---------------------------------------------------------------

long current_process_id() noexcept;
// False only when no process of that ID exists any more.
bool process_exists(long pid) noexcept;

// Hands every later interrupt to `handler`, on a thread of its own (never in a signal handler),
// as the status the process should end with: SIGINT, SIGTERM, SIGHUP and a closed pipe give
// 128 + the signal's number; on Windows the console's Ctrl+C and Ctrl+Break give 130, its close,
// logoff and shutdown events 143. The handler is expected to end the process.
void on_interrupt(void (*handler)(int exit_status));

// Ends the process at once with `status`, running no destructor or exit handler.
[[noreturn]] void exit_now(int status) noexcept;

// ---- Terminal and standard streams ----------------------------------------------------------

// Whether a standard stream (0 input, 1 output, 2 error) is an interactive terminal or console.
bool is_terminal(int standard_stream);

// The width in columns of the terminal or console a standard stream writes to; 0 when it is none
// or its width cannot be had.
int terminal_columns(int standard_stream);

// Keeps what is typed on standard input from being shown while the object lives, when standard
// input is a terminal or console; otherwise does nothing.
class InputEchoOff {
public:
    InputEchoOff();
    ~InputEchoOff();
    InputEchoOff(const InputEchoOff&) = delete;
    InputEchoOff& operator=(const InputEchoOff&) = delete;

    struct Saved;

private:
    std::unique_ptr<Saved> saved_;
};

// Descriptor-level redirection of the standard streams (file descriptors 1 and 2).
int open_null_device();  // -1 when the null device cannot be opened
int duplicate_descriptor(int fd);
void redirect_descriptor(int from, int onto);
void close_descriptor(int fd);

}  // namespace lexora::os
