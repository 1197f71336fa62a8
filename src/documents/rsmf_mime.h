#pragma once
// The e-mail form of an RSMF file (RFC 5322 with MIME): header fields folded and, outside ASCII,
// written as RFC 2047 encoded-words; a quoted-printable text body; and an attachment's file
// written as base64 in 76-character lines as it is read, never whole in memory. Every line ends
// in CRLF.

#include <QIODevice>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace casebind::documents {

// "Name: value" with its CRLF, folded before 78 characters where the value has spaces; a value
// with a character outside printable ASCII becomes UTF-8 "B" encoded-words, each whole
// characters, one per folded line.
std::string header_field(std::string_view name, std::string_view value);

// Whether `address` can stand in an address field as it is: local@domain, each a dot-atom of
// printable ASCII (no space, line break, bracket or quote that would end the field or the mailbox).
bool plain_address(std::string_view address);

// A mailbox of an address field: the display name as a quoted phrase (encoded-words, folded
// between them, outside ASCII or when long) and the address in angle brackets. Throws
// lexora::InvalidValueError when the address is not plain_address.
std::string mailbox(std::string_view display, std::string_view address);

// "Name: mailbox, mailbox..." with its CRLF, a folded line for each further mailbox.
std::string address_field(std::string_view name, const std::vector<std::string>& mailboxes);

// Text with CRLF line ends as quoted-printable: lines of at most 76 characters, soft breaks
// where longer, "=", bytes outside printable ASCII and line-final spaces encoded.
std::string quoted_printable(std::string_view text);

// Writes the file's bytes as base64, 76 characters and CRLF a line, reading it a piece at a time.
// Throws lexora::InputOutputError when it cannot be read or `out` written.
void write_base64_file(QIODevice& out, const std::filesystem::path& file);

}  // namespace casebind::documents
