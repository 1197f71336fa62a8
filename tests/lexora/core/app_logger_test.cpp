/*
 * Checks the log from the file upwards: a sink that writes records and moves full files aside, a
 * logger that adds time and level, the choice of log folder, and the handlers that turn Qt
 * messages and uncaught exceptions into records. Some tests give a sink a temporary folder and
 * read back its files; others put an observer on the shared logger, which receives level and
 * message without the time. Observer, Qt handler and terminate handler belong to the whole
 * process, so tests restore them or change them in a death test's child process.
 */
#include "lexora/core/app_logger.h"

#include <exception>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <QtGlobal>
#include <gtest/gtest.h>

#include "lexora/core/errors.h"
#include "lexora/core/temp_registry.h"
#include "support/death_test_folder.h"
#include "support/fixtures.h"
#include "support/platform.h"

namespace fs = std::filesystem;
using casebind::test::read_file;
using casebind::test::TempDir;
using casebind::test::write_file;

namespace {

std::string record_text(const std::string& message) {
    // "YYYY-MM-DD HH:MM:SS - INFO - " is 29 bytes.
    return std::string(19, '0') + " - INFO - " + message;
}

// Adds the one-byte line end: "boundary record" makes 29 + 15 + 1 = 45 bytes.
std::size_t record_size(const std::string& message) { return record_text(message).size() + 1; }

// The sink rotates when the bytes already in the file plus the new record reach the maximum, and
// it must count bytes that were there before it was opened. With 45 bytes to add, a file of
// maximum - 46 ends one byte short and stays; one of maximum - 45 moves to .1.
TEST(RotatingFileSink, RotatesExactlyWhenTheRecordWouldReachTheMaximum) {
    TempDir dir;
    const fs::path log = dir / "casebind.log";
    const std::string message = "boundary record";
    for (std::uint64_t existing_offset : {1u, 0u}) {
        // existing + record + line end = maximum - offset
        const std::uint64_t existing = lexora::LOG_MAX_BYTES - existing_offset - record_size(message);
        write_file(log, std::string(existing, 'x'));
        fs::remove(dir / "casebind.log.1");
        {
            lexora::RotatingFileSink sink(log);
            sink.write(record_text(message));
        }
        if (existing_offset == 1) {
            EXPECT_FALSE(fs::exists(dir / "casebind.log.1")) << "one byte below the maximum must not rotate";
            EXPECT_EQ(fs::file_size(log), lexora::LOG_MAX_BYTES - 1);
        } else {
            ASSERT_TRUE(fs::exists(dir / "casebind.log.1")) << "reaching the maximum must rotate";
            EXPECT_EQ(fs::file_size(dir / "casebind.log.1"), existing);
            EXPECT_EQ(read_file(log), record_text(message) + "\n");
        }
    }
}

// An empty file takes a record whatever its size, since rotating it first would gain no room. The
// next write finds 251 bytes against a maximum of 100 and rotates.
TEST(RotatingFileSink, OversizedRecordLandsWholeInAnEmptyFileThenRotatesAway) {
    TempDir dir;
    const fs::path log = dir / "casebind.log";
    lexora::RotatingFileSink sink(log, 100);
    const std::string huge(250, 'h');
    sink.write(huge);
    EXPECT_EQ(read_file(log), huge + "\n");
    sink.write("next");
    EXPECT_EQ(read_file(dir / "casebind.log.1"), huge + "\n");
    EXPECT_EQ(read_file(log), "next\n");
}

// Each record is 9 bytes with its line end, below 10 alone but 18 with a second, so each write
// after the first rotates. The fourth rotation pushes record-0 out, leaving record-1 in .3.
TEST(RotatingFileSink, KeepsThreeRotationsWithTheNewestFirst) {
    TempDir dir;
    const fs::path log = dir / "casebind.log";
    lexora::RotatingFileSink sink(log, 10);
    for (int i = 0; i <= 4; ++i) sink.write("record-" + std::to_string(i));  // 4 rotations
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"casebind.log", "casebind.log.1", "casebind.log.2", "casebind.log.3"}));
    EXPECT_EQ(read_file(log), "record-4\n");
    EXPECT_EQ(read_file(dir / "casebind.log.1"), "record-3\n");
    EXPECT_EQ(read_file(dir / "casebind.log.3"), "record-1\n");
}

TEST(RotatingFileSink, AFailedRotationKeepsTheCurrentFileAndDropsOnlyTheRecord) {
    TempDir dir;
    const fs::path log = dir / "casebind.log";
    const std::string older(90, 'x');
    write_file(log, older);
    // A folder with something in it where the first rotation should go: the current file cannot
    // be moved aside. One rotation kept, so nothing else is renamed first.
    write_file(dir / "casebind.log.1" / "blocker", "x");
    lexora::RotatingFileSink sink(log, 100, 1);
    // 90 + 37 + 1 bytes pass 100, so this write has to rotate. It fails without throwing, and the
    // record is given up rather than appended past the maximum.
    sink.write("a record that would reach the maximum");
    EXPECT_EQ(read_file(log), older) << "the log lost its records to a rotation that failed";

    // The same sink tries again on its next write, so one failed rotation does not end logging.
    fs::remove_all(dir / "casebind.log.1");
    sink.write("the next record rotates");
    EXPECT_EQ(read_file(dir / "casebind.log.1"), older);
    EXPECT_EQ(read_file(log), "the next record rotates\n");
}

TEST(RotatingFileSink, WindowsLineEndsInsideRecordsToo) {
    TempDir dir;
    const fs::path log = dir / "casebind.log";
    // 4 bytes already there; "a\nb" is written as 4 bytes and its line end as 2, which reaches 10.
    write_file(log, "old\n");
    // Size is counted after line ends are translated: with the bare "\n" inside the record the sum
    // would be 4 + 3 + 2 = 9, and nothing would rotate.
    lexora::RotatingFileSink sink(log, 10, 3, "\r\n");
    sink.write("a\nb");
    EXPECT_EQ(read_file(dir / "casebind.log.1"), "old\n");
    EXPECT_EQ(read_file(log), "a\r\nb\r\n");
}

TEST(RotatingFileSink, ConcurrentRecordsNeverInterleave) {
    TempDir dir;
    const fs::path log = dir / "casebind.log";
    // A file holds 326 records of 201 bytes, so the 1000 records cause three rotations while the
    // two threads write.
    lexora::RotatingFileSink sink(log, 64 * 1024);
    auto writer = [&](char c) {
        for (int i = 0; i < 500; ++i) sink.write(std::string(200, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    for (const fs::path& file : {log, fs::path(log.string() + ".1"), fs::path(log.string() + ".2")}) {
        if (!fs::exists(file)) continue;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // A whole record is 200 equal letters: a split one changes the length, a mixed one the
            // letters.
            ASSERT_EQ(line.size(), 200u);
            EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line in " << file;
        }
    }
}

TEST(Logger, RecordLayoutAndUtf8) {
    TempDir dir;
    lexora::Logger logger("casebind");
    logger.set_sink(std::make_unique<lexora::RotatingFileSink>(dir / "casebind.log"));
    logger.warning("Caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC");
    logger.error("failed", std::make_exception_ptr(lexora::FileNotFoundError("no such file")));
    const std::string text = read_file(dir / "casebind.log");
    std::regex layout(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - WARNING - Caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - ERROR - failed\nFileNotFoundError: no such file\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(LogFolder, FollowsThePlatform) {
    auto facts = [](std::string name, std::optional<std::string> local) {
        lexora::PlatformFacts f;
        f.name = std::move(name);
        f.home = "/home/ann";
        // The variable is captured by value because the returned facts outlive this call.
        f.getenv = [local](const std::string& key) { return key == "LOCALAPPDATA" ? local : std::nullopt; };
        return f;
    };
    EXPECT_EQ(lexora::get_log_dir(facts("win32", "C:/Users/ann/AppData/Local")),
              fs::path("C:/Users/ann/AppData/Local") / "Casebind");
    EXPECT_EQ(lexora::get_log_dir(facts("win32", std::nullopt)), fs::path("/home/ann/AppData/Local/Casebind"));
    EXPECT_EQ(lexora::get_log_dir(facts("darwin", std::nullopt)),
              fs::path("/home/ann/Library/Application Support/Casebind"));
    EXPECT_EQ(lexora::get_log_dir(facts("linux", std::nullopt)), fs::path("/home/ann/.config/Casebind"));
}

// get_log_dir only works out a path; create_log_path makes the folders. A home that is a plain
// file cannot hold folders, and that failure has to arrive as InputOutputError.
TEST(LogFolder, CreatesMissingParentsAndFailsClearlyWhenItCannot) {
    TempDir dir;
    lexora::PlatformFacts f;
    f.name = "linux";
    f.home = dir / "a" / "b";
    EXPECT_EQ(lexora::get_log_dir(f), dir / "a" / "b" / ".config" / "Casebind");
    EXPECT_FALSE(fs::exists(dir / "a")) << "naming the folder must not create it";
    EXPECT_EQ(lexora::detail::create_log_path(f), dir / "a" / "b" / ".config" / "Casebind" / "casebind.log");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / ".config" / "Casebind"));

    write_file(dir / "blocker", "a file where a folder should be");
    f.home = dir / "blocker";
    EXPECT_THROW(lexora::detail::create_log_path(f), lexora::InputOutputError);
}

struct Captured {
    lexora::LogLevel level;
    std::string message;
};

class CapturingTest : public ::testing::Test {
protected:
    void SetUp() override {
        lexora::get_logger().set_observer([this](lexora::LogLevel level, const std::string& message) {
            records.push_back({level, message});
        });
    }
    // The observer holds this fixture's address, and the shared logger outlives the fixture.
    void TearDown() override { lexora::get_logger().set_observer(nullptr); }
    std::vector<Captured> records;
};

// An empty version counts as none. A real one gets the third record and moves the later ones down
// by one.
TEST_F(CapturingTest, BannerHasSixRecordsWithoutVersionAndSevenWithIt) {
    lexora::log_startup_info(std::nullopt);
    EXPECT_EQ(records.size(), 6u);
    records.clear();
    lexora::log_startup_info(std::string(""));
    EXPECT_EQ(records.size(), 6u);
    records.clear();
    lexora::log_startup_info(std::string("2.1.3"));
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].message, std::string(60, '='));
    EXPECT_EQ(records[1].message, "Casebind starting");
    EXPECT_EQ(records[2].message, "Version: 2.1.3");
    EXPECT_EQ(records[3].message, casebind::test::on_windows ? "Platform: win32" : "Platform: linux");
    // rfind from position 0 tests only the start, so any Qt 6 release passes.
    EXPECT_EQ(records[4].message.rfind("Qt: 6.", 0), 0u);
    EXPECT_EQ(records[5].message, "Log file: " + lexora::get_log_path().string());
    for (const auto& r : records) EXPECT_EQ(r.level, lexora::LogLevel::Info);
}

TEST_F(CapturingTest, QtMessagesGoToTheLog) {
    const std::terminate_handler previous = std::get_terminate();
    lexora::install_failure_handlers();
    qWarning("QFont: a warning of Qt's own");
    qDebug("a debug line of Qt's own");
    // Both handlers are put back before the assertions, since a failing ASSERT_EQ leaves the test
    // at once.
    qInstallMessageHandler(nullptr);
    std::set_terminate(previous);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, lexora::LogLevel::Warning);
    EXPECT_EQ(records[0].message, "QFont: a warning of Qt's own");
    EXPECT_EQ(records[1].level, lexora::LogLevel::Debug);
}

// What escapes every handler ends the process, but not before its record is in the log.
TEST(FailureHandlersDeathTest, AnEscapedFailureIsLoggedAsCriticalWithItsKindAndMessage) {
    casebind::test::DeathTestFolder dir;
    const fs::path log = dir / "casebind.log";
    // The child process creates the copy, so its path comes back to the parent through this file.
    // The exception there leaves a std::thread's function, which makes the runtime call
    // std::terminate and so the installed handler.
    const fs::path copy_list = dir / "decrypted-copy";
    EXPECT_DEATH(
        {
            lexora::get_logger().set_sink(std::make_unique<lexora::RotatingFileSink>(log));
            lexora::install_failure_handlers();
            // A decrypted copy alive when the program fails must go with it.
            write_file(copy_list, lexora::create_private_temp_file(".db").string());
            std::thread([] { throw lexora::InputOutputError("the disk went away"); }).join();
        },
        "");
    const fs::path decrypted_copy = read_file(copy_list);
    // An empty path does not exist either, so without this check the next one could pass with no
    // copy ever made.
    EXPECT_FALSE(decrypted_copy.empty());
    EXPECT_FALSE(fs::exists(decrypted_copy)) << decrypted_copy;
    const std::string text = read_file(log);
    // InputOutputError is logged under the kind name IOError. The whole file has to match, so this
    // is its only record.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - CRITICAL - "
                                                  "Uncaught exception\nIOError: the disk went away\n")))
        << text;
}

// run_thread_body catches what its body throws, so the process lives on and the level is Error;
// log_uncaught_exception records Critical and returns when called directly.
TEST_F(CapturingTest, ThreadFailuresAreLoggedWithTheThreadName) {
    std::thread worker([] { lexora::run_thread_body("Worker-3", [] { throw std::runtime_error("boom"); }); });
    // The vector has no lock of its own; the join makes the worker's entry visible before it is
    // read.
    worker.join();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, lexora::LogLevel::Error);
    EXPECT_EQ(records[0].message, "Uncaught exception in thread 'Worker-3'");
    lexora::log_uncaught_exception(std::make_exception_ptr(lexora::InvalidValueError("bad")));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, lexora::LogLevel::Critical);
    EXPECT_EQ(records[1].message, "Uncaught exception");
}

}  // namespace
