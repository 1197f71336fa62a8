#pragma once
// The texts of one row of the conversation list: the title, with names from the address book,
// and the date range. The window's list and the headless tool show the same texts.

#include <string>

#include "lexora/contacts/contact_maps.h"
#include "lexora/messages/message_reader.h"

namespace lexora {

// The chat's own name when it has one; for an unnamed group ("chat..." identifier) its first
// three participants by name or address, joined by ", ", with " +N" for the N beyond three;
// otherwise the name of the identifier, or the identifier itself. Names are looked up under the
// contact key (find_contact): a phone number's digits, an e-mail address in any case.
std::string conversation_list_title(const ConversationInfo& conversation, const ContactMap& contacts);

// The contact name of an address, looked up as the titles look it up, or the address itself.
std::string name_or_address(const std::string& address, const ContactMap& contacts);

// "YYYY-MM-DD to YYYY-MM-DD" when both ends of the date range are known, else "Unknown".
std::string conversation_date_range_text(const ConversationInfo& conversation);

}  // namespace lexora
