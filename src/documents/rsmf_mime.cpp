#include "documents/rsmf_mime.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cctype>
#include <vector>

#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;

namespace {

// The longest line quoted_printable() makes; folded() allows 2 more, the 78 characters recommended
// for a mail header line.
constexpr std::size_t LINE_LIMIT = 76;

// True for empty text. Bytes from 0x80 up fail whether char is signed (negative) or unsigned
// (above 0x7E).
bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The length of the UTF-8 sequence a lead byte begins (1 for a stray continuation byte, so that
// broken text still advances).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// "=?UTF-8?B?...?=" words of at most 75 characters, split between whole characters.
std::vector<std::string> encoded_words(std::string_view utf8) {
    // 40 base64 characters and 12 of framing: a word fits after the longest field name we write.
    constexpr std::size_t MAX_BYTES = 30;
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < utf8.size()) {
        std::size_t end = start;
        while (end < utf8.size()) {
            // The cap matters for text cut inside a character: a lead byte at the very end would
            // otherwise carry `end` past the data.
            const std::size_t next = std::min(utf8.size(), end + sequence_length(static_cast<unsigned char>(utf8[end])));
            // Stops before the character that would pass 30 bytes: of 4-byte emoji, 7 go into a
            // word (28 bytes), as an eighth would make 32. `end > start` guarantees progress.
            if (next - start > MAX_BYTES && end > start) break;
            end = next;
        }
        const QByteArray chunk(utf8.data() + start, static_cast<qsizetype>(end - start));
        words.push_back("=?UTF-8?B?" + chunk.toBase64().toStdString() + "?=");
        start = end;
    }
    return words;
}

// Header text without line breaks: a header value never ends a field early.
std::string one_line(std::string_view text) {
    std::string out(text);
    // One space for each character, so the length stays the same and a CRLF becomes two spaces.
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    return out;
}

// Words joined with spaces, a new folded line wherever the next word would pass the limit.
std::string folded(std::string_view name, const std::vector<std::string>& words) {
    std::string out = std::string(name) + ":";
    std::size_t line = out.size();
    for (const std::string& word : words) {
        // The second condition keeps the first word on the field name's own line, so no line holds
        // just the name. The space before each word also marks a folded line as a continuation.
        if (line + 1 + word.size() > LINE_LIMIT + 2 && line > name.size() + 1) {
            out += "\r\n";
            line = 0;
        }
        out += " " + word;
        line += 1 + word.size();
    }
    return out + "\r\n";
}

std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // `<=` lets an empty text or one ending in a space pass through once more with an empty word,
    // which is dropped, as are those between repeated spaces.
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace

// Longer words cannot be folded: they are written as encoded-words, which can.
constexpr std::size_t MAX_PLAIN_WORD = 60;

std::string header_field(std::string_view name, std::string_view value) {
    const std::string text = one_line(value);
    std::vector<std::string> words = split_spaces(text);
    const bool plain = printable_ascii(text) &&
                       std::all_of(words.begin(), words.end(), [](const std::string& w) { return w.size() <= MAX_PLAIN_WORD; });
    // Encoding takes the whole text, not the words, because readers drop the white space between
    // neighbouring encoded-words; the spaces must be inside them. Plain words come out with single
    // spaces.
    return folded(name, plain ? words : encoded_words(text));
}

std::string address_field(std::string_view name, const std::vector<std::string>& mailboxes) {
    std::string out = std::string(name) + ":";
    for (std::size_t i = 0; i < mailboxes.size(); ++i) out += (i ? ",\r\n " : " ") + mailboxes[i];
    return out + "\r\n";
}

bool plain_address(std::string_view address) {
    const auto dot_atom = [](std::string_view part) {
        static constexpr std::string_view ATEXT_SIGNS = "!#$%&'*+-/=?^_`{|}~";
        if (part.empty() || part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos) return false;
        return std::all_of(part.begin(), part.end(), [](char c) {
            const unsigned char u = static_cast<unsigned char>(c);
            return (u < 0x80 && std::isalnum(u)) || c == '.' || ATEXT_SIGNS.find(c) != std::string_view::npos;
        });
    };
    // 254: the longest address mail carries, which also keeps a mailbox's line within the limit.
    const std::size_t at = address.find('@');
    if (address.size() > 254 || at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
        return false;
    return dot_atom(address.substr(0, at)) && dot_atom(address.substr(at + 1));
}

std::string mailbox(std::string_view display, std::string_view address) {
    // The one place an address enters a header: whatever it holds never ends the field.
    if (!plain_address(address)) throw lexora::InvalidValueError("Not a plain mail address: " + one_line(address));
    const std::string text = one_line(display);
    std::string phrase;
    if (printable_ascii(text) && text.size() <= MAX_PLAIN_WORD) {
        phrase = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') phrase += '\\';
            phrase += c;
        }
        phrase += "\"";
    } else {
        const std::vector<std::string> words = encoded_words(text);
        for (std::size_t i = 0; i < words.size(); ++i) phrase += (i ? "\r\n " : "") + words[i];
    }
    return phrase + " <" + std::string(address) + ">";
}

std::string quoted_printable(std::string_view text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find("\r\n", start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string line;
        std::size_t width = 0;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // Mail transport may strip white space at a line's end, so "a " is written "a=20".
            // Only the text's own line ends count: before a soft break the "=" already protects
            // it.
            const bool final_space = (c == ' ' || c == '\t') && i + 1 == end;
            std::string piece;
            if ((c >= 0x21 && c <= 0x7E && c != '=') || ((c == ' ' || c == '\t') && !final_space)) {
                piece = static_cast<char>(c);
            } else {
                // Also reached by a CR or LF that is not part of a CRLF pair. `c` is unsigned so
                // that the shift gives an index from 0 to 15.
                piece = {'=', HEX[c >> 4], HEX[c & 0xF]};
            }
            // Room for the soft break's "=" on every line but the text's own end.
            if (width + piece.size() > LINE_LIMIT - 1) {
                // An escape is never split: at width 73, "=3D" would reach 76, so it moves to the
                // next line and the "=" here takes column 74.
                line += "=\r\n";
                width = 0;
            }
            line += piece;
            width += piece.size();
        }
        out += line;
        if (last) break;
        out += "\r\n";
        start = end + 2;
    }
    return out;
}

void write_base64_file(QIODevice& out, const fs::path& file) {
    constexpr qint64 LINE_BYTES = 57;  // 76 base64 characters
    QFile in(QString::fromStdString(lexora::os::path_to_utf8(file)));
    if (!in.open(QIODevice::ReadOnly)) {
        throw lexora::InputOutputError("Cannot read " + lexora::os::path_to_utf8(file) + ": " + in.errorString().toStdString());
    }
    QByteArray piece;
    QByteArray lines;
    for (;;) {
        // Whole lines but at the end: a short read mid-file would put padding inside the text.
        piece.clear();
        // 57 is a multiple of 3, so each full line encodes without padding; a piece is 1024 such
        // lines, or less at the file's end.
        while (piece.size() < LINE_BYTES * 1024) {
            const QByteArray more = in.read(LINE_BYTES * 1024 - piece.size());
            if (more.isEmpty()) break;
            piece += more;
        }
        if (piece.isEmpty()) break;
        lines.clear();
        for (qsizetype at = 0; at < piece.size(); at += LINE_BYTES) {
            lines += piece.mid(at, LINE_BYTES).toBase64();
            lines += "\r\n";
        }
        if (out.write(lines) != lines.size()) throw lexora::InputOutputError("Cannot write: " + out.errorString().toStdString());
    }
    // read() returns nothing both at the end and on failure, so the two are told apart here. By
    // then `out` may already hold part of the file.
    if (in.error() != QFileDevice::NoError) {
        throw lexora::InputOutputError("Cannot read " + lexora::os::path_to_utf8(file) + ": " + in.errorString().toStdString());
    }
}

}  // namespace casebind::documents
