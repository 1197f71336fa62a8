/*
 * Builds a conversation row's texts without keeping state: the title comes from the chat's own
 * name, then a group's participants, then the lone identifier, the last two sharing one contact
 * lookup.
 */
#include "lexora/messages/conversation_list_text.h"

namespace lexora {

namespace {

constexpr std::size_t kGroupNamesShown = 3;

}  // namespace

std::string name_or_address(const std::string& address, const ContactMap& contacts) {
    const std::string* name = find_contact(contacts, address);
    // A contact with an empty name counts as missing, so the address is shown instead.
    return name && !name->empty() ? *name : address;
}

std::string conversation_list_title(const ConversationInfo& conversation, const ContactMap& contacts) {
    if (!conversation.display_name.empty()) return conversation.display_name;
    // Searching backwards from position 0 makes this a prefix test; a group without participants
    // gets an empty title.
    if (conversation.chat_identifier.rfind("chat", 0) == 0) {
        const auto& participants = conversation.participants;
        std::string title;
        for (std::size_t i = 0; i < participants.size() && i < kGroupNamesShown; ++i) {
            if (i > 0) title += ", ";
            title += name_or_address(participants[i], contacts);
        }
        // Five participants give three names and " +2"; exactly three give no suffix.
        if (participants.size() > kGroupNamesShown)
            title += " +" + std::to_string(participants.size() - kGroupNamesShown);
        return title;
    }
    return name_or_address(conversation.chat_identifier, contacts);
}

std::string conversation_date_range_text(const ConversationInfo& conversation) {
    const auto& [first, last] = conversation.date_range;
    if (!first || !last) return "Unknown";
    return first->date_text() + " to " + last->date_text();
}

}  // namespace lexora
