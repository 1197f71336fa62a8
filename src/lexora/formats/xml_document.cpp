#include "lexora/formats/xml_document.h"
#include "lexora/system/os.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <QFile>

namespace lexora {

namespace {

// A well-formedness failure; `offset` is where in the text as the file holds it (or, coming from
// pugixml, in the mended text until it is traced back).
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

// How far a piece of text holds valid UTF-8 made of characters XML allows: `checked` bytes are
// fine; `bad` is the first fault. When the text is not `final`, a character cut at its end is left
// unchecked for the next piece. Markup-free ASCII (the bulk of an export: Base64 data) is checked
// 32 bytes at a time.
struct CharacterCheck {
    std::size_t checked = 0;
    std::optional<Malformed> bad;
};

CharacterCheck check_characters(const unsigned char* p, std::size_t n, bool final) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kSpace = 0x2020202020202020ULL;
    std::size_t i = 0;
    while (i < n) {
        while (i + 32 <= n) {
            std::uint64_t a, b, c, d;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            std::memcpy(&c, p + i + 16, 8);
            std::memcpy(&d, p + i + 24, 8);
            // Zero exactly when all 32 bytes lie in 0x20..0x7F.
            if (((a - kSpace) | a | (b - kSpace) | b | (c - kSpace) | c | (d - kSpace) | d) & kHigh) break;
            i += 32;
        }
        if (i >= n) break;
        const std::size_t stop = std::min(n, i + 32);
        for (; i < stop; ++i) {
            const unsigned char c = p[i];
            if (c >= 0x20 && c < 0x80) continue;
            if (c < 0x80) {
                if (c != 0x9 && c != 0xA && c != 0xD)
                    return {i, Malformed{i, "character " + char_name(c) + " is not allowed in XML"}};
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
                return {i, Malformed{i, "invalid UTF-8 byte sequence"}};
            }
            for (std::size_t k = 1; k < length; ++k) {
                if (i + k >= n) {
                    if (!final) return {i, std::nullopt};
                    return {i, Malformed{i, "invalid UTF-8 byte sequence"}};
                }
                const unsigned char cc = p[i + k];
                if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF))
                    return {i, Malformed{i, "invalid UTF-8 byte sequence"}};
                cp = (cp << 6) | (cc & 0x3F);
            }
            if (!is_xml_char(cp)) return {i, Malformed{i, "character " + char_name(cp) + " is not allowed in XML"}};
            i += length - 1;  // the loop adds the last one
        }
    }
    return {n, std::nullopt};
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

// A surrogate reference and the UTF-8 that stands in for it: [start, end) of the original text
// becomes `bytes`. Always shorter than what it replaces.
struct Mend {
    std::size_t start;
    std::size_t end;
    std::size_t length;
    char bytes[4];
};

// A child of the root: [start, end) of the text.
struct ChildSpan {
    std::size_t start;
    std::size_t end;
};

// The text ends inside a construct that more of the file may complete.
struct NeedMore {};

// Walks the markup of a text: skips comments, CDATA, processing instructions and the document type
// declaration; checks the XML declaration, every entity and character reference in text and
// attribute values, "<" inside attribute values, that end tags match their start tags, and that
// nothing but white space stands outside the one root element. It changes nothing: surrogate
// references are noted as mends for whoever parses the text next.
//
// The text may come in pieces: a walk that is not final stops at the start of a construct that
// runs past its end, and goes on from there once more text is there (shift() moves every position
// it holds when the reader drops text it is done with). It notes where each child of the root
// begins and ends: the places where a document can be cut into windows of whole children.
class MarkupWalk {
public:
    void set_text(const char* data, std::size_t size, bool final) {
        data_ = data;
        size_ = size;
        final_ = final;
        next_lt_ = next_amp_ = kUnknown;
    }

    // Walks from `pos` to the end of the text; returns where it stopped: the end, or the start of
    // an unfinished construct when the text is not final. Throws Malformed.
    std::size_t walk(std::size_t pos) {
        if (!started_) {
            if (size_ >= 2 && ((data_[0] == '\xFF' && data_[1] == '\xFE') || (data_[0] == '\xFE' && data_[1] == '\xFF')))
                throw Malformed{0, "UTF-16 text is not supported, only UTF-8"};
            if (size_ < 3 && !final_) return 0;
            started_ = true;
            if (std::string_view(data_, size_).starts_with("\xEF\xBB\xBF")) pos = 3;  // byte order mark
            bom_ = pos;
        }
        std::size_t construct = pos;
        try {
            while (pos < size_) {
                construct = pos;
                const std::size_t lt = next_of('<', next_lt_, pos);
                const std::size_t amp = next_of('&', next_amp_, pos);
                if (lt == size_ && !final_) throw NeedMore{};  // the text may go on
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
            return size_;
        } catch (const NeedMore&) {
            mends_.resize(mends_at(construct));  // they come again with the construct
            return construct;
        }
    }

    // Drops everything before `count`: positions move down by it.
    void shift(std::size_t count) {
        if (count > 0) dropped_ = true;
        auto move = [count](std::size_t& at) { at = at >= count ? at - count : 0; };
        for (Mend& mend : mends_) {
            move(mend.start);
            move(mend.end);
        }
        for (ChildSpan& child : children_) {
            move(child.start);
            move(child.end);
        }
        move(child_start_);
        move(last_cut_);
        move(root_open_end_);
        move(root_end_);
        next_lt_ = next_amp_ = kUnknown;
    }

    // Forgets the mends and children before `position` (the reader has parsed them).
    void drop_before(std::size_t position) {
        mends_.erase(mends_.begin(), mends_.begin() + static_cast<std::ptrdiff_t>(mends_at(position)));
        std::size_t done = 0;
        while (done < children_.size() && children_[done].end <= position) ++done;
        children_.erase(children_.begin(), children_.begin() + static_cast<std::ptrdiff_t>(done));
    }

    const std::vector<Mend>& mends() const { return mends_; }
    // The number of mends before `position`.
    std::size_t mends_at(std::size_t position) const {
        return static_cast<std::size_t>(
            std::lower_bound(mends_.begin(), mends_.end(), position, [](const Mend& m, std::size_t p) { return m.start < p; }) -
            mends_.begin());
    }
    const std::vector<ChildSpan>& children() const { return children_; }
    // Just after the last child of the root seen whole; 0 before the first.
    std::size_t last_cut() const { return last_cut_; }
    // Just after the root's start tag, and just after its end; 0 while not seen (and once the
    // text before them has been dropped).
    std::size_t root_open_end() const { return root_open_end_; }
    std::size_t root_end() const { return root_end_; }
    bool root_closed() const { return root_done_; }
    const std::string& root_name() const { return root_name_; }

private:
    // The first position >= pos of `c`, remembering the answer until the reading passes it.
    std::size_t next_of(char c, std::size_t& cache, std::size_t pos) {
        if (cache == kUnknown || cache < pos) {
            const void* found = std::memchr(data_ + pos, c, size_ - pos);
            cache = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : size_;
        }
        return cache;
    }

    // Past the end of the text: more may come, unless this is all there is.
    [[noreturn]] void fail_at_end(std::size_t where, const char* what) const {
        if (!final_) throw NeedMore{};
        throw Malformed{where, what};
    }

    std::size_t find(std::string_view token, std::size_t from, const char* what) const {
        const std::size_t at = std::string_view(data_, size_).find(token, from);
        if (at == std::string_view::npos) fail_at_end(from, what);
        return at;
    }

    bool starts_with(std::size_t pos, std::string_view token) const {
        if (size_ - pos < token.size() && !final_ && std::string_view(data_ + pos, size_ - pos) == token.substr(0, size_ - pos))
            throw NeedMore{};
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
        if (starts_with(lt, "<![CDATA[")) {
            if (depth_ == 0) throw Malformed{lt, "CDATA section outside the root element"};
            return find("]]>", lt + 9, "CDATA section not closed") + 3;
        }
        if (starts_with(lt, "<?")) return processing_instruction(lt);
        if (starts_with(lt, "<!DOCTYPE")) {
            if (depth_ > 0 || root_done_ || root_open_end_ != 0)
                throw Malformed{lt, "document type declaration inside or after the root element"};
            return doctype(lt + 9);
        }
        if (starts_with(lt, "</")) return end_tag(lt);
        return start_tag(lt);
    }

    // "--" may only close a comment.
    std::size_t comment(std::size_t lt) {
        const std::size_t dashes = find("--", lt + 4, "comment not closed");
        if (dashes + 2 >= size_) fail_at_end(dashes, "comment not closed");
        if (data_[dashes + 2] != '>') throw Malformed{dashes, "'--' inside a comment"};
        return dashes + 3;
    }

    // Its target must be a name, and "xml" is kept for the declaration at the very start, which
    // is read to the letter.
    std::size_t processing_instruction(std::size_t lt) {
        std::size_t i = lt + 2;
        while (i < size_ && !is_space(data_[i]) && data_[i] != '?') ++i;
        if (i + 1 >= size_) fail_at_end(lt, "processing instruction not closed");
        const std::string_view target(data_ + lt + 2, i - lt - 2);
        if (target.empty() || !is_name(target)) throw Malformed{lt + 2, "malformed processing instruction"};
        if (data_[i] == '?' && !starts_with(i, "?>")) throw Malformed{i, "malformed processing instruction"};
        const bool at_start = !dropped_ && lt == bom_;
        const bool is_xml = target.size() == 3 && std::tolower(static_cast<unsigned char>(target[0])) == 'x' &&
                            std::tolower(static_cast<unsigned char>(target[1])) == 'm' &&
                            std::tolower(static_cast<unsigned char>(target[2])) == 'l';
        if (is_xml && !(at_start && target == "xml")) throw Malformed{lt, "XML declaration not at the start of the file"};
        const std::size_t end = find("?>", i, "processing instruction not closed") + 2;
        if (is_xml) check_declaration(end);
        return end;
    }

    // The declaration that ends at `end`, read to the letter.
    void check_declaration(std::size_t end) const;

    // Letters, digits and ".-_:" (any non-ASCII byte is taken for a letter), not starting with a
    // digit, "." or "-".
    static bool is_name(std::string_view name) {
        auto start = [](char c) { return is_ascii_letter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; };
        if (!start(name.front())) return false;
        return std::all_of(name.begin(), name.end(),
                           [&](char c) { return start(c) || is_ascii_digit(c) || c == '.' || c == '-'; });
    }

    std::size_t end_tag(std::size_t lt) {
        std::size_t i = lt + 2;
        while (i < size_ && !is_space(data_[i]) && data_[i] != '>' && data_[i] != '<') ++i;
        const std::string_view name(data_ + lt + 2, i - lt - 2);
        while (i < size_ && is_space(data_[i])) ++i;
        if (i >= size_) {
            if (!final_) throw NeedMore{};
            return size_;  // the end of the file comes first: the reader names what is not closed
        }
        if (data_[i] != '>') throw Malformed{i, "Error parsing end element tag"};
        if (depth_ == 0 || open_[depth_ - 1] != name) throw Malformed{lt + 2, "Start-end tags mismatch"};
        --depth_;
        if (depth_ == 1) {
            children_.push_back({child_start_, i + 1});
            last_cut_ = i + 1;
        } else if (depth_ == 0) {
            root_done_ = true;
            root_end_ = i + 1;
        }
        return i + 1;
    }

    std::size_t start_tag(std::size_t lt) {
        if (depth_ == 0 && root_done_) throw Malformed{lt, "a second element after the root element"};
        std::size_t i = lt + 1;
        while (i < size_ && !is_space(data_[i]) && data_[i] != '/' && data_[i] != '>') ++i;  // the element's name
        const std::size_t name_end = i;
        std::size_t count = 0;
        while (i < size_) {
            const char c = data_[i];
            if (is_space(c)) {
                ++i;
                continue;
            }
            if (c == '/' && i + 1 >= size_) break;
            if (c == '>' || (c == '/' && data_[i + 1] == '>')) return end_of_start_tag(lt, name_end, i);
            const std::size_t name_start = i;
            while (i < size_ && !is_space(data_[i]) && data_[i] != '=' && data_[i] != '>' && data_[i] != '/' &&
                   data_[i] != '"' && data_[i] != '\'' && data_[i] != '<')
                ++i;
            const std::string_view name(data_ + name_start, i - name_start);
            while (i < size_ && is_space(data_[i])) ++i;
            if (i >= size_) break;
            if (name.empty() || data_[i] != '=') return loose_tag(lt, name_end, i);
            ++i;
            while (i < size_ && is_space(data_[i])) ++i;
            if (i >= size_) break;
            if (data_[i] != '"' && data_[i] != '\'') return loose_tag(lt, name_end, i);
            for (std::size_t k = 0; k < count; ++k) {
                if (names_[k] == name) throw Malformed{name_start, "duplicate attribute '" + std::string(name) + "'"};
            }
            if (count == names_.size()) names_.emplace_back();
            names_[count++] = name;
            i = attribute_value(i + 1, data_[i]);
        }
        if (!final_) throw NeedMore{};
        return size_;  // an unclosed tag: the parser names it
    }

    std::size_t end_of_start_tag(std::size_t lt, std::size_t name_end, std::size_t i) {
        const std::string_view name(data_ + lt + 1, name_end - lt - 1);
        if (data_[i] == '/') {
            if (depth_ == 0) {
                root_done_ = true;
                root_name_ = name;
                root_end_ = i + 2;
            } else if (depth_ == 1) {
                children_.push_back({lt, i + 2});
                last_cut_ = i + 2;
            }
            return i + 2;
        }
        if (depth_ == 0) {
            root_name_ = name;
            root_open_end_ = i + 1;
        } else if (depth_ == 1) {
            child_start_ = lt;
        }
        if (depth_ == open_.size()) open_.emplace_back();
        open_[depth_++] = name;
        return i + 1;
    }

    // The rest of a tag whose shape the walk above does not follow: its values are still checked,
    // and the parser names what is wrong with it.
    std::size_t loose_tag(std::size_t lt, std::size_t name_end, std::size_t i) {
        while (i < size_) {
            const char c = data_[i];
            if (c == '>') return data_[i - 1] == '/' ? end_of_start_tag(lt, name_end, i - 1) : end_of_start_tag(lt, name_end, i);
            if (c == '"' || c == '\'') {
                i = attribute_value(i + 1, c);
                continue;
            }
            if (c == '<') throw Malformed{i, "'<' inside a tag"};
            ++i;
        }
        if (!final_) throw NeedMore{};
        return size_;
    }

    std::size_t attribute_value(std::size_t start, char quote) {
        const void* found = std::memchr(data_ + start, quote, size_ - start);
        if (!found) fail_at_end(start, "attribute value not closed");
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
        fail_at_end(i, "document type declaration not closed");
    }

    struct CharRef {
        std::uint32_t value;  // 0xFFFFFFFF when too large
        std::size_t end;      // just after the ";"
    };

    // A character reference "&#...;" or "&#x...;" at `amp`, or nothing when there is none.
    std::optional<CharRef> char_ref(std::size_t amp) const {
        if (size_ - amp < 3) {
            if (!final_ && std::string_view("&#").starts_with(std::string_view(data_ + amp, size_ - amp))) throw NeedMore{};
            return std::nullopt;
        }
        if (data_[amp] != '&' || data_[amp + 1] != '#') return std::nullopt;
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
        if (i >= size_ && !final_) throw NeedMore{};
        if (i == first_digit || i >= size_ || data_[i] != ';') return std::nullopt;
        return CharRef{value > 0x10FFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value), i + 1};
    }

    std::size_t reference(std::size_t amp) {
        if (size_ - amp < 2 && !final_) throw NeedMore{};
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
        if (i >= size_ && !final_) throw NeedMore{};
        if (i >= size_ || data_[i] != ';' || i == amp + 1)
            throw Malformed{amp, "'&' that starts no entity or character reference"};
        const std::string_view name(data_ + amp + 1, i - amp - 1);
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return i + 1;
        throw Malformed{amp, "undefined entity '&" + std::string(name) + ";'"};
    }

    // A high surrogate followed at once by a low one is one character; any other surrogate is
    // U+FFFD.
    std::size_t surrogate(std::size_t amp, const CharRef& first) {
        Mend mend{amp, first.end, 0, {}};
        std::uint32_t cp = 0xFFFD;
        if (first.value <= 0xDBFF) {
            if (first.end >= size_ && !final_) throw NeedMore{};
            if (const std::optional<CharRef> second = char_ref(first.end);
                second && second->value >= 0xDC00 && second->value <= 0xDFFF) {
                cp = 0x10000 + ((first.value - 0xD800) << 10) + (second->value - 0xDC00);
                mend.end = second->end;
            }
        }
        mend.length = utf8_encode(cp, mend.bytes);
        mends_.push_back(mend);
        return mend.end;
    }

    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool final_ = true;
    bool started_ = false;
    bool dropped_ = false;
    std::size_t bom_ = 0;
    std::size_t next_lt_ = kUnknown;
    std::size_t next_amp_ = kUnknown;
    std::size_t depth_ = 0;
    bool root_done_ = false;
    std::vector<std::string> open_;   // names of the open elements, outermost first; reused
    std::vector<std::string> names_;  // attribute names of the current tag, reused
    std::vector<Mend> mends_;
    std::vector<ChildSpan> children_;
    std::size_t child_start_ = 0;
    std::size_t last_cut_ = 0;
    std::size_t root_open_end_ = 0;
    std::size_t root_end_ = 0;
    std::string root_name_;
};

// The XML declaration at the start of the text, read to the letter (pugixml skips it unread);
// only UTF-8 and its ASCII subset are accepted, which is what the exports use.
class Declaration {
public:
    Declaration(const char* data, std::size_t size) : text_(data, size) {}

    void check() {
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


void MarkupWalk::check_declaration(std::size_t end) const { Declaration(data_, end).check(); }

// Puts the mends [first, last) in place within data[from, to), moving the text between them down;
// returns the new end.
std::size_t apply_mends(char* data, std::size_t from, std::size_t to, const Mend* first, const Mend* last) {
    std::size_t out = from, copied = from;
    for (; first != last; ++first) {
        std::memmove(data + out, data + copied, first->start - copied);
        out += first->start - copied;
        std::memcpy(data + out, first->bytes, first->length);
        out += first->length;
        copied = first->end;
    }
    std::memmove(data + out, data + copied, to - copied);
    return out + (to - copied);
}

// Where a position of the mended text stood before the mends [first, last) were put in place.
std::size_t unmended(std::size_t mended, const Mend* first, const Mend* last) {
    std::size_t shrink = 0;
    for (; first != last; ++first) {
        const std::size_t landed = first->start - shrink;
        if (mended < landed) break;
        if (mended < landed + first->length) return first->start;
        shrink += (first->end - first->start) - first->length;
    }
    return mended + shrink;
}

// Line and column (1-based, in bytes of the file) of a text's first byte.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

// The position of `offset` in `text`, where `from` stands at `base`. The text from there may
// have been mended by [first, last): a mend never spans a line break, so lines count alike in both
// forms and only columns need the original widths.
Position position_of(const char* text, std::size_t from, std::size_t offset, Position base, const Mend* first = nullptr,
                     const Mend* last = nullptr) {
    std::size_t line_start = from;
    bool new_line = false;
    for (std::size_t i = from; i < offset;) {
        const void* found = std::memchr(text + i, '\n', offset - i);
        if (!found) break;
        ++base.line;
        new_line = true;
        i = static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1;
        line_start = i;
    }
    const std::size_t width = unmended(offset, first, last) - unmended(line_start, first, last);
    return {base.line, new_line ? width + 1 : base.column + width};
}

[[noreturn]] void fail(const std::string& name, const std::string& what, Position where) {
    throw XmlParseError("XML file '" + name + "' is not well-formed: " + what + " (line " + std::to_string(where.line) +
                            ", column " + std::to_string(where.column) + ")",
                        where.line, where.column);
}

// pugixml's failure in words; `open_root` names the element left open when the text ends early.
Malformed describe(const pugi::xml_parse_result& result, std::size_t size, const std::string& open_root) {
    const std::size_t offset = result.offset < 0 ? 0 : static_cast<std::size_t>(result.offset);
    std::string what = result.description();
    if (result.status == pugi::status_no_document_element) return {size, "no root element"};
    if (result.status == pugi::status_end_element_mismatch && offset + 1 >= size) {
        what = "unexpected end of file";
        if (!open_root.empty()) what += ": element <" + open_root + "> is not closed";
        return {size, what};
    }
    return {offset, what};
}

// A fault found by the parser, at an offset of the original text whose line and column are still
// to be counted there.
struct Unplaced {
    std::size_t offset;
    std::string what;
};

// The position of file offset `to`, counting from offset `from` at `base`, read from the file.
Position position_in_file(QFile& file, std::uint64_t from, Position base, std::uint64_t to) {
    std::vector<char> chunk(std::size_t{1} << 20);
    if (!file.seek(static_cast<qint64>(from))) return base;
    while (from < to) {
        const qint64 got = file.read(chunk.data(), static_cast<qint64>(std::min<std::uint64_t>(chunk.size(), to - from)));
        if (got <= 0) break;
        base = position_of(chunk.data(), 0, static_cast<std::size_t>(got), base);
        from += static_cast<std::uint64_t>(got);
    }
    return base;
}

void open_for_reading(QFile& file, const std::filesystem::path& path, const std::string& name) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw FileNotFoundError("No such file: '" + name + "'");
    if (std::filesystem::is_directory(status)) throw InputOutputError("Is a directory: '" + name + "'");
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError("Cannot open file: '" + name + "': " + file.errorString().toStdString());
}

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
    const std::size_t size = storage_->size;
    if (const CharacterCheck check = check_characters(reinterpret_cast<const unsigned char*>(data), size, true); check.bad)
        fail(name, check.bad->what, position_of(data, 0, check.bad->offset, {}));
    MarkupWalk walk;
    walk.set_text(data, size, true);
    try {
        walk.walk(0);
    } catch (const Malformed& bad) {
        fail(name, bad.what, position_of(data, 0, bad.offset, {}));
    }

    const Mend* first = walk.mends().data();
    const Mend* last = first + walk.mends().size();
    const std::size_t mended = apply_mends(data, 0, size, first, last);
    const pugi::xml_parse_result result = document_.load_buffer_inplace(data, mended, pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        // The parser has rewritten the text it went through (references decoded, line ends and
        // white space in values changed), so the place is counted in the original.
        const Malformed bad = describe(result, mended, document_.document_element().name());
        throw Unplaced{unmended(std::min(bad.offset, mended), first, last), bad.what};
    }
}

XmlDocument XmlDocument::load_file(const std::filesystem::path& path) {
    const std::string name = os::path_to_utf8(path);
    auto storage = std::make_unique<Storage>();
    storage->file = std::make_unique<QFile>();
    QFile& file = *storage->file;
    open_for_reading(file, path, name);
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
    try {
        return XmlDocument(std::move(storage), name);
    } catch (const Unplaced& fault) {
        QFile original(path);
        if (!original.open(QIODevice::ReadOnly)) fail(name, fault.what, {});
        fail(name, fault.what, position_in_file(original, 0, {}, fault.offset));
    }
}

XmlDocument XmlDocument::load_text(std::string_view text, const std::string& name) {
    auto storage = std::make_unique<Storage>();
    storage->allocate(text.size());
    std::memcpy(storage->data, text.data(), text.size());
    try {
        return XmlDocument(std::move(storage), name);
    } catch (const Unplaced& fault) {
        fail(name, fault.what, position_of(text.data(), 0, fault.offset, {}));
    }
}


namespace {

// How much of the file is read at a time; a child larger than this is read whole, in reads that
// double so that walking it again after each costs no more than twice.
constexpr std::size_t kReadSize = std::size_t{4} << 20;

// One pass over a file: it is read into a buffer piece by piece, its characters and markup are
// checked as they come, and each run of whole children of the root in the buffer (a window) is
// mended, parsed by pugixml and handed to the visitor, then dropped.
class RootChildReader {
public:
    using Visit = std::function<void(const pugi::xml_node&, const XmlSpan&)>;

    RootChildReader(const std::filesystem::path& path, const Visit& visit, std::size_t read_size)
        : name_(os::path_to_utf8(path)), visit_(visit), read_size_(std::max<std::size_t>(read_size, 1)) {
        open_for_reading(file_, path, name_);
    }

    void run() {
        for (;;) {
            const bool at_end = fill();
            if (!bad_character_) {
                const CharacterCheck check = check_characters(reinterpret_cast<const unsigned char*>(buffer_.get()) + checked_,
                                                              filled_ - checked_, at_end);
                if (check.bad) bad_character_ = Malformed{checked_ + check.bad->offset, check.bad->what};
                checked_ += check.checked;
            }
            // The markup is walked only over text whose characters are known to be good.
            const std::size_t limit = bad_character_ ? bad_character_->offset : checked_;
            const bool final = at_end && !bad_character_ && limit == filled_;
            walk_.set_text(buffer_.get(), limit, final);
            try {
                walked_ = walk_.walk(walked_);
            } catch (const Malformed& bad) {
                parse_prologue();
                parse_window();  // a fault in the children before comes first
                fail_at(bad);
            }
            parse_prologue();
            parse_window();
            if (bad_character_) fail_at(*bad_character_);
            if (final && walked_ == filled_) return finish();
            drop_done();
        }
    }

private:
    // Reads more of the file; true at its end.
    bool fill() {
        const std::size_t want = std::max(read_size_, filled_);
        if (filled_ + want > capacity_) {
            const std::size_t capacity = filled_ + want;
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (filled_ > 0) std::memcpy(grown.get(), buffer_.get(), filled_);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        const qint64 got = file_.read(buffer_.get() + filled_, static_cast<qint64>(want));
        if (got < 0) throw InputOutputError("Cannot read file: '" + name_ + "': " + file_.errorString().toStdString());
        filled_ += static_cast<std::size_t>(got);
        return got == 0 || file_.atEnd();
    }

    // A fault in the text from the window's start on.
    [[noreturn]] void fail_at(const Malformed& bad) const {
        fail(name_, bad.what, position_of(buffer_.get(), window_start_, bad.offset, window_position_));
    }

    // A fault that the parser found in the window, mended by [first, last): the parser has
    // rewritten the text it went through, so the place is counted in the file.
    [[noreturn]] void fail_parsed(const Malformed& bad, const Mend* first, const Mend* last) {
        const std::uint64_t window = file_offset_ + window_start_;
        fail(name_, bad.what, position_in_file(file_, window, window_position_, file_offset_ + unmended(bad.offset, first, last)));
    }

    // Everything before the root's first child (declaration, document type, the root's start tag),
    // parsed as a document of its own with the root closed at once, to check it as a whole.
    void parse_prologue() {
        if (prologue_done_) return;
        const std::size_t end = walk_.root_open_end() ? walk_.root_open_end() : walk_.root_end();
        if (end == 0) return;
        std::string text(buffer_.get(), end);
        const std::size_t mends = walk_.mends_at(end);
        const Mend* first = walk_.mends().data();
        text.resize(apply_mends(text.data(), 0, end, first, first + mends));
        const std::size_t mended = text.size();
        if (walk_.root_open_end()) text += "</" + walk_.root_name() + ">";
        pugi::xml_document document;
        const pugi::xml_parse_result result =
            document.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result) {
            Malformed bad = describe(result, text.size(), "");
            fail(name_, bad.what, position_of(buffer_.get(), 0, unmended(std::min(bad.offset, mended), first, first + mends), {}));
        }
        walk_.drop_before(end);
        window_position_ = position_of(buffer_.get(), 0, end, {});
        window_start_ = end;
        prologue_done_ = true;
    }

    // The whole children not yet parsed, as one fragment.
    void parse_window() {
        const std::size_t cut = walk_.last_cut();
        if (!prologue_done_ || cut <= window_start_) return;
        const Mend* first = walk_.mends().data();
        const Mend* last = first + walk_.mends_at(cut);
        char* text = buffer_.get();
        const Position cut_position = position_of(text, window_start_, cut, window_position_);  // before mending
        const std::size_t end = apply_mends(text, window_start_, cut, first, last);
        const pugi::xml_parse_result result = window_.load_buffer_inplace(
            text + window_start_, end - window_start_, pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
        if (!result) {
            Malformed bad = describe(result, end - window_start_, walk_.root_name());
            bad.offset = std::min(window_start_ + bad.offset, end);
            fail_parsed(bad, first, last);
        }
        const std::vector<ChildSpan>& children = walk_.children();
        std::size_t next = 0;
        for (pugi::xml_node child = window_.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (next >= children.size() || children[next].end > cut)
                throw std::logic_error("XML window holds more elements than the walk saw");
            const ChildSpan& span = children[next++];
            visit_(child, XmlSpan{file_offset_ + span.start, span.end - span.start});
        }
        if (next < children.size() && children[next].end <= cut)
            throw std::logic_error("XML window holds fewer elements than the walk saw");
        window_.reset();
        walk_.drop_before(cut);
        window_start_ = cut;
        window_position_ = cut_position;
    }

    // At the end of the file: what is left open is named.
    void finish() {
        if (walk_.root_closed()) return;
        char* text = buffer_.get();
        const Mend* first = walk_.mends().data();
        const Mend* last = first + walk_.mends().size();
        const std::size_t end = apply_mends(text, window_start_, filled_, first, last);
        const unsigned options = prologue_done_ ? pugi::parse_default | pugi::parse_fragment : pugi::parse_default;
        const pugi::xml_parse_result result =
            window_.load_buffer_inplace(text + window_start_, end - window_start_, options, pugi::encoding_utf8);
        const std::size_t length = end - window_start_;
        Malformed bad = result ? Malformed{length, "unexpected end of file: element <" + walk_.root_name() + "> is not closed"}
                               : describe(result, length, walk_.root_name());
        if (!prologue_done_ && (result || result.status == pugi::status_no_document_element)) bad = {length, "no root element"};
        bad.offset = std::min(window_start_ + bad.offset, end);
        fail_parsed(bad, first, last);
    }

    // Forgets the text already parsed.
    void drop_done() {
        const std::size_t count = prologue_done_ ? window_start_ : 0;
        if (count == 0) return;
        std::memmove(buffer_.get(), buffer_.get() + count, filled_ - count);
        filled_ -= count;
        checked_ -= count;
        walked_ -= count;
        window_start_ = 0;
        file_offset_ += count;
        walk_.shift(count);
    }

    std::string name_;
    const Visit& visit_;
    std::size_t read_size_;
    QFile file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::size_t checked_ = 0;        // characters checked
    std::optional<Malformed> bad_character_;
    std::size_t walked_ = 0;         // markup walked
    std::size_t window_start_ = 0;   // the first byte not yet parsed
    bool prologue_done_ = false;
    std::uint64_t file_offset_ = 0;  // of the buffer's first byte
    Position window_position_;       // of the first byte not yet parsed
    MarkupWalk walk_;
    pugi::xml_document window_;
};

}  // namespace

void for_each_root_child(const std::filesystem::path& path,
                         const std::function<void(const pugi::xml_node& child, const XmlSpan& span)>& visit) {
    RootChildReader(path, visit, kReadSize).run();
}

void detail::for_each_root_child(const std::filesystem::path& path,
                                 const std::function<void(const pugi::xml_node& child, const XmlSpan& span)>& visit,
                                 std::size_t read_size) {
    RootChildReader(path, visit, read_size).run();
}

struct XmlChildFile::Handle {
    QFile file;
};

XmlChildFile::XmlChildFile(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()), name_(os::path_to_utf8(path)) {
    open_for_reading(handle_->file, path, name_);
}

XmlChildFile::~XmlChildFile() = default;

XmlDocument XmlChildFile::read(const XmlSpan& span) const {
    const std::string changed = "The file '" + name_ + "' changed while it was being read";
    QFile& file = handle_->file;
    if (span.length > static_cast<std::uint64_t>(file.size()) || !file.seek(static_cast<qint64>(span.offset)))
        throw InputOutputError(changed);
    std::string text(span.length, '\0');
    if (file.read(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
        throw InputOutputError(changed);
    try {
        return XmlDocument::load_text(text, name_);
    } catch (const XmlParseError&) {
        throw InputOutputError(changed);
    }
}

}  // namespace lexora
