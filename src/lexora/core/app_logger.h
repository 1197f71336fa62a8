#pragma once
// The application log: one logger, "casebind", writing to a size-rotated UTF-8 file in the
// per-user application-data folder. Nothing is ever written to the console.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lexora/system/platform_facts.h"

namespace lexora {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

const char* level_name(LogLevel level);

inline constexpr std::uint64_t LOG_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr int LOG_BACKUP_COUNT = 3;

// A file that is rotated to ".1" .. ".N" before a record would bring it to the maximum size.
// The size test, any rotation, the write and the flush of one record happen under one lock.
class RotatingFileSink {
public:
    RotatingFileSink(std::filesystem::path path, std::uint64_t max_bytes = LOG_MAX_BYTES,
                     int backup_count = LOG_BACKUP_COUNT, std::string line_end = "\n");

    // Writes one formatted record (without its line end). Never throws: a record that cannot be
    // written is dropped and the next one tries again.
    void write(const std::string& record);
    void flush();
    const std::filesystem::path& path() const { return path_; }

private:
    // False when the current file could not be moved aside; it is then kept as it is.
    bool rotate();
    bool ensure_open();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::string line_end_;
    std::ofstream out_;
    std::mutex mutex_;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void set_sink(std::unique_ptr<RotatingFileSink> sink);
    bool has_sink() const { return sink_ != nullptr; }
    RotatingFileSink* sink() const { return sink_.get(); }

    void log(LogLevel level, std::string_view message, std::string_view trace = {});
    void debug(std::string_view message) { log(LogLevel::Debug, message); }
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void warning(std::string_view message) { log(LogLevel::Warning, message); }
    void error(std::string_view message, std::exception_ptr failure = nullptr);
    void critical(std::string_view message, std::exception_ptr failure = nullptr);
    void flush();

    // Tests watch records through this; it is not a second sink and sees what the file sees.
    using Observer = std::function<void(LogLevel, const std::string& message)>;
    void set_observer(Observer observer);

private:
    std::string name_;
    std::unique_ptr<RotatingFileSink> sink_;
    std::mutex observer_mutex_;
    Observer observer_;
};

// While it lives, the WARNING (and higher) records logged on this thread are also handed to
// `listener`, so that an operation can tell its user what otherwise only the log would hear.
// Listeners nest: the innermost of the thread hears the record.
class ThreadWarningListener {
public:
    using Listener = std::function<void(const std::string& message)>;
    explicit ThreadWarningListener(const Listener* listener);
    ~ThreadWarningListener();
    ThreadWarningListener(const ThreadWarningListener&) = delete;
    ThreadWarningListener& operator=(const ThreadWarningListener&) = delete;

private:
    const Listener* previous_;
};

namespace detail {
// Creates the log folder of `platform` with its missing parents and gives the log file's path.
// Throws InputOutputError when the folder cannot be created.
std::filesystem::path create_log_path(const PlatformFacts& platform);
}  // namespace detail

// The log folder of the platform; creates nothing.
std::filesystem::path get_log_dir(const PlatformFacts& platform = current_platform());
// "casebind.log" in the log folder; the first call creates the folder and remembers the path.
// Throws lexora::InputOutputError when the folder cannot be created.
std::filesystem::path get_log_path();
// The application logger, created with its file sink on the first call.
Logger& get_logger();

// One line naming a failure: its kind and its message.
std::string describe_failure(std::exception_ptr failure);

// The start banner: six INFO records, seven with a non-empty version.
void log_startup_info(const std::optional<std::string>& version);
// A failure that escaped the main flow: one CRITICAL "Uncaught exception" record with its trace.
void log_uncaught_exception(std::exception_ptr failure);
// A failure that escaped a background thread's body: one ERROR record naming the thread.
void log_thread_exception(const std::string& thread_name, std::exception_ptr failure);

// Runs a thread body; a failure that escapes it is logged by log_thread_exception, not rethrown.
template <typename Body>
void run_thread_body(const std::string& thread_name, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        log_thread_exception(thread_name, std::current_exception());
    }
}

// Installs log_uncaught_exception as the process's terminate handler and sends Qt's own
// messages to the log.
void install_failure_handlers();

}  // namespace lexora
