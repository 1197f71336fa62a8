/*
 * Fetches a small JSON version file over HTTP, compares the entry of one application with the
 * running version, and decides whether an update dialog is due. run_update_check drives the rest:
 * check_for_update fetches and compares, and only a newer version leads on to
 * should_show_update_dialog, which reads the stored dismissal. record_update_dismissed is the
 * other end of that path: it writes the version and time that the later decision reads, through
 * the same state file and the same settings clock. Failures of the fetch come back as an absent
 * value, while damaged or unwritable state is thrown, and run_update_check turns such exceptions
 * into a debug log line.
 */
#include "lexora/update/update_checker.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// The cast matters: std::isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can have.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Accepts blanks around the number and a leading sign, so " +7 " gives 7. The sign is taken off by
// hand because std::from_chars does not accept a plus.
std::optional<std::int64_t> parse_integer(std::string_view part) {
    part = trim(part);
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Both checks are needed: ec catches a missing digit or a value too large for 64 bits, and the
    // end pointer catches trailing text, as in "3b", where from_chars stops after the 3.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the very end of the counted year.
    y -= m <= 2;
    // Division truncates toward zero, so the shift by 399 makes negative years round down to their
    // 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Months run from March = 0 to February = 11, and the formula gives the days before each:
    // April 1 is (153 * 1 + 2) / 5 = 31.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Naive wall-clock microseconds: two local times are compared as written, the way the dismissal
// time was stored, without asking the time zone about either.
std::int64_t wall_microseconds(const LocalDateTime& t) {
    const std::int64_t days = days_from_civil(t.year, t.month, t.day);
    const std::int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return seconds * 1'000'000 + t.microsecond;
}

// Characters of a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t utf8_characters(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the top bits 10. The two bytes C3 A9 of "é" therefore count as one
    // character.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

LocalDateTime now_of(const UpdateCheckSettings& settings) {
    return settings.now ? settings.now() : LocalDateTime::now();
}

// The result refers into `state`, or to the static empty object when the application has no entry,
// so the caller must keep `state` alive while using it.
const OrderedJson& app_entry(const OrderedJson& state, const std::string& app_name) {
    static const OrderedJson empty = OrderedJson::object();
    if (!state.is_object()) throw InvalidValueError("The update-check state is not a JSON object");
    auto it = state.find(app_name);
    if (it == state.end()) return empty;
    if (!it->is_object()) throw InvalidValueError("The update-check state of '" + app_name + "' is not a JSON object");
    return *it;
}

}  // namespace

namespace detail {

// Splits at the dots, so "1.2.10" becomes {1, 2, 10}. Callers compare the vectors element by
// element, which puts 1.10 above 1.9; when one is a prefix of the other the longer is greater, so
// "1.2.0" counts as newer than "1.2". An empty part, as in "1..2" or "1.2.", makes the whole
// result {0, 0, 0}.
VersionNumber parse_version(std::string_view version_str) {
    VersionNumber number;
    std::string_view rest = trim(version_str);
    while (true) {
        const auto dot = rest.find('.');
        auto value = parse_integer(rest.substr(0, dot));
        if (!value) return {0, 0, 0};
        number.push_back(*value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return number;
}

fs::path get_state_path(const UpdateCheckSettings& settings) {
    // value_or evaluates its argument first, so get_log_dir() is called even when state_dir is
    // set.
    return settings.state_dir.value_or(get_log_dir()) / UPDATE_STATE_FILE_NAME;
}

OrderedJson load_state(const UpdateCheckSettings& settings) {
    const fs::path path = get_state_path(settings);
    std::error_code ec;
    if (!fs::exists(path, ec)) return OrderedJson::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return OrderedJson::object();
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return OrderedJson::object();

    // Stateless makes a sequence cut off at the end of the file an error instead of something kept
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() does its work only when its result is turned into a QString, so this otherwise
    // unused variable must exist before hasError() is asked.
    [[maybe_unused]] const QString decoded = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // Checked ahead of the parser, whose own complaint about bad UTF-8 would be caught below and
    // become an empty state.
    if (decoder.hasError()) throw InvalidValueError(os::path_to_utf8(path.filename()) + " is not valid UTF-8");

    try {
        return OrderedJson::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        return OrderedJson::object();
    }
}

void save_state(const OrderedJson& state, const UpdateCheckSettings& settings) {
    const fs::path path = get_state_path(settings);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw InputOutputError("Cannot create folder " + os::path_to_utf8(path.parent_path()) + ": " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw InputOutputError("Cannot write " + os::path_to_utf8(path));
    out << to_json_text(state, 2);
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // check that follows.
    out.close();
    if (!out) throw InputOutputError("Cannot write " + os::path_to_utf8(path));
}

}  // namespace detail

std::optional<std::string> fetch_latest_version(const std::string& app_name, const UpdateCheckSettings& settings) {
    auto nothing = [&](const std::string& reason) -> std::optional<std::string> {
        if (settings.on_failure) settings.on_failure(reason);
        return std::nullopt;
    };
    try {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QString::fromStdString(settings.version_url)));
        request.setRawHeader("User-Agent", UPDATE_CHECK_USER_AGENT);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        // Qt's transfer time-out restarts with every byte that moves: it bounds the connection
        // and each read. The deadline below bounds the whole request.
        request.setTransferTimeout(static_cast<int>(settings.transfer_timeout.count()));

        // Declared before the reply, so that they outlive it and anything it signals on its way out.
        QByteArray body;
        // Doubles as the flag that we ended the request ourselves; empty means no refusal.
        std::string refused;
        QNetworkReply* reply = manager.get(request);
        std::unique_ptr<QNetworkReply> owned(reply);
        auto refuse = [&](const char* reason) {
            refused = reason;
            reply->abort();
        };
        // An announced length over the limit is refused before its body arrives; a body that
        // announces nothing is counted as it comes.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > MAX_VERSION_FILE_BYTES) {
                refuse("announced length over the limit");
            }
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
            // Reads at most one byte past the limit, which is enough to prove the excess without
            // holding more of the body.
            body += reply->read(MAX_VERSION_FILE_BYTES + 1 - body.size());
            if (body.size() > MAX_VERSION_FILE_BYTES) refuse("body over the limit");
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, reply, [&] { refuse("deadline passed"); });

        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished would not signal again, and the loop would then have
        // nothing to end it.
        if (!reply->isFinished()) {
            deadline.start(settings.deadline);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        // Asked before reply->error(), because abort() also leaves an error on the reply and would
        // hide the real reason.
        if (!refused.empty()) return nothing(refused);
        if (reply->error() != QNetworkReply::NoError) return nothing(reply->errorString().toStdString());
        // Picks up whatever is still unread once the reply has finished, under the same limit.
        body += reply->read(MAX_VERSION_FILE_BYTES + 1 - body.size());
        if (body.size() > MAX_VERSION_FILE_BYTES) return nothing("body over the limit");

        // The unordered form: its look-ups do not grow with the number of keys, as those of an
        // insertion-ordered object do, and the order of a version file means nothing.
        const nlohmann::json data = nlohmann::json::parse(body.constBegin(), body.constEnd());
        if (!data.is_object()) return nothing("not a JSON object");
        auto it = data.find(app_name);
        if (it == data.end() || !it->is_string()) return nothing("no version text under " + app_name);
        std::string version = it->get<std::string>();
        if (utf8_characters(version) > MAX_VERSION_TEXT_CHARACTERS) return nothing("version text too long");
        return version;
    } catch (const std::exception& e) {
        return nothing(e.what());
    } catch (...) {
        return nothing("unknown failure");
    }
}

UpdateCheckResult check_for_update(const std::string& app_name, const std::string& current_version,
                                   const UpdateCheckSettings& settings) {
    std::optional<std::string> latest = fetch_latest_version(app_name, settings);
    if (!latest) return {false, std::nullopt};
    // A latest text that does not parse becomes {0, 0, 0} and so does not count as newer than an
    // ordinary version such as 1.0.
    return {detail::parse_version(*latest) > detail::parse_version(current_version), latest};
}

bool should_show_update_dialog(const std::string& app_name, const std::string& latest_version,
                               const UpdateCheckSettings& settings) {
    const OrderedJson state = detail::load_state(settings);
    const OrderedJson& entry = app_entry(state, app_name);
    const auto version = entry.find("last_dismissed_version");
    const auto time = entry.find("last_dismissed_time");
    // A missing or null half of the record counts as no dismissal at all.
    if (version == entry.end() || version->is_null() || time == entry.end() || time->is_null()) return true;

    const detail::VersionNumber dismissed =
        version->is_string() ? detail::parse_version(version->get<std::string>()) : detail::VersionNumber{0, 0, 0};
    // A version newer than the dismissed one is shown at once; the cooldown applies only to the
    // same or an older one.
    if (detail::parse_version(latest_version) > dismissed) return true;

    if (!time->is_string()) return true;
    const std::optional<LocalDateTime> when = parse_local_date_time(time->get<std::string>());
    if (!when) return true;
    // Seven days are 604,800,000,000 microseconds, more than 32 bits hold, hence the 64-bit first
    // factor. Exactly seven days later the dialog is due again.
    const std::int64_t cooldown = std::int64_t{DISMISS_COOLDOWN_DAYS} * 86400 * 1'000'000;
    return wall_microseconds(now_of(settings)) - wall_microseconds(*when) >= cooldown;
}

void record_update_dismissed(const std::string& app_name, const std::string& version,
                             const UpdateCheckSettings& settings) {
    OrderedJson state = detail::load_state(settings);
    // Without this check, operator[] below would quietly turn a null state into an object and
    // throw the JSON library's own exception for an array.
    if (!state.is_object()) throw InvalidValueError("The update-check state is not a JSON object");
    // Built afresh, so the application's previous entry is replaced whole, not merged.
    OrderedJson entry = OrderedJson::object();
    entry["last_dismissed_version"] = version;
    entry["last_dismissed_time"] = now_of(settings).iso8601();
    state[app_name] = std::move(entry);
    detail::save_state(state, settings);
}

std::optional<std::string> run_update_check(const std::string& app_name, const std::string& current_version,
                                            const UpdateCheckSettings& settings) {
    try {
        const UpdateCheckResult result = check_for_update(app_name, current_version, settings);
        // A failed fetch or an empty version text takes neither branch below, so the result is
        // absent and nothing is logged here.
        const bool has_text = result.latest_version && !result.latest_version->empty();
        if (result.update_available && has_text) {
            if (should_show_update_dialog(app_name, *result.latest_version, settings)) return result.latest_version;
            get_logger().info("Update available (" + *result.latest_version + ") but dialog dismissed recently");
        } else if (has_text) {
            get_logger().info("Running latest version (" + current_version + ")");
        }
    } catch (const std::exception& failure) {
        get_logger().debug(std::string("Update check failed: ") + failure.what());
    } catch (...) {
        get_logger().debug("Update check failed: unknown failure");
    }
    return std::nullopt;
}

}  // namespace lexora
