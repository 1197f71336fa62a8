#include "lexora/formats/xml_document.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <QFile>

namespace lexora {

namespace {

// A well-formedness failure found before pugixml sees the text; `offset` is where the reading
// stood in the text as it was at that moment.
struct Malformed {
    std::size_t offset;
    std::string what;
};

bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string char_name(std::uint32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// The offset of the first byte that is not part of valid UTF-8 made of characters XML allows,
// or nothing. Markup-free ASCII (the bulk of an export: Base64 data) is checked 16 bytes at a time.
std::optional<Malformed> check_characters(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kSpace = 0x2020202020202020ULL;
    std::size_t i = 0;
    while (i < n) {
        while (i + 16 <= n) {
            std::uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            // Zero exactly when all 16 bytes lie in 0x20..0x7F.
            if (((a - kSpace) | a | (b - kSpace) | b) & kHigh) break;
            i += 16;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)
                return Malformed{i, "character " + char_name(c) + " is not allowed in XML"};
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return Malformed{i, "invalid UTF-8 byte sequence"};
        }
        if (i + length > n) return Malformed{i, "invalid UTF-8 byte sequence"};
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char cc = p[i + k];
            if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return Malformed{i, "invalid UTF-8 byte sequence"};
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!is_xml_char(cp)) return Malformed{i, "character " + char_name(cp) + " is not allowed in XML"};
        i += length;
    }
    return std::nullopt;
}

std::size_t utf8_encode(std::uint32_t cp, char* out) {
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Walks the markup of the whole text: skips comments, CDATA, processing instructions and the
// document type declaration; checks every entity and character reference in text and attribute
// values, "<" inside attribute values, and that nothing but white space stands outside the one
// root element. Surrogate references are rewritten in place as UTF-8; since the replacement is
// always shorter, the text is compacted behind the reading position as it goes.
class MarkupPass {
public:
    MarkupPass(char* data, std::size_t size) : data_(data), size_(size) {}

    // The new size of the text.
    std::size_t run() {
        std::size_t pos = std::string_view(data_, size_).starts_with("\xEF\xBB\xBF") ? 3 : 0;  // byte order mark
        while (pos < size_) {
            const std::size_t lt = next_of('<', next_lt_, pos);
            const std::size_t amp = next_of('&', next_amp_, pos);
            if (depth_ == 0) {
                require_space(pos, lt);  // a reference there is text too
            } else if (const std::size_t end = std::min(lt, amp);
                       std::string_view(data_ + pos, end - pos).find("]]>") != std::string_view::npos) {
                throw Malformed{pos + std::string_view(data_ + pos, end - pos).find("]]>"), "']]>' in text"};
            }
            if (amp < lt) {
                pos = reference(amp);
                continue;
            }
            if (lt == size_) break;
            pos = markup(lt);
        }
        if (copied_ == out_) return size_;
        std::memmove(data_ + out_, data_ + copied_, size_ - copied_);
        return out_ + (size_ - copied_);
    }

    // Line and column of a reading position, counted in the text as it stands (compacted part
    // first, then the unread part).
    std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const {
        std::size_t line = 1, column = 1;
        auto walk = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                if (data_[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
        };
        walk(0, std::min(out_, offset));
        if (offset > copied_) walk(copied_, std::min(offset, size_));
        return {line, column};
    }

private:
    // The first position >= pos of `c`, remembering the answer until the reading passes it.
    std::size_t next_of(char c, std::size_t& cache, std::size_t pos) {
        if (cache == kUnknown || cache < pos) {
            const void* found = std::memchr(data_ + pos, c, size_ - pos);
            cache = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : size_;
        }
        return cache;
    }

    std::size_t find(std::string_view token, std::size_t from, const char* what) const {
        const std::size_t at = std::string_view(data_, size_).find(token, from);
        if (at == std::string_view::npos) throw Malformed{from, what};
        return at;
    }

    bool starts_with(std::size_t pos, std::string_view token) const {
        return size_ - pos >= token.size() && std::memcmp(data_ + pos, token.data(), token.size()) == 0;
    }

    void require_space(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            if (!is_space(data_[i]))
                throw Malformed{i, root_done_ ? "text after the root element" : "text before the root element"};
        }
    }

    std::size_t markup(std::size_t lt) {
        if (starts_with(lt, "<!--")) return comment(lt);
        if (starts_with(lt, "<![CDATA[")) return find("]]>", lt + 9, "CDATA section not closed") + 3;
        if (starts_with(lt, "<?")) return processing_instruction(lt);
        if (starts_with(lt, "<!DOCTYPE")) return doctype(lt + 9);
        if (starts_with(lt, "</")) {
            const void* gt = std::memchr(data_ + lt, '>', size_ - lt);
            if (depth_ > 0 && --depth_ == 0) root_done_ = true;
            return gt ? static_cast<std::size_t>(static_cast<const char*>(gt) - data_) + 1 : size_;
        }
        return start_tag(lt);
    }

    // "--" may only close a comment.
    std::size_t comment(std::size_t lt) {
        const std::size_t dashes = find("--", lt + 4, "comment not closed");
        if (dashes + 2 >= size_ || data_[dashes + 2] != '>') throw Malformed{dashes, "'--' inside a comment"};
        return dashes + 3;
    }

    // Its target must be a name, and "xml" is kept for the declaration at the very start (read
    // before this walk).
    std::size_t processing_instruction(std::size_t lt) {
        std::size_t i = lt + 2;
        while (i < size_ && !is_space(data_[i]) && data_[i] != '?') ++i;
        const std::string_view target(data_ + lt + 2, i - lt - 2);
        if (target.empty() || !is_name(target)) throw Malformed{lt + 2, "malformed processing instruction"};
        if (i < size_ && data_[i] == '?' && !starts_with(i, "?>")) throw Malformed{i, "malformed processing instruction"};
        const bool at_start = lt == 0 || (lt == 3 && std::string_view(data_, 3) == "\xEF\xBB\xBF");
        if (target.size() == 3 && std::tolower(static_cast<unsigned char>(target[0])) == 'x' &&
            std::tolower(static_cast<unsigned char>(target[1])) == 'm' &&
            std::tolower(static_cast<unsigned char>(target[2])) == 'l' && !(at_start && target == "xml"))
            throw Malformed{lt, "XML declaration not at the start of the file"};
        return find("?>", i, "processing instruction not closed") + 2;
    }

    // Letters, digits and ".-_:" (any non-ASCII byte is taken for a letter), not starting with a
    // digit, "." or "-".
    static bool is_name(std::string_view name) {
        auto start = [](char c) { return is_ascii_letter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; };
        if (!start(name.front())) return false;
        return std::all_of(name.begin(), name.end(),
                           [&](char c) { return start(c) || is_ascii_digit(c) || c == '.' || c == '-'; });
    }

    std::size_t start_tag(std::size_t lt) {
        if (depth_ == 0 && root_done_) throw Malformed{lt, "a second element after the root element"};
        std::size_t i = lt + 1;
        while (i < size_ && !is_space(data_[i]) && data_[i] != '/' && data_[i] != '>') ++i;  // the element's name
        // Names are copied: a mend in a later value may move this part of the text.
        std::size_t count = 0;
        while (i < size_) {
            const char c = data_[i];
            if (is_space(c)) {
                ++i;
                continue;
            }
            if (c == '>' || (c == '/' && i + 1 < size_ && data_[i + 1] == '>')) return end_of_start_tag(i);
            const std::size_t name_start = i;
            while (i < size_ && !is_space(data_[i]) && data_[i] != '=' && data_[i] != '>' && data_[i] != '/' &&
                   data_[i] != '"' && data_[i] != '\'' && data_[i] != '<')
                ++i;
            const std::string_view name(data_ + name_start, i - name_start);
            while (i < size_ && is_space(data_[i])) ++i;
            if (name.empty() || i >= size_ || data_[i] != '=') return loose_tag(i);
            ++i;
            while (i < size_ && is_space(data_[i])) ++i;
            if (i >= size_ || (data_[i] != '"' && data_[i] != '\'')) return loose_tag(i);
            for (std::size_t k = 0; k < count; ++k) {
                if (names_[k] == name) throw Malformed{name_start, "duplicate attribute '" + std::string(name) + "'"};
            }
            if (count == names_.size()) names_.emplace_back();
            names_[count++].assign(name);
            i = attribute_value(i + 1, data_[i]);
        }
        return size_;  // an unclosed tag: the parser names it
    }

    std::size_t end_of_start_tag(std::size_t i) {
        if (data_[i] == '/') {
            if (depth_ == 0) root_done_ = true;
            return i + 2;
        }
        ++depth_;
        return i + 1;
    }

    // The rest of a tag whose shape the walk above does not follow: its values are still checked,
    // and the parser names what is wrong with it.
    std::size_t loose_tag(std::size_t i) {
        while (i < size_) {
            const char c = data_[i];
            if (c == '>') return data_[i - 1] == '/' ? end_of_start_tag(i - 1) : end_of_start_tag(i);
            if (c == '"' || c == '\'') {
                i = attribute_value(i + 1, c);
                continue;
            }
            if (c == '<') throw Malformed{i, "'<' inside a tag"};
            ++i;
        }
        return size_;
    }

    std::size_t attribute_value(std::size_t start, char quote) {
        const void* found = std::memchr(data_ + start, quote, size_ - start);
        if (!found) throw Malformed{start, "attribute value not closed"};
        const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(found) - data_);
        const std::size_t lt = next_of('<', next_lt_, start);
        if (lt < close) throw Malformed{lt, "'<' is not allowed in an attribute value"};
        std::size_t pos = start;
        for (std::size_t amp; (amp = next_of('&', next_amp_, pos)) < close;) pos = reference(amp);
        return close + 1;
    }

    std::size_t doctype(std::size_t i) {
        bool in_subset = false;
        while (i < size_) {
            const char c = data_[i];
            if (c == '"' || c == '\'') {
                const void* found = std::memchr(data_ + i + 1, c, size_ - i - 1);
                if (!found) break;
                i = static_cast<std::size_t>(static_cast<const char*>(found) - data_) + 1;
                continue;
            }
            if (in_subset && starts_with(i, "<!--")) {
                i = comment(i);
                continue;
            }
            if (c == '[') in_subset = true;
            if (c == ']') in_subset = false;
            if (c == '>' && !in_subset) return i + 1;
            ++i;
        }
        throw Malformed{i, "document type declaration not closed"};
    }

    struct CharRef {
        std::uint32_t value;  // 0xFFFFFFFF when too large
        std::size_t end;      // just after the ";"
    };

    // A character reference "&#...;" or "&#x...;" at `amp`, or nothing when there is none.
    std::optional<CharRef> char_ref(std::size_t amp) const {
        if (size_ - amp < 3 || data_[amp] != '&' || data_[amp + 1] != '#') return std::nullopt;
        std::size_t i = amp + 2;
        const bool hex = data_[i] == 'x';
        if (hex) ++i;
        std::uint64_t value = 0;
        const std::size_t first_digit = i;
        for (; i < size_; ++i) {
            const char c = data_[i];
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                break;
            }
            value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
            if (value > 0x10FFFF) value = 0x110000;  // stays out of range however long it goes on
        }
        if (i == first_digit || i >= size_ || data_[i] != ';') return std::nullopt;
        return CharRef{value > 0x10FFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value), i + 1};
    }

    std::size_t reference(std::size_t amp) {
        if (size_ - amp >= 2 && data_[amp + 1] == '#') {
            const std::optional<CharRef> ref = char_ref(amp);
            if (!ref) throw Malformed{amp, "malformed character reference"};
            const std::uint32_t v = ref->value;
            if (v >= 0xD800 && v <= 0xDFFF) return surrogate(amp, *ref);
            if (!is_xml_char(v)) throw Malformed{amp, "reference to invalid character"};
            return ref->end;
        }
        std::size_t i = amp + 1;
        while (i < size_ && i - amp <= 32 && data_[i] != ';' && !is_space(data_[i]) && data_[i] != '&' &&
               data_[i] != '<' && data_[i] != '"' && data_[i] != '\'')
            ++i;
        if (i >= size_ || data_[i] != ';' || i == amp + 1)
            throw Malformed{amp, "'&' that starts no entity or character reference"};
        const std::string_view name(data_ + amp + 1, i - amp - 1);
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return i + 1;
        throw Malformed{amp, "undefined entity '&" + std::string(name) + ";'"};
    }

    // A high surrogate followed at once by a low one is one character; any other surrogate is
    // U+FFFD.
    std::size_t surrogate(std::size_t amp, const CharRef& first) {
        char utf8[4];
        if (first.value <= 0xDBFF) {
            if (const std::optional<CharRef> second = char_ref(first.end);
                second && second->value >= 0xDC00 && second->value <= 0xDFFF) {
                const std::uint32_t cp = 0x10000 + ((first.value - 0xD800) << 10) + (second->value - 0xDC00);
                replace(amp, second->end, utf8, utf8_encode(cp, utf8));
                return second->end;
            }
        }
        replace(amp, first.end, utf8, utf8_encode(0xFFFD, utf8));
        return first.end;
    }

    // Puts `bytes` in place of [start, end); the unread text after `end` is not touched.
    void replace(std::size_t start, std::size_t end, const char* bytes, std::size_t length) {
        if (out_ != copied_) std::memmove(data_ + out_, data_ + copied_, start - copied_);
        out_ += start - copied_;
        std::memcpy(data_ + out_, bytes, length);
        out_ += length;
        copied_ = end;
    }

    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

    char* data_;
    std::size_t size_;
    std::size_t next_lt_ = kUnknown;
    std::size_t next_amp_ = kUnknown;
    std::size_t depth_ = 0;
    bool root_done_ = false;
    std::vector<std::string> names_;  // attribute names of the current tag, reused
    // Compaction: [0, out_) is final text; [copied_, reading position) still waits to move there.
    std::size_t out_ = 0;
    std::size_t copied_ = 0;
};

std::pair<std::size_t, std::size_t> line_column_in(const char* data, std::size_t size, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < std::min(offset, size); ++i) {
        if (data[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

[[noreturn]] void fail(const std::string& name, const std::string& what, std::pair<std::size_t, std::size_t> where) {
    throw XmlParseError("XML file '" + name + "' is not well-formed: " + what + " (line " +
                            std::to_string(where.first) + ", column " + std::to_string(where.second) + ")",
                        where.first, where.second);
}

// The XML declaration at the start of the text, read to the letter (pugixml skips it unread);
// only UTF-8 and its ASCII subset are accepted, which is what the exports use.
class Declaration {
public:
    Declaration(const char* data, std::size_t size) : text_(data, size) {}

    void check() {
        if (text_.size() >= 2 && ((text_[0] == '\xFF' && text_[1] == '\xFE') || (text_[0] == '\xFE' && text_[1] == '\xFF')))
            throw Malformed{0, "UTF-16 text is not supported, only UTF-8"};
        i_ = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        if (!text_.substr(i_).starts_with("<?xml") || i_ + 5 >= text_.size() || !is_space(text_[i_ + 5])) return;
        i_ += 5;
        if (attribute("version", true) && !is_version(value_)) throw Malformed{at_, "malformed version in the XML declaration"};
        if (attribute("encoding", false)) {
            std::string encoding(value_);
            if (encoding.empty() || !is_ascii_letter(encoding.front()) ||
                !std::all_of(encoding.begin(), encoding.end(), [](char c) {
                    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
                }))
                throw Malformed{at_, "malformed encoding name in the XML declaration"};
            std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (encoding != "utf-8" && encoding != "utf8" && encoding != "us-ascii" && encoding != "ascii")
                throw Malformed{at_, "encoding '" + encoding + "' is not supported, only UTF-8"};
        }
        if (attribute("standalone", false) && value_ != "yes" && value_ != "no")
            throw Malformed{at_, "standalone must be 'yes' or 'no'"};
        skip_space();
        if (text_.substr(i_, 2) != "?>") throw Malformed{i_, "malformed XML declaration"};
    }

private:
    // As lenient as common parsers: any run of name characters.
    static bool is_version(std::string_view v) {
        return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
            return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == ':' || c == '-';
        });
    }

    void skip_space() {
        while (i_ < text_.size() && is_space(text_[i_])) ++i_;
    }

    // S name Eq quoted-value, in this order; false when the next pseudo-attribute is another one.
    bool attribute(std::string_view name, bool required) {
        const std::size_t before = i_;
        skip_space();
        if (i_ == before || !text_.substr(i_).starts_with(name)) {
            if (required) throw Malformed{i_, "malformed XML declaration"};
            i_ = before;
            return false;
        }
        i_ += name.size();
        skip_space();
        if (i_ >= text_.size() || text_[i_] != '=') throw Malformed{i_, "malformed XML declaration"};
        ++i_;
        skip_space();
        if (i_ >= text_.size() || (text_[i_] != '"' && text_[i_] != '\'')) throw Malformed{i_, "malformed XML declaration"};
        const std::size_t close = text_.find(text_[i_], i_ + 1);
        if (close == std::string_view::npos) throw Malformed{i_, "malformed XML declaration"};
        at_ = i_;
        value_ = text_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
        return true;
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::size_t at_ = 0;
    std::string_view value_;
};

}  // namespace

// The text being parsed, which must outlive the document: a private mapping of the file (pages
// are shared with the system's file cache until the parser writes to them, and writes never reach
// the file), or a copy in memory when the file cannot be mapped or the text is given.
struct XmlDocument::Storage {
    std::unique_ptr<QFile> file;
    std::unique_ptr<char[]> copy;
    char* data = nullptr;
    std::size_t size = 0;

    void allocate(std::size_t bytes) {
        // Not value-initialised: zero-filling a large export first would cost a pass for nothing.
        copy.reset(new char[bytes + 1]);
        copy[bytes] = '\0';
        data = copy.get();
        size = bytes;
    }
};

XmlDocument::~XmlDocument() = default;

XmlDocument::XmlDocument(std::unique_ptr<Storage> storage, const std::string& name) : storage_(std::move(storage)) {
    char* data = storage_->data;
    std::size_t size = storage_->size;
    try {
        Declaration(data, size).check();
    } catch (const Malformed& bad) {
        fail(name, bad.what, line_column_in(data, size, bad.offset));
    }
    if (auto bad = check_characters(reinterpret_cast<const unsigned char*>(data), size))
        fail(name, bad->what, line_column_in(data, size, bad->offset));

    MarkupPass pass(data, size);
    try {
        size = pass.run();
    } catch (const Malformed& bad) {
        fail(name, bad.what, pass.line_column(bad.offset));
    }

    const pugi::xml_parse_result result =
        document_.load_buffer_inplace(data, size, pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        const std::size_t offset = result.offset < 0 ? 0 : static_cast<std::size_t>(result.offset);
        std::string what = result.description();
        if (result.status == pugi::status_no_document_element) {
            what = "no root element";
        } else if (result.status == pugi::status_end_element_mismatch && offset + 1 >= size) {
            const pugi::xml_node open = document_.document_element();
            what = "unexpected end of file";
            if (open) what += ": element <" + std::string(open.name()) + "> is not closed";
        }
        fail(name, what, line_column_in(data, size, offset));
    }
}

XmlDocument XmlDocument::load_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw FileNotFoundError("No such file: '" + name + "'");
    if (std::filesystem::is_directory(status)) throw InputOutputError("Is a directory: '" + name + "'");

    auto storage = std::make_unique<Storage>();
    storage->file = std::make_unique<QFile>(path);
    QFile& file = *storage->file;
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError("Cannot open file: '" + name + "': " + file.errorString().toStdString());
    const qint64 size = file.size();
    if (size > 0) {
        if (uchar* mapped = file.map(0, size, QFileDevice::MapPrivateOption)) {
            storage->data = reinterpret_cast<char*>(mapped);
            storage->size = static_cast<std::size_t>(size);
        } else {
            storage->allocate(static_cast<std::size_t>(size));
            if (file.read(storage->data, size) != size)
                throw InputOutputError("Cannot read file: '" + name + "': " + file.errorString().toStdString());
        }
    } else {
        storage->allocate(0);
    }
    return XmlDocument(std::move(storage), name);
}

XmlDocument XmlDocument::load_text(std::string_view text, const std::string& name) {
    auto storage = std::make_unique<Storage>();
    storage->allocate(text.size());
    std::memcpy(storage->data, text.data(), text.size());
    return XmlDocument(std::move(storage), name);
}

}  // namespace lexora
