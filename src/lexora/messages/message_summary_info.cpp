/*
 * Turns the stored summary blob into a MessageSummaryInfo in one pass: the entry function bounds
 * the size, parses the property list and hands the "ec" and "rp" values to one helper each. A
 * shape the helpers do not accept ends in refuse, so the caller gets a complete record or an
 * exception, not a partial one. No state is kept between calls.
 */
#include "lexora/messages/message_summary_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "lexora/core/errors.h"
#include "lexora/formats/plist.h"
#include "lexora/messages/attributed_body.h"

namespace lexora {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw InvalidValueError("message summary: " + what); }

// from_chars stops at the first character that is no digit, so comparing `at` with the end refuses
// "3x", while "12" gives 12. "-1" parses but fails the sign test, and a number too large for 64
// bits sets the error.
std::int64_t part_index(std::string_view key) {
    std::int64_t index = -1;
    const char* end = key.data() + key.size();
    auto [at, error] = std::from_chars(key.data(), end, index);
    if (key.empty() || error != std::errc() || at != end || index < 0) refuse("a part index that is no number");
    return index;
}

// An absent key and a value of another type both come back empty, which version_of treats as a
// missing time.
std::optional<double> seconds_of(const plist::Value* value) {
    if (!value) return std::nullopt;
    if (auto real = value->as_real()) return *real;
    if (auto whole = value->as_int()) return static_cast<double>(*whole);
    return std::nullopt;
}

SummaryVersion version_of(const plist::Value& entry) {
    const std::optional<double> seconds = seconds_of(entry.find("d"));
    // A stored real can be NaN or infinite, which isfinite keeps out of the record.
    if (!entry.is_dict() || !seconds || !std::isfinite(*seconds)) refuse("an edit without its time");
    SummaryVersion version{*seconds, std::nullopt};
    if (const plist::Value* stored = entry.find("t"); stored && stored->as_data())
        version.text = extract_text_from_attributed_body(*stored->as_data());
    return version;
}

std::vector<SummaryEditedPart> edited_parts(const plist::Value& edits) {
    const plist::Dict* parts = edits.as_dict();
    if (!parts) refuse("\"ec\" is no dictionary");
    if (parts->size() > MAX_SUMMARY_PARTS) refuse("more edited parts than a message has");
    std::vector<SummaryEditedPart> out;
    for (const plist::DictEntry& part : *parts) {
        const plist::Array* versions = part.value.as_array();
        if (!versions) refuse("the edits of a part are no array");
        if (versions->size() > MAX_SUMMARY_VERSIONS) refuse("more versions of a part than a message has");
        SummaryEditedPart edited{part_index(part.key), {}};
        for (const plist::Value& entry : *versions) edited.versions.push_back(version_of(entry));
        out.push_back(std::move(edited));
    }
    // The keys are text, so "10" may be stored before "2"; sorting by the parsed number puts part
    // 2 first. Keys that give the same number, such as "1" and "01", keep their stored order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.part < b.part; });
    return out;
}

std::vector<std::int64_t> unsent_parts(const plist::Value& retracted) {
    const plist::Array* indexes = retracted.as_array();
    if (!indexes) refuse("\"rp\" is no array");
    if (indexes->size() > MAX_SUMMARY_PARTS) refuse("more unsent parts than a message has");
    std::vector<std::int64_t> out;
    // Order and repeats stay as stored. A negative number fails the first test and, being no text
    // either, is refused.
    for (const plist::Value& index : *indexes) {
        // Written as numbers; a text form is read alike.
        if (auto number = index.as_int(); number && *number >= 0) {
            out.push_back(*number);
        } else if (const std::string* text = index.as_string()) {
            out.push_back(part_index(*text));
        } else {
            refuse("an unsent part index that is no number");
        }
    }
    return out;
}

}  // namespace

MessageSummaryInfo decode_message_summary_info(const Bytes& blob) {
    if (blob.size() > MAX_SUMMARY_INFO_BYTES) refuse("larger than any message's");
    const plist::Value summary = plist::parse(blob);
    if (!summary.is_dict()) refuse("no dictionary");
    MessageSummaryInfo info;
    // Either key may be missing, which leaves its list empty; one that is present with the wrong
    // type is refused.
    if (const plist::Value* edits = summary.find("ec")) info.edited_parts = edited_parts(*edits);
    if (const plist::Value* retracted = summary.find("rp")) info.unsent_parts = unsent_parts(*retracted);
    return info;
}

}  // namespace lexora
