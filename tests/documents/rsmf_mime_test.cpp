// The e-mail form of RSMF files: header fields that stay one field whatever a contact's name
// holds, RFC 2047 words outside ASCII, and quoted-printable lines within their limit.

#include <QByteArray>
#include <gtest/gtest.h>

#include "documents/rsmf_mime.h"
#include "lexora/core/errors.h"

namespace {

using casebind::documents::header_field;
using casebind::documents::mailbox;
using casebind::documents::plain_address;
using casebind::documents::quoted_printable;

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const QByteArray& line : QByteArray::fromStdString(text).split('\n')) {
        if (!line.isEmpty()) lines.push_back(line.chopped(line.endsWith('\r') ? 1 : 0).toStdString());
    }
    return lines;
}

// The text of a folded field's encoded-words, decoded.
std::string decoded_words(const std::string& field) {
    std::string text;
    std::size_t at = 0;
    while ((at = field.find("=?UTF-8?B?", at)) != std::string::npos) {
        const std::size_t end = field.find("?=", at + 10);
        EXPECT_LE(end + 2 - at, 75u) << "an encoded-word is at most 75 characters";
        text += QByteArray::fromBase64(QByteArray::fromStdString(field.substr(at + 10, end - at - 10))).toStdString();
        at = end + 2;
    }
    return text;
}

TEST(RsmfMime, HeaderFieldsStayOneFieldAndFoldWithinTheirLimit) {
    EXPECT_EQ(header_field("X-RSMF-Custodian", "Dana Lee"), "X-RSMF-Custodian: Dana Lee\r\n");

    // A name from the address book may hold line breaks: they never start a field of their own.
    const std::string injected = header_field("Subject", "Ann\r\nBcc: someone@example.com");
    EXPECT_EQ(crlf_lines(injected).size(), 1u) << injected;
    EXPECT_EQ(injected.find("\r\nBcc"), std::string::npos);
    EXPECT_EQ(mailbox("Ann\r\nBcc: x@example.com", "ann@example.com"), "\"Ann  Bcc: x@example.com\" <ann@example.com>");
    EXPECT_EQ(mailbox("Ann \"Red\" Lee", "a@b.example"), "\"Ann \\\"Red\\\" Lee\" <a@b.example>");

    const std::vector<std::string> texts = {
        std::string(40, 'a') + " " + std::string(40, 'b') + " " + std::string(40, 'c'),  // folded at spaces
        std::string(200, 'n'),  // one word too long to fold: encoded-words
        "Bob Mart\xC3\xADnez, \xE5\xBC\xA0\xE4\xBC\x9F, \xF0\x9F\x98\x82 " + std::string(60, 'x'),  // words
    };
    for (const std::string& text : texts) {
        const std::string field = header_field("X-RSMF-Participants", text);
        const std::vector<std::string> lines = crlf_lines(field);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines[i].size(), 78u) << lines[i];
            if (i) {
                EXPECT_EQ(lines[i].front(), ' ') << "a continuation line";
            }
        }
        const bool ascii = text.find('\xC3') == std::string::npos && text.size() < 200;
        if (ascii) {
            std::string unfolded;
            for (const std::string& line : lines) unfolded += line;
            EXPECT_EQ(unfolded, "X-RSMF-Participants: " + text);
        } else {
            EXPECT_EQ(decoded_words(field), text) << "whole characters in each word";
        }
    }
}

// An address goes into a field as written only when nothing in it can end the field or the
// mailbox; the writer refuses any other.
TEST(RsmfMime, OnlyPlainAddressesGoIntoAMailbox) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ann@example.com", true},
        {"first.last+tag@mail.example.org", true},
        {"o'brien@example.ie", true},
        {"ann@example.com\r\nBcc: eve@example.com", false},
        {"ann@example.com>, <eve@example.com", false},
        {"Ann Lee@example.com", false},
        {"\"ann\"@example.com", false},
        {"ann@@example.com", false},
        {"a@b@example.com", false},
        {".ann@example.com", false},
        {"ann..lee@example.com", false},
        {"ann@", false},
        {"@example.com", false},
        {"5551230001", false},
        {"z\xC3\xBC@example.com", false},
        {"", false},
        {std::string(64, 'a') + "@" + std::string(189, 'b'), true},
        {std::string(64, 'a') + "@" + std::string(190, 'b'), false},  // longer than mail carries
    };
    for (const auto& [address, plain] : cases) {
        EXPECT_EQ(plain_address(address), plain) << address;
        if (plain) {
            EXPECT_EQ(mailbox("Ann", address), "\"Ann\" <" + address + ">");
        } else {
            EXPECT_THROW(mailbox("Ann", address), lexora::InvalidValueError) << address;
        }
    }
}

TEST(RsmfMime, QuotedPrintableBody) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Plain line\r\nnext", "Plain line\r\nnext"},
        {"1+1=2", "1+1=3D2"},
        {"trailing \r\nspace ", "trailing=20\r\nspace=20"},
        {"Mart\xC3\xADnez", "Mart=C3=ADnez"},
        {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_printable(c.text), c.expected) << c.text;

    // An encoded byte is never split by a soft break.
    const std::string body = quoted_printable(std::string(74, 'a') + "\xC3\xAD");
    for (const std::string& line : crlf_lines(body)) EXPECT_LE(line.size(), 76u) << line;
    EXPECT_NE(body.find("=\r\n=C3=AD"), std::string::npos) << body;
}

}  // namespace
