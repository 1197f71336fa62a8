/*
 * Turns log calls into timestamped records and appends them to a size-limited file whose older
 * contents move through numbered backups. Logger::log builds a record, offers its message to the
 * calling thread's innermost listener, then to the observer, and last gives the record to the file
 * sink, which has a lock of its own. The log path and the logger are made on first use and then
 * kept. Once install_failure_handlers has run, Qt messages and a terminating process write to the
 * same logger.
 */
#include "lexora/core/app_logger.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <typeinfo>

#include <QString>
#include <QtGlobal>

#include "lexora/core/datetime.h"
#include "lexora/core/errors.h"
#include "lexora/core/temp_registry.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "INFO";
}

RotatingFileSink::RotatingFileSink(fs::path path, std::uint64_t max_bytes, int backup_count, std::string line_end)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), line_end_(std::move(line_end)) {
    // Appends, so that a new run continues the existing log. A failure throws here, whereas write
    // drops the record when a later opening fails.
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) throw InputOutputError("Cannot open log file: " + os::path_to_utf8(path_));
}

bool RotatingFileSink::ensure_open() {
    if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::app);
    return out_.is_open() && out_.good();
}

bool RotatingFileSink::rotate() {
    // Closed before the renames, since Windows does not normally let an open file be renamed.
    out_.close();
    std::error_code ec;
    // Goes from the oldest backup down, so that each target is free before a file moves there.
    // With three backups, ".2" replaces ".3", ".1" becomes ".2", and the current file then becomes
    // ".1".
    for (int i = backup_count_ - 1; i >= 1; --i) {
        fs::path from = path_;
        from += "." + std::to_string(i);
        fs::path to = path_;
        to += "." + std::to_string(i + 1);
        if (fs::exists(from, ec)) {
            fs::remove(to, ec);
            fs::rename(from, to, ec);
        }
    }
    fs::path first = path_;
    first += ".1";
    fs::remove(first, ec);
    fs::rename(path_, first, ec);
    // Appending, never truncating: when the rename failed, the current file still holds the
    // latest records, and the next record tries the rotation again.
    out_.open(path_, std::ios::binary | std::ios::app);
    // Each call sets the error code anew, so this reflects the last rename alone; a failed shift
    // of an older backup does not count.
    return !ec;
}

namespace {

// The innermost ThreadWarningListener of this thread.
thread_local const ThreadWarningListener::Listener* thread_warning_listener = nullptr;

// A record's own line breaks (a message over several lines, a failure's trace) take the file's
// line end too, so that the file has one kind of line end and its size is counted as written.
std::string with_line_ends(const std::string& record, const std::string& line_end) {
    // A "\n" line end needs no copying. With "\r\n", the three bytes "a\nb" become four.
    if (line_end == "\n" || record.find('\n') == std::string::npos) return record;
    std::string out;
    out.reserve(record.size() + 16);
    for (char c : record) {
        if (c == '\n') {
            out += line_end;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

void RotatingFileSink::write(const std::string& formatted) {
    std::lock_guard lock(mutex_);
    try {
        const std::string record = with_line_ends(formatted, line_end_);
        // Closing and clearing leaves the stream as if newly made, so that the next record can
        // open the file afresh.
        if (!ensure_open()) {
            out_.close();
            out_.clear();
            return;
        }
        std::error_code ec;
        // Asks the file system instead of keeping a count, so bytes appended by earlier runs are
        // included. A file that does not exist counts as empty.
        std::uint64_t size = fs::exists(path_, ec) ? fs::file_size(path_, ec) : 0;
        if (ec) size = 0;
        // Reaching the maximum is enough: with a limit of 100, a file of 90 bytes, a record of 9
        // and a line end of 1 cause a rotation. An empty file is not rotated, so a record larger
        // than the limit is still written whole.
        if (size > 0 && size + record.size() + line_end_.size() >= max_bytes_ && !rotate()) return;
        if (!ensure_open()) return;
        out_ << record << line_end_;
        // Flushing each record brings a write error to light in the test that follows, while the
        // lock is still held.
        out_.flush();
        if (!out_) {
            // Drop this record; reopen for the next one.
            out_.close();
            out_.clear();
        }
    } catch (...) {
        // A log record must never break the code that logged it.
    }
}

void RotatingFileSink::flush() {
    std::lock_guard lock(mutex_);
    if (out_.is_open()) out_.flush();
}

void Logger::set_sink(std::unique_ptr<RotatingFileSink> sink) { sink_ = std::move(sink); }

// Keeps only the pointer, so the listener must outlive this object. Objects must end in reverse
// order and on the thread that made them, because the destructor puts back the pointer found here.
ThreadWarningListener::ThreadWarningListener(const Listener* listener) : previous_(thread_warning_listener) {
    thread_warning_listener = listener;
}

ThreadWarningListener::~ThreadWarningListener() { thread_warning_listener = previous_; }

void Logger::set_observer(Observer observer) {
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(observer);
}

// A record reads like "2024-05-01 09:30:00 - INFO - text", with a trace starting on the next line.
// If building it fails, nobody is told of the message.
void Logger::log(LogLevel level, std::string_view message, std::string_view trace) {
    std::string record;
    try {
        record = LocalDateTime::now().format("%Y-%m-%d %H:%M:%S");
        record += " - ";
        record += level_name(level);
        record += " - ";
        record += message;
        if (!trace.empty()) {
            record += '\n';
            record += trace;
        }
    } catch (...) {
        return;
    }
    // Relies on the enumerators standing in order of severity. The pointer belongs to this thread,
    // so no lock is needed, and the listener gets the bare message without time, level or trace.
    if (level >= LogLevel::Warning && thread_warning_listener && *thread_warning_listener) {
        try {
            (*thread_warning_listener)(std::string(message));
        } catch (...) {
        }
    }
    {
        // Held during the call, so set_observer waits until a running observer is done. The mutex
        // is not recursive: an observer must not log or replace itself from inside its call.
        std::lock_guard lock(observer_mutex_);
        if (observer_) {
            try {
                observer_(level, std::string(message));
            } catch (...) {
            }
        }
    }
    if (sink_) sink_->write(record);
}

void Logger::error(std::string_view message, std::exception_ptr failure) {
    log(LogLevel::Error, message, failure ? describe_failure(failure) : std::string());
}

void Logger::critical(std::string_view message, std::exception_ptr failure) {
    log(LogLevel::Critical, message, failure ? describe_failure(failure) : std::string());
}

void Logger::flush() {
    if (sink_) sink_->flush();
}

fs::path get_log_dir(const PlatformFacts& platform) {
    if (platform.is_windows()) {
        // An empty getenv function is treated like an unset variable, and both fall back to the
        // folder under the home directory.
        std::optional<std::string> local = platform.getenv ? platform.getenv("LOCALAPPDATA") : std::nullopt;
        fs::path base = local ? os::utf8_to_path(*local) : platform.home / "AppData" / "Local";
        return base / "Casebind";
    }
    if (platform.is_macos()) return platform.home / "Library" / "Application Support" / "Casebind";
    return platform.home / ".config" / "Casebind";
}

fs::path detail::create_log_path(const PlatformFacts& platform) {
    fs::path dir = get_log_dir(platform);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Tests the result as well as the error code, so that a path which is something other than a
    // folder also fails, with its own wording.
    if (ec || !fs::is_directory(dir)) {
        throw InputOutputError("Cannot create the log folder " + os::path_to_utf8(dir) + ": " +
                               (ec ? ec.message() : std::string("not a folder")));
    }
    return dir / "casebind.log";
}

fs::path get_log_path() {
    static std::mutex mutex;
    static std::optional<fs::path> remembered;
    std::lock_guard lock(mutex);
    // When creation throws, nothing is remembered and the next call tries again.
    if (!remembered) remembered = detail::create_log_path(current_platform());
    return *remembered;
}

Logger& get_logger() {
    // The initialiser runs once even when several threads arrive together. If it throws, the
    // static stays unset and a later call starts over, which is why the half-made logger is
    // deleted. The sink is set before the pointer is handed out, since log reads it without a
    // lock.
    static Logger* logger = [] {
        auto* created = new Logger("casebind");  // lives until the process ends, like the log itself
        try {
            created->set_sink(std::make_unique<RotatingFileSink>(get_log_path(), LOG_MAX_BYTES, LOG_BACKUP_COUNT,
                                                                 os::text_line_end()));
        } catch (...) {
            delete created;
            throw;
        }
        return created;
    }();
    return *logger;
}

std::string describe_failure(std::exception_ptr failure) {
    if (!failure) return {};
    try {
        // Rethrowing is the way to reach the type behind an exception_ptr. Error comes first so
        // that it names itself through kind(): an OperationCancelled starts with "Cancelled: ".
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    } catch (const std::exception& e) {
        return os::type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void log_startup_info(const std::optional<std::string>& version) {
    Logger& log = get_logger();
    const std::string rule(60, '=');
    log.info(rule);
    log.info("Casebind starting");
    if (version && !version->empty()) log.info("Version: " + *version);
    log.info("Platform: " + current_platform().name);
    log.info(std::string("Qt: ") + qVersion());
    log.info("Log file: " + os::path_to_utf8(get_log_path()));
    log.info(rule);
}

void log_uncaught_exception(std::exception_ptr failure) {
    get_logger().critical("Uncaught exception", failure);
}

void log_thread_exception(const std::string& thread_name, std::exception_ptr failure) {
    get_logger().error("Uncaught exception in thread '" + thread_name + "'", failure);
}

namespace {

void qt_message_to_log(QtMsgType type, const QMessageLogContext&, const QString& message) {
    LogLevel level = LogLevel::Debug;
    switch (type) {
        case QtDebugMsg: level = LogLevel::Debug; break;
        case QtInfoMsg: level = LogLevel::Info; break;
        case QtWarningMsg: level = LogLevel::Warning; break;
        // Qt's critical ranks below its fatal, so it maps to Error and leaves Critical for the
        // fatal one.
        case QtCriticalMsg: level = LogLevel::Error; break;
        case QtFatalMsg: level = LogLevel::Critical; break;
    }
    try {
        get_logger().log(level, message.toStdString());
    } catch (...) {
    }
}

[[noreturn]] void terminate_with_log() {
    std::exception_ptr failure = std::current_exception();
    try {
        log_uncaught_exception(failure ? failure : std::make_exception_ptr(std::runtime_error("terminate called")));
        get_logger().flush();
    } catch (...) {
    }
    // Decrypted copies of the user's databases must not outlive even a failed program.
    remove_registered_temp_files();
    // A terminate handler must not return.
    std::abort();
}

}  // namespace

void install_failure_handlers() {
    std::set_terminate(terminate_with_log);
    qInstallMessageHandler(qt_message_to_log);
}

}  // namespace lexora
