/*
 * Checks a text in two separate passes: check_characters judges its bytes as UTF-8 and as XML
 * characters, and MarkupWalk, through its Walker, judges the markup. The walker is given a text by
 * set_text and reads it construct by construct, keeping open elements, the state of the root, its
 * finished children and the mends for surrogate references. On a window of a longer file, walk
 * returns the start of the construct it could not finish; drop_before and shift then adjust the
 * kept positions, and the next set_text and walk go on from there. apply_mends rewrites the text,
 * and unmended takes a position in the result back to the text as it was.
 */
#include "lexora/formats/xml_wellformed.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lexora::xml {

namespace {

// Surrogates, U+FFFE, U+FFFF and the control characters other than tab, line feed and carriage
// return fall outside. Raw characters and character references are judged by the same ranges, so
// "&#0;" is refused just like a NUL byte in the text.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// XML knows these four white space characters and no others; std::isspace would also accept form
// feed and vertical tab, and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The attribute names of one start tag, as views of the text (a tag is walked whole or again
// from its start, so they never outlive it). A few are compared in a row; past that a hash set
// keeps a tag of a hundred thousand attributes linear.
class TagAttributes {
public:
    void clear() {
        names_.clear();
        if (!set_.empty()) set_ = {};  // a fresh set: clearing one walks all its buckets, tag after tag
    }

    // False when the tag already has an attribute of this name.
    bool add(std::string_view name) {
        // While the set is empty, the names are still in the vector. The seventeenth distinct name
        // copies all seventeen into the set, and from then on only the set is asked and extended.
        if (set_.empty()) {
            if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
            names_.push_back(name);
            if (names_.size() <= IN_A_ROW) return true;
            set_.reserve(4 * IN_A_ROW);
            set_.insert(names_.begin(), names_.end());
            return true;
        }
        return set_.insert(name).second;
    }

private:
    static constexpr std::size_t IN_A_ROW = 16;
    std::vector<std::string_view> names_;
    std::unordered_set<std::string_view> set_;
};

// Read once by each Walker when it is built, so a change does not reach a walk already begun. It
// is atomic so that walkers can be built on other threads while it is set.
std::atomic<std::size_t> attribute_value_limit{MAX_ATTRIBUTE_VALUE_SIZE};

std::string char_name(std::uint32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// There is no one-byte form, so cp must be at least 0x80. The only caller passes U+FFFD or a
// character above U+FFFF, which gives three or four bytes, and `out` must have room for four.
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

// The text ends inside a construct that more of the file may complete.
struct NeedMore {};

// The XML declaration at the start of the text, read to the letter (pugixml skips it unread);
// only UTF-8 and its ASCII subset are accepted, which is what the exports use.
class Declaration {
public:
    Declaration(const char* data, std::size_t size) : text_(data, size) {}

    // The three attributes are asked for in their fixed order. One that is out of order is passed
    // over by the later calls and is still standing where "?>" is demanded, so standalone before
    // encoding fails there. at_ and value_ describe only the latest value found, so each must be
    // judged before the next call.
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
            // The name is known to be plain ASCII by now, so lowering it byte by byte is enough to
            // make "UTF-8" and "utf-8" compare equal.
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
        // White space before the name is required: when skip_space does not move, the name is not
        // accepted, so an encoding written directly against the closing quote of the version is
        // malformed.
        const std::size_t before = i_;
        skip_space();
        if (i_ == before || !text_.substr(i_).starts_with(name)) {
            if (required) throw Malformed{i_, "malformed XML declaration"};
            // The white space is given back too, because the call for the next attribute has to
            // find it in front of its own name.
            i_ = before;
            return false;
        }
        i_ += name.size();
        skip_space();
        if (i_ >= text_.size() || text_[i_] != '=') throw Malformed{i_, "malformed XML declaration"};
        ++i_;
        skip_space();
        if (i_ >= text_.size() || (text_[i_] != '"' && text_[i_] != '\'')) throw Malformed{i_, "malformed XML declaration"};
        // The value ends at the same kind of quote that opened it, so the other kind may stand
        // inside it and is left to the caller's check of the value.
        const std::size_t close = text_.find(text_[i_], i_ + 1);
        if (close == std::string_view::npos) throw Malformed{i_, "malformed XML declaration"};
        // Faults in the value are reported at its opening quote.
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

// Markup-free ASCII (the bulk of an export: Base64 data) is checked 32 bytes at a time.
CharacterCheck check_characters(const unsigned char* p, std::size_t n, bool final) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kSpace = 0x2020202020202020ULL;
    std::size_t i = 0;
    while (i < n) {
        while (i + 32 <= n) {
            // memcpy loads eight bytes without needing alignment. A byte below 0x20 wraps in the
            // subtraction and gets its top bit set (0x0A - 0x20 gives 0xEA), a byte from 0x80 up
            // has it set already, and the rest give 0x00 to 0x5F. A borrow into a neighbour can
            // only come from a byte that is flagged itself, so a clean block never stops the loop.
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
        // Only this block is read byte by byte, then the fast test is tried again, so one accented
        // letter does not slow down the rest of a long text. A character that begins before `stop`
        // is still read to its end beyond it.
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
            // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF can only
            // continue a character, so they all end in the last branch, as do 0xF5 and above.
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
                // A smaller second byte would encode something below U+10000, which has a form of
                // three bytes or fewer.
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
            } else {
                return {i, Malformed{i, "invalid UTF-8 byte sequence"}};
            }
            for (std::size_t k = 1; k < length; ++k) {
                if (i + k >= n) {
                    // The rest of the character may be in the next bytes of the file, so its start
                    // is returned without a fault and the check can begin there again once more
                    // text is there.
                    if (!final) return {i, std::nullopt};
                    return {i, Malformed{i, "invalid UTF-8 byte sequence"}};
                }
                const unsigned char cc = p[i + k];
                if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF))
                    return {i, Malformed{i, "invalid UTF-8 byte sequence"}};
                // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then
                // 0x20AC, the euro sign.
                cp = (cp << 6) | (cc & 0x3F);
            }
            // The byte ranges above already exclude surrogates and everything past U+10FFFF, so
            // only U+FFFE and U+FFFF can fail here.
            if (!is_xml_char(cp)) return {i, Malformed{i, "character " + char_name(cp) + " is not allowed in XML"}};
            i += length - 1;  // the loop adds the last one
        }
    }
    return {n, std::nullopt};
}

// The walk itself (its public calls are MarkupWalk's, said in the header): it skips comments,
// CDATA, processing instructions and the document type declaration; checks the XML declaration,
// every entity and character reference in text and attribute values, "<" inside attribute values,
// that end tags match their start tags, and that nothing but white space stands outside the one
// root element. It changes nothing: surrogate references are noted as mends for whoever parses the
// text next.
class MarkupWalk::Walker {
public:
    // The text is not copied, so it must stay in place until the next set_text. The remembered
    // positions of "<" and "&" belong to the old text and are forgotten; depth, open names, mends
    // and children carry over.
    void set_text(const char* data, std::size_t size, bool final) {
        data_ = data;
        size_ = size;
        final_ = final;
        next_lt_ = next_amp_ = kUnknown;
    }

    // Returns how far the text is settled: its size when all was read, otherwise the start of the
    // unfinished construct, from which the next call must go on. `final` decides which: only a
    // text that is not final can stop early, while in a final one the same cut is a fault or is
    // left to the parser.
    std::size_t walk(std::size_t pos) {
        if (!started_) {
            if (size_ >= 2 && ((data_[0] == '\xFF' && data_[1] == '\xFE') || (data_[0] == '\xFE' && data_[1] == '\xFF')))
                throw Malformed{0, "UTF-16 text is not supported, only UTF-8"};
            // A byte order mark takes three bytes, so nothing is decided on fewer. started_ stays
            // false and the next call looks again from the beginning.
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
                // Text is taken up only once the "<" that ends it is in sight; otherwise a "]]>"
                // split by the end of the window would go unnoticed.
                if (lt == size_ && !final_) throw NeedMore{};  // the text may go on
                if (depth_ == 0) {
                    require_space(pos, lt);  // a reference there is text too
                } else if (const std::size_t end = std::min(lt, amp);
                           std::string_view(data_ + pos, end - pos).find("]]>") != std::string_view::npos) {
                    throw Malformed{pos + std::string_view(data_ + pos, end - pos).find("]]>"), "']]>' in text"};
                }
                // A reference that comes first is settled by itself, and reading resumes just
                // behind it, so running out of text later does not bring it up again.
                if (amp < lt) {
                    pos = reference(amp);
                    continue;
                }
                // The file ends without further markup. Elements still open raise nothing here;
                // root_closed() stays false for the caller to see.
                if (lt == size_) break;
                pos = markup(lt);
            }
            return size_;
        } catch (const NeedMore&) {
            // A tag may note a mend in its first value and run out of text in its second; without
            // this the mend would be noted twice. Nothing else needs undoing, since depth, open
            // names and children change only when a tag has been read to its end.
            mends_.resize(mends_at(construct));  // they come again with the construct
            return construct;
        }
    }

    // Follows the removal of `count` bytes from the front of the text. Positions in the removed
    // part become 0 rather than wrapping around. bom_ is not moved, because dropped_ already says
    // that the text no longer begins where the file does.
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

    // Forgets mends that start before the position and children that end at or before it. The
    // position counts in the present numbering, so for the same place in the text this must come
    // before shift.
    void drop_before(std::size_t position) {
        mends_.erase(mends_.begin(), mends_.begin() + static_cast<std::ptrdiff_t>(mends_at(position)));
        std::size_t done = 0;
        while (done < children_.size() && children_[done].end <= position) ++done;
        children_.erase(children_.begin(), children_.begin() + static_cast<std::ptrdiff_t>(done));
    }

    const std::vector<Mend>& mends() const { return mends_; }
    // Index of the first mend at or after the position, or the number of mends when there is none.
    // The binary search relies on the walk noting them in text order; two calls bound the mends of
    // one stretch of text.
    std::size_t mends_at(std::size_t position) const {
        return static_cast<std::size_t>(
            std::lower_bound(mends_.begin(), mends_.end(), position, [](const Mend& m, std::size_t p) { return m.start < p; }) -
            mends_.begin());
    }
    const std::vector<ChildSpan>& children() const { return children_; }
    std::size_t last_cut() const { return last_cut_; }
    std::size_t root_open_end() const { return root_open_end_; }
    std::size_t root_end() const { return root_end_; }
    bool root_closed() const { return root_done_; }
    const std::string& root_name() const { return root_name_; }

private:
    // The first position >= pos of `c`, remembering the answer until the reading passes it.
    std::size_t next_of(char c, std::size_t& cache, std::size_t pos) {
        // Without the memory, a long text full of "&" would be searched for its next "<" again at
        // each one, in quadratic time. The answer holds only while the positions asked for never
        // go back within one text; "not found" is remembered as size_.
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
        // A window that ends in "<!-" may turn out to hold a comment, so it is not judged yet.
        // Without this it would fall through to start_tag and be read as an element.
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
        // start_tag takes whatever matches none of the other openings, so it must stay last.
        if (starts_with(lt, "<!--")) return comment(lt);
        if (starts_with(lt, "<![CDATA[")) {
            if (depth_ == 0) throw Malformed{lt, "CDATA section outside the root element"};
            // Searching starts behind the nine bytes of the opening, and nothing inside is looked
            // at, so "<" and "&" are plain data there.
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
        // The search starts behind the opening, so its own dashes cannot close the comment and
        // "<!-->" counts as open. In "<!--a--->" the first "--" is followed by "-", not ">", and
        // is refused.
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
        // The byte behind the target must be in sight too, since a "?" is accepted there only as
        // part of "?>".
        if (i + 1 >= size_) fail_at_end(lt, "processing instruction not closed");
        const std::string_view target(data_ + lt + 2, i - lt - 2);
        if (target.empty() || !is_name(target)) throw Malformed{lt + 2, "malformed processing instruction"};
        if (data_[i] == '?' && !starts_with(i, "?>")) throw Malformed{i, "malformed processing instruction"};
        // Position alone is not enough: after a shift, a later instruction can land at the same
        // offset as the declaration had.
        const bool at_start = !dropped_ && lt == bom_;
        const bool is_xml = target.size() == 3 && std::tolower(static_cast<unsigned char>(target[0])) == 'x' &&
                            std::tolower(static_cast<unsigned char>(target[1])) == 'm' &&
                            std::tolower(static_cast<unsigned char>(target[2])) == 'l';
        // Any other spelling, such as "XML", is refused even at the start of the file.
        if (is_xml && !(at_start && target == "xml")) throw Malformed{lt, "XML declaration not at the start of the file"};
        const std::size_t end = find("?>", i, "processing instruction not closed") + 2;
        if (is_xml) check_declaration(end);
        return end;
    }

    // The declaration that ends at `end`, read to the letter.
    void check_declaration(std::size_t end) const { Declaration(data_, end).check(); }

    // Letters, digits and ".-_:" (any non-ASCII byte is taken for a letter), not starting with a
    // digit, "." or "-".
    static bool is_name(std::string_view name) {
        auto start = [](char c) { return is_ascii_letter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; };
        // The name must not be empty; the caller tests that first.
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
        // Names are compared byte for byte, so case counts. The depth test comes first because
        // open_ keeps old names beyond depth_ and has no entry before the first element.
        if (depth_ == 0 || open_[depth_ - 1] != name) throw Malformed{lt + 2, "Start-end tags mismatch"};
        --depth_;
        // Back at depth 1, a child of the root has just closed; child_start_ was set by its start
        // tag. Deeper elements leave no record.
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
        attributes_.clear();
        while (i < size_) {
            const char c = data_[i];
            if (is_space(c)) {
                ++i;
                continue;
            }
            // Whether this "/" closes the tag depends on the byte behind it, which is not there
            // yet.
            if (c == '/' && i + 1 >= size_) break;
            if (c == '>' || (c == '/' && data_[i + 1] == '>')) return end_of_start_tag(lt, name_end, i);
            const std::size_t name_start = i;
            while (i < size_ && !is_space(data_[i]) && data_[i] != '=' && data_[i] != '>' && data_[i] != '/' &&
                   data_[i] != '"' && data_[i] != '\'' && data_[i] != '<')
                ++i;
            const std::string_view name(data_ + name_start, i - name_start);
            while (i < size_ && is_space(data_[i])) ++i;
            if (i >= size_) break;
            // An attribute without "=" or without a quoted value leaves the strict path: in <a b
            // c="1"> the walk stands at "c" after reading "b", and loose_tag goes on from there.
            if (name.empty() || data_[i] != '=') return loose_tag(lt, name_end, i);
            ++i;
            while (i < size_ && is_space(data_[i])) ++i;
            if (i >= size_) break;
            if (data_[i] != '"' && data_[i] != '\'') return loose_tag(lt, name_end, i);
            // Names are compared as written, with their prefixes; namespaces are not resolved.
            if (!attributes_.add(name)) throw Malformed{name_start, "duplicate attribute '" + std::string(name) + "'"};
            i = attribute_value(lt, i + 1, data_[i]);
        }
        if (!final_) throw NeedMore{};
        return size_;  // an unclosed tag: the parser names it
    }

    // `i` stands at the ">" or at the "/" of "/>". An element closed at once never enters open_,
    // so what end_tag would do for a root or a child of the root is done here.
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
        // Entries beyond depth_ are left from closed elements and overwritten, which reuses their
        // memory. The names are copies because the text they came from may be replaced while the
        // element is still open.
        if (depth_ == open_.size()) open_.emplace_back();
        open_[depth_++] = name;
        return i + 1;
    }

    // The rest of a tag whose shape the walk above does not follow: its values are still checked,
    // and the parser names what is wrong with it.
    std::size_t loose_tag(std::size_t lt, std::size_t name_end, std::size_t i) {
        while (i < size_) {
            const char c = data_[i];
            // A "/" directly before the ">" makes the element empty, as on the strict path;
            // missing that would leave it open and make the later end tags mismatch.
            if (c == '>') return data_[i - 1] == '/' ? end_of_start_tag(lt, name_end, i - 1) : end_of_start_tag(lt, name_end, i);
            if (c == '"' || c == '\'') {
                i = attribute_value(lt, i + 1, c);
                continue;
            }
            if (c == '<') throw Malformed{i, "'<' inside a tag"};
            ++i;
        }
        if (!final_) throw NeedMore{};
        return size_;
    }

    // A value of the tag at `lt`, from `start` on: one too long is refused at its element, as soon
    // as the text read so far shows it, so a reader holding the text stops there too.
    std::size_t attribute_value(std::size_t lt, std::size_t start, char quote) {
        const void* found = std::memchr(data_ + start, quote, size_ - start);
        const std::size_t close = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : size_;
        // With no closing quote in sight, `close` is the end of the text, so the length seen so
        // far is what counts. This must come before fail_at_end, or a reader would keep fetching
        // text for a value already over the limit.
        if (close - start > max_value_size_)
            throw Malformed{lt, "attribute value longer than " + std::to_string(max_value_size_) + " bytes"};
        if (!found) fail_at_end(start, "attribute value not closed");
        const std::size_t inner_lt = next_of('<', next_lt_, start);
        if (inner_lt < close) throw Malformed{inner_lt, "'<' is not allowed in an attribute value"};
        std::size_t pos = start;
        // Each pass goes on behind the reference just read. A reference cannot run past the
        // closing quote, because reading one stops at a quote.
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
            // Comments are skipped whole, since an apostrophe in one, as in "don't", would
            // otherwise be taken for the start of a quoted value.
            if (in_subset && starts_with(i, "<!--")) {
                i = comment(i);
                continue;
            }
            if (c == '[') in_subset = true;
            if (c == ']') in_subset = false;
            // Inside the brackets a ">" ends only a single declaration, not the document type.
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
        // Fewer than three bytes cannot hold a reference. They may be the beginning of one,
        // though, so "&" or "&#" at the end of a window waits for more.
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
        // Digits that touch the end of a window may go on in the next, so "&#12" is not taken as
        // complete.
        if (i >= size_ && !final_) throw NeedMore{};
        // Covers a reference without digits ("&#;"), one cut off by the end of the file and one
        // not ended by ";".
        if (i == first_digit || i >= size_ || data_[i] != ';') return std::nullopt;
        return CharRef{value > 0x10FFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value), i + 1};
    }

    std::size_t reference(std::size_t amp) {
        if (size_ - amp < 2 && !final_) throw NeedMore{};
        if (size_ - amp >= 2 && data_[amp + 1] == '#') {
            const std::optional<CharRef> ref = char_ref(amp);
            if (!ref) throw Malformed{amp, "malformed character reference"};
            const std::uint32_t v = ref->value;
            // Must come before the character test, which refuses surrogates.
            if (v >= 0xD800 && v <= 0xDFFF) return surrogate(amp, *ref);
            if (!is_xml_char(v)) throw Malformed{amp, "reference to invalid character"};
            return ref->end;
        }
        std::size_t i = amp + 1;
        // The name is followed for at most 32 bytes, so a stray "&" in a long text is settled
        // quickly instead of waiting for a ";" far away.
        while (i < size_ && i - amp <= 32 && data_[i] != ';' && !is_space(data_[i]) && data_[i] != '&' &&
               data_[i] != '<' && data_[i] != '"' && data_[i] != '\'')
            ++i;
        if (i >= size_ && !final_) throw NeedMore{};
        if (i >= size_ || data_[i] != ';' || i == amp + 1)
            throw Malformed{amp, "'&' that starts no entity or character reference"};
        const std::string_view name(data_ + amp + 1, i - amp - 1);
        // Only the five entities predefined by XML are known. The document type is skipped without
        // reading its declarations, so an entity declared there is refused as undefined too.
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return i + 1;
        throw Malformed{amp, "undefined entity '&" + std::string(name) + ";'"};
    }

    // A high surrogate followed at once by a low one is one character; any other surrogate is
    // U+FFFD.
    std::size_t surrogate(std::size_t amp, const CharRef& first) {
        // Covers the first reference alone to begin with, and is stretched over the second when
        // the two form a pair. Otherwise the second is walked by itself and may still begin a pair
        // of its own.
        Mend mend{amp, first.end, {}};
        std::uint32_t cp = 0xFFFD;
        if (first.value <= 0xDBFF) {
            // The low half may open the next window; deciding now would turn one character into
            // two U+FFFD.
            if (first.end >= size_ && !final_) throw NeedMore{};
            if (const std::optional<CharRef> second = char_ref(first.end);
                second && second->value >= 0xDC00 && second->value <= 0xDFFF) {
                // Each half carries ten bits: 55357 is 0xD83D and 56832 is 0xDE00, so 0x10000 +
                // (0x3D << 10) + 0x200 gives U+1F600.
                cp = 0x10000 + ((first.value - 0xD800) << 10) + (second->value - 0xDC00);
                mend.end = second->end;
            }
        }
        utf8_encode(cp, mend.bytes);
        mends_.push_back(mend);
        return mend.end;
    }

    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool final_ = true;
    bool started_ = false;
    // Set once bytes have been removed from the front and never reset.
    bool dropped_ = false;
    // Where the content of the file begins, 3 behind a byte order mark; meaningful only while
    // dropped_ is false.
    std::size_t bom_ = 0;
    std::size_t next_lt_ = kUnknown;
    std::size_t next_amp_ = kUnknown;
    // How many entries of open_ are in use: 0 outside the root, 1 directly inside it, 2 or more
    // inside one of its children.
    std::size_t depth_ = 0;
    bool root_done_ = false;
    std::vector<std::string> open_;   // names of the open elements, outermost first; reused
    TagAttributes attributes_;  // of the current tag, reused
    std::size_t max_value_size_ = max_attribute_value_size();
    std::vector<Mend> mends_;
    std::vector<ChildSpan> children_;
    // Start of the child of the root being read; meaningful while depth_ is at least 2.
    std::size_t child_start_ = 0;
    // Just behind the latest finished child of the root, 0 before the first: a place where the
    // text can be divided without splitting a child.
    std::size_t last_cut_ = 0;
    // Stays 0 for a root that is closed within its own start tag.
    std::size_t root_open_end_ = 0;
    std::size_t root_end_ = 0;
    std::string root_name_;
};

std::size_t max_attribute_value_size() { return attribute_value_limit.load(); }

namespace detail {

// Only walkers built while this object lives see the new limit. Each object puts back the value it
// found, so nested ones must end in reverse order.
AttributeLimitForTests::AttributeLimitForTests(std::size_t limit) : saved_(attribute_value_limit.exchange(limit)) {}
AttributeLimitForTests::~AttributeLimitForTests() { attribute_value_limit.store(saved_); }

}  // namespace detail

MarkupWalk::MarkupWalk() : walker_(std::make_unique<Walker>()) {}
// Defaulted here because Walker is a complete type only from its definition in this file on.
MarkupWalk::~MarkupWalk() = default;

void MarkupWalk::set_text(const char* data, std::size_t size, bool final) { walker_->set_text(data, size, final); }
std::size_t MarkupWalk::walk(std::size_t pos) { return walker_->walk(pos); }
void MarkupWalk::shift(std::size_t count) { walker_->shift(count); }
void MarkupWalk::drop_before(std::size_t position) { walker_->drop_before(position); }
const std::vector<Mend>& MarkupWalk::mends() const { return walker_->mends(); }
std::size_t MarkupWalk::mends_at(std::size_t position) const { return walker_->mends_at(position); }
const std::vector<ChildSpan>& MarkupWalk::children() const { return walker_->children(); }
std::size_t MarkupWalk::last_cut() const { return walker_->last_cut(); }
std::size_t MarkupWalk::root_open_end() const { return walker_->root_open_end(); }
std::size_t MarkupWalk::root_end() const { return walker_->root_end(); }
bool MarkupWalk::root_closed() const { return walker_->root_closed(); }
const std::string& MarkupWalk::root_name() const { return walker_->root_name(); }

// Works in place from left to right, which is possible because a mend is shorter than the
// references it replaces, so writing never overtakes reading. The mends must lie within from..to,
// in order. In "a&#55357;&#56832;b", 18 bytes from 0, the pair at 1 to 17 becomes four bytes, "b"
// moves to 5 and 6 is returned; the bytes behind that are leftovers.
std::size_t apply_mends(char* data, std::size_t from, std::size_t to, const Mend* first, const Mend* last) {
    std::size_t out = from, copied = from;
    for (; first != last; ++first) {
        std::memmove(data + out, data + copied, first->start - copied);
        out += first->start - copied;
        std::memcpy(data + out, first->bytes, first->length());
        out += first->length();
        copied = first->end;
    }
    // The tail behind the last mend; with no mends at all it is the whole range, moved onto
    // itself.
    std::memmove(data + out, data + copied, to - copied);
    return out + (to - copied);
}

// Expects the mends that apply_mends was given, with positions counted from the same beginning.
// With the pair at 1 to 17 written as four bytes, position 5 goes back to 17, while 3, inside the
// new character, goes back to 1, where the reference starts.
std::size_t unmended(std::size_t mended, const Mend* first, const Mend* last) {
    std::size_t shrink = 0;
    for (; first != last; ++first) {
        // `shrink` is what the earlier mends took away, so this is where the mend's bytes begin in
        // the rewritten text. A position before that is not affected by this mend or the later
        // ones.
        const std::size_t landed = first->start - shrink;
        if (mended < landed) break;
        if (mended < landed + first->length()) return first->start;
        shrink += (first->end - first->start) - first->length();
    }
    return mended + shrink;
}

}  // namespace lexora::xml
