/*
 * Drives the update check from the HTTP request to the decision whether to show a dialog, against
 * an in-process server and a temporary state folder. The fixture hands out settings that point at
 * both and whose clock is a plain variable, so a test can move time without waiting. The tests go
 * from version parsing and fetching, with its limits and failures, to comparison, logging and the
 * stored dismissal with its seven-day cooldown. Requests and server share the main thread's event
 * loop, so an application object has to exist before the first request.
 */
#include "lexora/update/update_checker.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QSslConfiguration>
#include <gtest/gtest.h>

#include "lexora/core/app_logger.h"
#include "lexora/core/version.h"
#include "support/fixtures.h"
#include "support/local_http_server.h"
#include "support/log_records.h"
#include "support/platform.h"

namespace {

using lexora::LocalDateTime;
using lexora::LogLevel;
using lexora::UpdateCheckSettings;
using casebind::test::LocalHttpServer;

// Qt's network access needs an application object; the tests run their requests on the main
// thread, whose local event loop also serves the in-process server.
class CoreApplicationEnvironment : public ::testing::Environment {
public:
    // QCoreApplication keeps referring to argc and argv for its whole life, so they are static
    // rather than locals that would vanish when SetUp returns.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "update_checker_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QCoreApplication* app_ = nullptr;
};
// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const core_app_env = ::testing::AddGlobalTestEnvironment(new CoreApplicationEnvironment);

using casebind::test::LogRecords;

LocalHttpServer::Response json_body(const QByteArray& body) { return {200, body, {}, false}; }

LocalDateTime at(int y, int mo, int d, int h, int mi, int s, int us = 0) { return {y, mo, d, h, mi, s, us}; }

// The dismissal moment used throughout, and a settings object whose clock reads `now`.
const LocalDateTime DISMISSED_AT = at(2026, 1, 23, 14, 30, 0, 250000);

struct UpdateCheck : ::testing::Test {
    casebind::test::TempDir dir;
    LocalHttpServer server;
    LocalDateTime now = DISMISSED_AT;

    // Each call returns a fresh object, so a test can alter its copy without affecting later
    // calls. The deadline and time-outs keep their defaults unless a test sets them.
    UpdateCheckSettings settings() {
        UpdateCheckSettings s;
        s.version_url = server.url("/version.json");
        s.state_dir = dir.path() / "state";
        // The lambda captures the fixture, not the time: assigning `now` later also changes what
        // already created settings report. Such settings must not outlive the fixture.
        s.now = [this] { return now; };
        return s;
    }
    // The version is pasted into the JSON without escaping, so it must hold no quotes or
    // backslashes. The second key shows that the lookup goes by application name rather than
    // taking the first entry.
    void serve(const std::string& version) {
        server.route("/version.json", json_body(QByteArray::fromStdString(
                                          R"({"other": "9.9.9", "extractor": ")" + version + R"("})")));
    }
};

TEST(ParseVersion, ReadsDottedIntegersAndFallsBackToZero) {
    using V = lexora::detail::VersionNumber;
    // Spaces around a part and a leading sign are accepted, and the number of parts is kept: "10"
    // gives {10}, not {10, 0, 0}. One bad or empty part discards the whole text, so "2.1a" gives
    // {0, 0, 0} and not {2, 1}.
    const std::pair<const char*, V> cases[] = {
        {"2.1.3", {2, 1, 3}},   {" 2.1 ", {2, 1}},       {"2. 1", {2, 1}},      {"+2.-1", {2, -1}},
        {"10", {10}},           {"2.1a", {0, 0, 0}},     {"2..1", {0, 0, 0}},   {"", {0, 0, 0}},
        {"2.1.", {0, 0, 0}},    {"v2.1", {0, 0, 0}},     {"2.1.3-beta", {0, 0, 0}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(lexora::detail::parse_version(text), expected) << text;
}

TEST_F(UpdateCheck, FetchSendsOneGetWithTheUserAgent) {
    serve("2.1.3");
    EXPECT_EQ(lexora::fetch_latest_version("extractor", settings()), "2.1.3");
    EXPECT_EQ(lexora::fetch_latest_version("other", settings()), "9.9.9");
    EXPECT_EQ(lexora::fetch_latest_version("absent", settings()), std::nullopt);
    // Three fetches make three requests, so no answer is cached, and a missing key costs a request
    // like any other. The ASSERT also guards the indexing below.
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_TRUE(server.requests()[0].startsWith("GET /version.json HTTP/1.1\r\n"));
    EXPECT_TRUE(server.requests()[0].contains("\r\nUser-Agent: Casebind-UpdateCheck/1.0"));
}

TEST_F(UpdateCheck, FetchFollowsRedirects) {
    // The Location is a path without a host, so the client has to resolve it against the address
    // it first asked for.
    server.route("/version.json", {302, "", {{"Location", "/moved/version.json"}}, false});
    server.route("/moved/version.json", json_body(R"({"extractor": "2.2.0"})"));
    EXPECT_EQ(lexora::fetch_latest_version("extractor", settings()), "2.2.0");
}

TEST_F(UpdateCheck, FetchFailuresGiveNothing) {
    // The two HTTP error cases carry a well-formed body with a version in it, so only the status
    // code can cause the refusal. The others answer 200 and fail on their content.
    const std::pair<const char*, LocalHttpServer::Response> cases[] = {
        {"HTTP error", {500, R"({"extractor": "9.0"})", {}, false}},
        {"not found", {404, R"({"extractor": "9.0"})", {}, false}},
        {"bad JSON", json_body(R"({"extractor": )")},
        {"not an object", json_body(R"(["extractor", "9.0"])")},
        {"bad UTF-8", json_body("{\"extractor\": \"9.0\", \"x\": \"\xff\"}")},
        {"not a text", json_body(R"({"extractor": null})")},
        {"version text of 33 characters", json_body(R"({"extractor": "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15"})")},
    };
    for (const auto& [label, response] : cases) {
        // The same path is registered on each pass, so the loop relies on the new response
        // replacing the previous one.
        server.route("/version.json", response);
        EXPECT_EQ(lexora::fetch_latest_version("extractor", settings()), std::nullopt) << label;
    }
}

TEST_F(UpdateCheck, VersionTextsOfUpToThirtyTwoCharactersAreAccepted) {
    // The parts 1 to 9 with a dot after each take 18 characters and "10.11.12.13.14" takes 14,
    // which makes 32.
    const std::string longest = "1.2.3.4.5.6.7.8.9.10.11.12.13.14";
    ASSERT_EQ(longest.size(), lexora::MAX_VERSION_TEXT_CHARACTERS);
    server.route("/version.json", json_body(QByteArray::fromStdString(R"({"extractor": ")" + longest + R"("})")));
    EXPECT_EQ(lexora::fetch_latest_version("extractor", settings()), longest);
}

// A version file is a few dozen bytes: an answer that never ends is refused as soon as it passes
// the limit, whether a huge length is announced or its bytes are only counted as they come, long
// before the deadline would end it.
TEST_F(UpdateCheck, FetchRefusesAnAnswerOverTheLimitBeforeTheDeadline) {
    // The text is left unterminated, so however often it is repeated it never becomes a complete
    // JSON object.
    const QByteArray piece = R"({"extractor": "9.0", "padding": ")" + QByteArray(4096, 'x');
    for (bool announced : {true, false}) {
        LocalHttpServer::Response endless{200, piece, {}, false, announced, 10};
        endless.endless = true;
        // The claimed length is 1 GiB. It matters in the pass that announces a length, where the
        // refusal can come from the header alone.
        endless.claimed_length = 1024 * 1024 * 1024;
        server.route("/version.json", endless);
        std::string why;
        UpdateCheckSettings s = settings();
        // The reason tells the two guards apart. The missing result alone would look the same for
        // either of them, or for a time-out.
        s.on_failure = [&](const std::string& reason) { why = reason; };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lexora::fetch_latest_version("extractor", s), std::nullopt) << announced;
        // The deadline is the default of 10 seconds here, so the refusal has to come within 5.
        EXPECT_LT(std::chrono::steady_clock::now() - start, s.deadline / 2) << announced << ": " << why;
        EXPECT_EQ(why, announced ? "announced length over the limit" : "body over the limit");
    }
    // Just under the limit is read.
    const QByteArray fits = R"({"extractor": "9.0", "padding": ")" +
                            QByteArray(lexora::MAX_VERSION_FILE_BYTES - 40, 'x') + R"("})";
    // The JSON around the padding takes 33 bytes before it and 2 after. Setting 40 aside therefore
    // leaves the body 5 bytes under the limit.
    ASSERT_LE(fits.size(), lexora::MAX_VERSION_FILE_BYTES);
    // The last field is false, so no length is announced and the body passes through the byte
    // counting, not the header check.
    server.route("/version.json", {200, fits, {}, false, false});
    EXPECT_EQ(lexora::fetch_latest_version("extractor", settings()), "9.0");
}

// A server that sends one byte at a time never lets the transfer time-out fire; the deadline
// ends the whole request all the same.
TEST_F(UpdateCheck, FetchEndsADrippingAnswerAtTheDeadline) {
    EXPECT_EQ(UpdateCheckSettings{}.deadline, std::chrono::seconds(10));
    // The first 20 bytes are already a complete object and the spaces after it are legal JSON
    // whitespace. A client that parsed what had arrived at the deadline would return "9.0";
    // getting nothing shows that a partial body is discarded.
    server.route("/version.json", {200, R"({"extractor": "9.0"})" + QByteArray(2000, ' '), {}, false, true, 50});
    UpdateCheckSettings s = settings();
    s.deadline = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lexora::fetch_latest_version("extractor", s), std::nullopt);
    // The bound is five times the shortened deadline, which leaves slack for a busy machine yet
    // stays well under the default of 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(UpdateCheckTls, ASelfSignedCertificateGivesNothing) {
    LocalHttpServer server(LocalHttpServer::Transport::SelfSignedTls);
    server.route("/version.json", json_body(R"({"extractor": "9.0"})"));
    UpdateCheckSettings s;
    s.version_url = server.url("/version.json");
    // Generous on a loaded machine: the refusal under test is the certificate's, never a time-out.
    s.deadline = std::chrono::seconds(120);
    s.transfer_timeout = std::chrono::seconds(60);
    std::string why;
    s.on_failure = [&](const std::string& reason) { why = reason; };
    ASSERT_TRUE(s.version_url.starts_with("https://"));
    EXPECT_EQ(lexora::fetch_latest_version("extractor", s), std::nullopt);
    // The TLS handshake comes before the HTTP request, so a refused certificate means the server
    // has no request to record.
    EXPECT_TRUE(server.requests().isEmpty()) << why;
    EXPECT_NE(why, "deadline passed");

    // The same server answers once its certificate is trusted: the refusal was the certificate's.
    // Windows' TLS as Wine gives it cannot serve this local server's handshake at all.
    SKIP_ON_WINDOWS("the trusted half needs a TLS server the Windows build under Wine cannot run");
    // The default configuration is shared by the whole process. Without saving and restoring it,
    // later tests would also accept this certificate.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificate(server.certificate());
    QSslConfiguration::setDefaultConfiguration(trusting);
    why.clear();
    // EXPECT does not leave the test when it fails, so the restoring line below still runs. An
    // ASSERT here would skip it.
    EXPECT_EQ(lexora::fetch_latest_version("extractor", s), "9.0") << why;
    QSslConfiguration::setDefaultConfiguration(before);
}

TEST_F(UpdateCheck, FetchWithoutServerGivesNothing) {
    UpdateCheckSettings s = settings();
    s.version_url = "http://127.0.0.1:" + std::to_string(casebind::test::unused_local_port()) + "/version.json";
    EXPECT_EQ(lexora::fetch_latest_version("extractor", s), std::nullopt);
}

TEST_F(UpdateCheck, FetchGivesUpOnASilentServer) {
    server.route("/version.json", {200, "", {}, true});
    EXPECT_EQ(lexora::fetch_latest_version("extractor", settings()), std::nullopt);
    // One recorded request proves that the client did reach the server and gave up waiting, and
    // that it did not try again.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(UpdateCheck, NewerComparesIntegersNotText) {
    const std::pair<const char*, bool> cases[] = {
        {"2.1.10", true}, {"2.1.4", true}, {"2.1.3.1", true}, {"3", true},         {"2.1.3", false},
        {"2.1", false},   {"2.1.2", false}, {"2.1.4a", false}, {"3.0.0b", false}, {" 2.2 ", true},
    };
    for (const auto& [latest, newer] : cases) {
        serve(latest);
        const auto result = lexora::check_for_update("extractor", "2.1.3", settings());
        EXPECT_EQ(result.update_available, newer) << latest;
        // The text comes back just as it was served, spaces included, even when it cannot be read
        // as a version.
        EXPECT_EQ(result.latest_version, latest) << latest;
    }
}

TEST_F(UpdateCheck, NoServerShowsNothingAndLogsNothing) {
    UpdateCheckSettings s = settings();
    s.version_url = "http://127.0.0.1:" + std::to_string(casebind::test::unused_local_port()) + "/version.json";
    // The recorder has to exist before the check runs in order to catch its lines.
    LogRecords log;
    EXPECT_EQ(lexora::run_update_check("extractor", lexora::APPLICATION_VERSION, s), std::nullopt);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(UpdateCheck, SameOrUnreadableVersionLogsRunningLatest) {
    // "2.1.9x" would be newer if its digits were salvaged, but the suffix turns it into zeros, so
    // it takes the same path as an equal version.
    for (const char* latest : {"2.1.3", "2.1.9x"}) {
        serve(latest);
        LogRecords log;
        EXPECT_EQ(lexora::run_update_check("extractor", "2.1.3", settings()), std::nullopt) << latest;
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << latest;
        // The logged number is the running version, not the one served.
        EXPECT_EQ(records[0], std::make_pair(LogLevel::Info, std::string("Running latest version (2.1.3)")));
    }
}

TEST_F(UpdateCheck, NewerVersionIsDueWithoutALogLine) {
    serve("2.2.0");
    LogRecords log;
    // The fixture's state folder does not exist yet, so no dismissal can hold the version back.
    EXPECT_EQ(lexora::run_update_check("extractor", "2.1.3", settings()), "2.2.0");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(UpdateCheck, DismissalIsWrittenInTheExactFormKeepingOtherApplications) {
    std::filesystem::create_directories(dir.path() / "state");
    casebind::test::write_file(dir.path() / "state" / "update_check.json",
                               "{\"viewer\": {\"last_dismissed_version\": \"1.0\", \"note\": \"caf\xc3\xa9\"},"
                               " \"extractor\": {\"last_dismissed_version\": \"2.0\"}}");
    lexora::record_update_dismissed("extractor", "2.2.0", settings());
    EXPECT_EQ(casebind::test::read_file(dir.path() / "state" / "update_check.json"),
              "{\n"
              "  \"viewer\": {\n"
              "    \"last_dismissed_version\": \"1.0\",\n"
              "    \"note\": \"caf\\u00e9\"\n"
              "  },\n"
              "  \"extractor\": {\n"
              "    \"last_dismissed_version\": \"2.2.0\",\n"
              "    \"last_dismissed_time\": \"2026-01-23T14:30:00.250000\"\n"
              "  }\n"
              "}");
}

TEST_F(UpdateCheck, DismissalCreatesTheFolderAndOmitsAZeroFraction) {
    UpdateCheckSettings s = settings();
    s.state_dir = dir.path() / "a" / "b";
    // Set after `s` was built, yet it takes effect because the clock reads the fixture's variable.
    // One-digit fields must come out padded, as in 09:05:07.
    now = at(2026, 2, 1, 9, 5, 7);
    lexora::record_update_dismissed("extractor", "2.2.0", s);
    EXPECT_EQ(casebind::test::read_file(dir.path() / "a" / "b" / "update_check.json"),
              "{\n  \"extractor\": {\n    \"last_dismissed_version\": \"2.2.0\",\n"
              "    \"last_dismissed_time\": \"2026-02-01T09:05:07\"\n  }\n}");
}

TEST_F(UpdateCheck, RecentDismissalSuppressesWithItsLogLine) {
    lexora::record_update_dismissed("extractor", "2.2.0", settings());
    // Three days after the dismissal, less a quarter of a second, so well inside the seven-day
    // cooldown.
    now = at(2026, 1, 26, 14, 30, 0);
    serve("2.2.0");
    LogRecords log;
    EXPECT_EQ(lexora::run_update_check("extractor", "2.1.3", settings()), std::nullopt);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0],
              std::make_pair(LogLevel::Info, std::string("Update available (2.2.0) but dialog dismissed recently")));

    // The cooldown belongs to the dismissed version: 2.2.1 is newer than 2.2.0 and is due at once,
    // although the clock has not moved.
    serve("2.2.1");
    EXPECT_EQ(lexora::run_update_check("extractor", "2.1.3", settings()), "2.2.1");
}

TEST_F(UpdateCheck, CooldownEndsAtExactlySevenDaysOfWallClock) {
    lexora::record_update_dismissed("extractor", "2.2.0", settings());
    // The dismissal is at 14:30:00.25 on 23 January, so the seven days end at the same time on 30
    // January, and that microsecond itself counts as due. A clock reading before the dismissal
    // gives a negative age, which is still less than seven days.
    const std::pair<LocalDateTime, bool> cases[] = {
        {at(2026, 1, 30, 14, 30, 0, 249999), false},  // 1 µs short of seven days
        {at(2026, 1, 30, 14, 30, 0, 250000), true},   // exactly seven days
        {at(2026, 3, 1, 0, 0, 0), true},
        {at(2026, 1, 10, 0, 0, 0), false},            // the dismissal lies in the future
        {at(2026, 1, 23, 14, 30, 0, 250000), false},
    };
    for (const auto& [when, due] : cases) {
        now = when;
        EXPECT_EQ(lexora::should_show_update_dialog("extractor", "2.2.0", settings()), due) << when.iso8601();
    }
    // An older version than the dismissed one is no reason to ask again either.
    now = at(2026, 1, 24, 0, 0, 0);
    EXPECT_FALSE(lexora::should_show_update_dialog("extractor", "2.1.9", settings()));
}

TEST_F(UpdateCheck, FutureDismissalHoldsUntilSevenDaysAfterIt) {
    // The cooldown runs from the recorded moment, noon on 1 June, and ends at noon on 8 June.
    // Setting the clock back to May neither shortens it nor voids the entry.
    now = at(2026, 6, 1, 12, 0, 0);  // written under a clock that ran ahead
    lexora::record_update_dismissed("extractor", "2.2.0", settings());
    now = at(2026, 5, 20, 12, 0, 0);
    EXPECT_FALSE(lexora::should_show_update_dialog("extractor", "2.2.0", settings()));
    now = at(2026, 6, 8, 11, 59, 59);
    EXPECT_FALSE(lexora::should_show_update_dialog("extractor", "2.2.0", settings()));
    now = at(2026, 6, 8, 12, 0, 0);
    EXPECT_TRUE(lexora::should_show_update_dialog("extractor", "2.2.0", settings()));
}

TEST_F(UpdateCheck, IncompleteOrUnreadableEntriesMakeTheDialogDue) {
    // Both fields have to be present and valid for a dismissal to count. A time with a zone
    // offset, a day that does not exist and a number in place of text each void the entry instead
    // of being adjusted.
    const char* states[] = {
        R"({})",
        R"({"extractor": {"last_dismissed_version": "2.2.0"}})",
        R"({"extractor": {"last_dismissed_time": "2026-01-23T14:30:00"}})",
        R"({"extractor": {"last_dismissed_version": "2.2.0", "last_dismissed_time": "yesterday"}})",
        R"({"extractor": {"last_dismissed_version": "2.2.0", "last_dismissed_time": "2026-01-23T14:30:00+01:00"}})",
        R"({"extractor": {"last_dismissed_version": "2.2.0", "last_dismissed_time": "2026-02-30T14:30:00"}})",
        R"({"extractor": {"last_dismissed_version": "2.2.0", "last_dismissed_time": 5}})",
        R"({"extractor": )",  // not JSON: an empty state
    };
    std::filesystem::create_directories(dir.path() / "state");
    // This is under ten hours after the times in the entries, so an entry that was accepted would
    // suppress the dialog. A dialog that is due therefore proves that the entry was ignored.
    now = at(2026, 1, 24, 0, 0, 0);
    for (const char* state : states) {
        casebind::test::write_file(dir.path() / "state" / "update_check.json", state);
        EXPECT_TRUE(lexora::should_show_update_dialog("extractor", "2.2.0", settings())) << state;
    }
}

TEST_F(UpdateCheck, BrokenStateFileFailsTheCheckAtDebug) {
    // These differ from the damaged entries above, which merely count as no dismissal. Bad UTF-8
    // or a wrong shape at the top or entry level makes the whole check fail, so no dialog is
    // shown.
    const std::pair<const char*, std::string> cases[] = {
        {"not UTF-8", "{\"extractor\": \"\xff\xfe\"}"},
        {"not an object", R"(["extractor"])"},
        {"entry not an object", R"({"extractor": "2.2.0"})"},
    };
    std::filesystem::create_directories(dir.path() / "state");
    // A newer version has to be on offer; with an equal one the check would end with the "Running
    // latest version" line instead.
    serve("2.2.0");
    for (const auto& [label, bytes] : cases) {
        casebind::test::write_file(dir.path() / "state" / "update_check.json", bytes);
        LogRecords log;
        EXPECT_EQ(lexora::run_update_check("extractor", "2.1.3", settings()), std::nullopt) << label;
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << label;
        EXPECT_EQ(records[0].first, LogLevel::Debug) << label;
        EXPECT_TRUE(records[0].second.starts_with("Update check failed: ")) << records[0].second;
    }
}

TEST(WebSite, AddressesDeriveFromOneBase) {
    const std::string base = lexora::WEBSITE_URL;
    EXPECT_EQ(std::string(lexora::DOCS_URL), base + "docs/");
    EXPECT_EQ(std::string(lexora::PRIVACY_URL), base + "docs/privacy");
    EXPECT_EQ(std::string(lexora::VERSION_URL), base + "version.json");
    EXPECT_EQ(std::string(lexora::DOWNLOAD_URL), base + "download/");
    // Settings that nobody has changed point at the public version file, which is why the fixture
    // replaces the address.
    EXPECT_EQ(UpdateCheckSettings{}.version_url, lexora::VERSION_URL);
}

}  // namespace
