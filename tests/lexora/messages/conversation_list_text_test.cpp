/*
 * Checks the two texts a conversation list shows: a title, taken from the display name, the
 * address book or the raw identifiers, and a date range.
 */
#include "lexora/messages/conversation_list_text.h"

#include <gtest/gtest.h>

namespace {

using lexora::ContactMap;
using lexora::ConversationInfo;
using lexora::LocalDateTime;

// Leaves the date range unset, since titles do not depend on it.
ConversationInfo conversation(std::string identifier, std::vector<std::string> participants, std::string name = "") {
    ConversationInfo c;
    c.chat_identifier = std::move(identifier);
    c.participants = std::move(participants);
    c.display_name = std::move(name);
    return c;
}

TEST(ConversationListTitle, NamesFromTheAddressBook) {
    // Keys are ten-digit numbers, so "+1 (555) 123-0001" has to be reduced to 5551230001 before it
    // can match.
    const ContactMap contacts = {{"5551230001", "Ann Lee"}, {"5551230002", "Bo"}, {"5551230009", ""}};
    struct Case {
        ConversationInfo conversation;
        // A display name wins over any contact. A group without one lists three participants and
        // counts the rest: five give three names and "+2". A group with no participants gets an
        // empty title, not its identifier.
        std::string title;
    } cases[] = {
        {conversation("+1 (555) 123-0001", {"+15551230001"}), "Ann Lee"},
        {conversation("+15551230003", {"+15551230003"}), "+15551230003"},
        {conversation("+15551230009", {}), "+15551230009"},  // an empty name is no name
        {conversation("ann@example.com", {"ann@example.com"}), "ann@example.com"},
        {conversation("+15551230001", {"+15551230001"}, "Family"), "Family"},
        {conversation("chat42", {"+15551230001", "x@y.example", "+15551230002"}), "Ann Lee, x@y.example, Bo"},
        {conversation("chat42", {"+15551230001", "+15551230003", "+15551230002", "a@b.example", "+15551230004"}),
         "Ann Lee, +15551230003, Bo +2"},
        {conversation("chat42", {}), ""},
        {conversation("chat42", {"+15551230002"}, "Named group"), "Named group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conversation.chat_identifier);
        EXPECT_EQ(lexora::conversation_list_title(c.conversation, contacts), c.title);
    }
    // An address book with an entry under the empty key names no e-mail conversation.
    const ContactMap odd = {{"", "Nobody"}};
    // Without digits the address must be shown as it is, not looked up under an empty key.
    EXPECT_EQ(lexora::conversation_list_title(conversation("ann@example.com", {}), odd), "ann@example.com");
}

TEST(ConversationListTitle, DateRangeNeedsBothEnds) {
    ConversationInfo c;
    EXPECT_EQ(lexora::conversation_date_range_text(c), "Unknown");
    // The end is set first, so a lone end is shown to be as unusable as no dates.
    c.date_range.second = LocalDateTime{2021, 3, 4, 10, 0, 0, 0};
    EXPECT_EQ(lexora::conversation_date_range_text(c), "Unknown");
    c.date_range.first = LocalDateTime{2020, 12, 31, 23, 59, 59, 0};
    // Times are dropped, not rounded: 23:59:59 stays on 31 December.
    EXPECT_EQ(lexora::conversation_date_range_text(c), "2020-12-31 to 2021-03-04");
}

}  // namespace
