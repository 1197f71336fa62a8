#pragma once
// The few system calls that differ between Windows and the POSIX systems (macOS, Linux). This
// pair of files is the only place that asks which system it is built for: everything else in
// the sources calls these and stays the same on every platform.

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

// The local calendar time of `t` in the computer's time zone; false when the system cannot
// convert it (Windows refuses times before 1970).
bool local_time(std::time_t t, std::tm& out);

// Creates a new, empty file in `folder` named `prefix`, a unique part and `suffix`, exclusively
// (never an existing file) and readable and writable by its owner only. Throws
// InputOutputError when no such file can be made.
std::filesystem::path create_private_file(const std::filesystem::path& folder, std::string_view prefix,
                                          std::string_view suffix);

// Whether a standard stream (0 input, 1 output, 2 error) is an interactive terminal or console.
bool is_terminal(int standard_stream);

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

// The line end of text files on this system.
const char* text_line_end();

// A readable name of a C++ type, as a failure's kind in the log.
std::string type_name(const std::type_info& type);

// libzip opens files by narrow name in the ANSI code page on Windows; these open them by their
// full path whatever characters it holds.
::zip* open_zip_archive(const std::filesystem::path& path, int flags, int& error_code);
::zip_source* zip_file_source(::zip* archive, const std::filesystem::path& path);

// The program's arguments after its name, as UTF-8 text: Windows hands narrow arguments over in
// the ANSI code page, so there they are read from the wide command line; elsewhere they are the
// bytes as given. Needs no application object, so it may be called before one exists.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The one pair of conversions between paths and text: file paths are shown, logged, stored in
// JSON and ZIP member names, and handed to SQLite as UTF-8 on every system.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(std::string_view text);

}  // namespace lexora::os
