/*
 * Builds the binary blobs of edited and unsent messages and a whole backup plan that uses them.
 * The archive of a text is put together from fixed bytes around the text, while the summary is a
 * property list built as a dictionary and then encoded; each edited version in it embeds such an
 * archive. The backup plan fills a messages database description with one row per event and adds
 * an address book, leaving the writing to the builder that takes the plan.
 */
#include "support/message_history.h"

#include "lexora/formats/plist.h"
#include "support/messages_db_builder.h"

namespace casebind::test {

using lexora::plist::Array;
using lexora::plist::Dict;
using lexora::plist::Value;

namespace {

lexora::Bytes bytes_of(std::string_view text) { return lexora::Bytes(text.begin(), text.end()); }

}  // namespace

lexora::Bytes typedstream_text(std::string_view text) {
    static constexpr char kHeader[] =
        "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00"
        "\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+";
    // The header has zero bytes inside it, so its length is passed; the minus one leaves out the
    // null that ends the literal.
    std::string blob(kHeader, sizeof kHeader - 1);
    // A length below 128 takes one byte; a longer one 0x81 and two bytes, low byte first.
    if (text.size() < 0x80) {
        // "Final plan" has 10 bytes and gets the single byte 0A; a text of 300 bytes (0x012C)
        // takes the other branch and gets 81 2C 01. The length counts UTF-8 bytes, not characters.
        blob.push_back(static_cast<char>(text.size()));
    } else {
        blob.push_back('\x81');
        blob.push_back(static_cast<char>(text.size() & 0xFF));
        blob.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    }
    blob.append(text);
    // The attribute run that follows the text: one run over the whole string.
    blob.append("\x86\x84\x02iI\x01", 6);
    blob.push_back(static_cast<char>(text.size() & 0x7F));
    static constexpr char kAttributes[] =
        "\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96\x96\x1d__kIMMessagePartAttributeName"
        "\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86";
    blob.append(kAttributes, sizeof kAttributes - 1);
    return bytes_of(blob);
}

lexora::Bytes message_summary_info(const SummaryInfoPlan& plan) {
    // A section whose plan is empty leaves its key out altogether, rather than writing an empty
    // container, so a plan with no edits yields no "ec" or "ep". "ust" and "amc" are written in
    // every case.
    Dict summary;
    if (!plan.part_ranges.empty()) {
        Dict ranges;
        // Part numbers become text, since property list keys are strings: part 1 at {9, 6} turns
        // into "1" with lo 9 and le 6.
        for (const auto& [part, range] : plan.part_ranges)
            ranges.push_back({std::to_string(part), Value(Dict{{"lo", range.first}, {"le", range.second}})});
        summary.push_back({"otr", Value(std::move(ranges))});
    }
    summary.push_back({"ust", Value(true)});
    if (!plan.edits.empty()) {
        Dict parts;
        for (const auto& [part, versions] : plan.edits) {
            // Versions stay in the order of the plan, so the caller must give them oldest first.
            Array entries;
            for (const EditedVersion& v : versions) {
                entries.push_back(Value(Dict{{"d", v.seconds_since_2001},
                                             {"t", typedstream_text(v.text)},
                                             {"bcg", Value(lexora::Bytes{})}}));
            }
            parts.push_back({std::to_string(part), Value(std::move(entries))});
        }
        summary.push_back({"ec", Value(std::move(parts))});
        Array edited_parts;
        // Lists the same parts as the "ec" dictionary, but as integers in ascending order, the
        // order of the map.
        for (const auto& [part, versions] : plan.edits) edited_parts.push_back(Value(part));
        summary.push_back({"ep", Value(std::move(edited_parts))});
    }
    if (!plan.unsent_parts.empty()) {
        Array unsent;
        for (std::int64_t part : plan.unsent_parts) unsent.push_back(Value(part));
        summary.push_back({"rp", Value(std::move(unsent))});
    }
    summary.push_back({"amc", Value(1)});
    return bytes_of(lexora::plist::to_binary(Value(std::move(summary))));
}

BackupSpec message_history_backup() {
    MessagesDb db;
    db.handles = {{.rowid = 1, .id = "+15551230001"}, {.rowid = 2, .id = "+15551230002"}, {.rowid = 3, .id = "+15551230003"}};
    db.chats = {{.rowid = 1, .chat_identifier = "chat100", .display_name = "Trip", .handles = {1, 2, 3}}};
    // Every message falls on the same day, so the rows below give only hour and minute.
    auto at = [](int hour, int minute) { return apple_ns(2023, 5, 1, hour, minute); };
    // The ranges have to fit the texts. "Final plan" has 10 characters, hence {0, 10} for message
    // 1. In message 3 "Keep this" has 9, so the part that was kept is {0, 9} and the unsent one
    // starts at 9, with 6 characters that the stored text no longer holds.
    db.messages = {
        // Edited twice: three versions, the last one shown now.
        {.rowid = 1, .chats = {1}, .text = "Final plan", .attributed_body = typedstream_text("Final plan"),
         .date = at(10, 0), .handle_id = 1, .guid = "G1", .date_edited = at(10, 5),
         .message_summary_info = message_summary_info(
             {.edits = {{0, {{apple_seconds_real(2023, 5, 1, 10, 0, 0, 0.25), "First plan"},
                             {apple_seconds_real(2023, 5, 1, 10, 2, 30, 0.5), "Second plan"},
                             {apple_seconds_real(2023, 5, 1, 10, 5, 0, 0.75), "Final plan"}}}},
              .part_ranges = {{0, {0, 10}}}})},
        // Wholly unsent: nothing of the text is left.
        {.rowid = 2, .chats = {1}, .date = at(10, 10), .is_from_me = true, .guid = "G2", .date_edited = at(10, 11),
         .date_retracted = at(10, 11), .message_summary_info = message_summary_info({.unsent_parts = {0}, .part_ranges = {{0, {0, 5}}}})},
        // Two parts, the second unsent (stamped in date_edited alone).
        {.rowid = 3, .chats = {1}, .text = "Keep this", .date = at(10, 20), .handle_id = 2, .guid = "G3",
         .date_edited = at(10, 21),
         .message_summary_info = message_summary_info({.unsent_parts = {1}, .part_ranges = {{0, {0, 9}}, {1, {9, 6}}}})},
        {.rowid = 4, .chats = {1}, .date = at(10, 30), .handle_id = 2, .guid = "G4", .item_type = 2,
         .group_title = "Weekend trip"},
        {.rowid = 5, .chats = {1}, .date = at(10, 40), .is_from_me = true, .guid = "G5", .item_type = 1, .other_handle = 3},
        {.rowid = 6, .chats = {1}, .date = at(10, 41), .handle_id = 1, .guid = "G6", .item_type = 1,
         .group_action_type = 1, .other_handle = 2},
        {.rowid = 7, .chats = {1}, .date = at(10, 42), .handle_id = 3, .guid = "G7", .item_type = 3},
        {.rowid = 8, .chats = {1}, .text = "Sounds good", .date = at(10, 50), .handle_id = 1, .guid = "G8",
         .thread_originator_guid = "G1", .thread_originator_part = "0:0:10"},
        {.rowid = 9, .chats = {1}, .text = "Via RCS", .date = at(10, 55), .service = "RCS", .handle_id = 2, .guid = "G9"},
        // In "Recently Deleted": no longer joined to the chat.
        {.rowid = 10, .chats = {}, .text = "Oops, wrong chat", .date = at(11, 0), .is_from_me = true, .guid = "G10"},
        {.rowid = 11, .chats = {1}, .date = at(11, 10), .handle_id = 1, .guid = "G11", .item_type = 3,
         .group_action_type = 1},
    };
    // Message 10 has no chat of its own above, so this row is its one link to chat 1.
    db.recoverable = {{.chat_id = 1, .message_id = 10, .delete_date = apple_ns(2023, 5, 2, 9)}};
    // No message has row id 99. Such a row can go in only while SQLite does not enforce foreign
    // keys.
    db.orphan_joins = {{.chat_id = 1, .message_id = 99}};
    BackupSpec plan;
    plan.messages = db;
    // The number is written without the country code and with dashes, unlike the handle
    // +15551230001, so Ann's name shows only if the reader matches numbers across notations.
    plan.address_book = AddressBookSpec{.people = {{.rowid = 1, .first = "Ann", .phones = {"555-123-0001"}}}};
    return plan;
}

double apple_seconds_real(int year, int month, int day, int hour, int minute, int second, double fraction) {
    // The fractions used above (0.25, 0.5 and 0.75) are exact in binary, so adding them to the
    // whole seconds loses nothing.
    return static_cast<double>(apple_seconds(year, month, day, hour, minute, second)) + fraction;
}

}  // namespace casebind::test
