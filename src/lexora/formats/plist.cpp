/*
 * Turns property lists, binary or XML, into Value trees and back. On the way in, the raw bytes
 * first pass a size and nesting check made for their form, then libplist builds its nodes, and
 * from_node copies those into Values before the nodes are freed. On the way out, to_node builds
 * libplist nodes for the binary form, while XmlWriter produces the XML text itself. The lookups on
 * Value answer a missing key or a value of another type with an empty result instead of throwing.
 */
#include "lexora/formats/plist.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <plist/plist.h>

#include <openssl/evp.h>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/system/os.h"

namespace lexora::plist {

namespace {

// libplist dates count from 2001-01-01; this is the one place that knows.
constexpr double kPlistEpochOffset = static_cast<double>(APPLE_EPOCH_OFFSET);

// The binary walk and the XML scan both count against these limits, so neither form gets past by
// being written the other way.
constexpr std::uint64_t MAX_NODES = MAX_PROPERTY_LIST_VALUES;
constexpr int MAX_DEPTH = MAX_PROPERTY_LIST_DEPTH;
constexpr const char* TOO_LARGE = "Property list is damaged: too many values or nested too deeply";

struct NodeDeleter {
    // plist_t is itself a void pointer, hence the unique_ptr on void. Freeing a root frees the
    // whole tree below it, so a NodePtr must hold a root and not a child.
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

// libplist 2.2 trusts a binary property list's object table: a dictionary key holding U+0000 aborts
// the process (a failed assertion), an object referenced from many places is copied at every
// reference (180 bytes of shared references grow past 2 GB), and nesting recurses without limit
// (a chain 100,000 deep overflows the stack). Property lists come from backups, packages and
// message databases, so this walks the table before libplist sees it: from the top object, with
// every object's expanded size and height remembered, so the walk costs one visit per object and
// never recurses deeper than the limit it enforces.
class BinaryStructureCheck {
public:
    // Keeps a view, not a copy: the bytes must outlive the check.
    explicit BinaryStructureCheck(std::string_view data) : data_(data) {}

    // Fine means that the walk found no reason to refuse, not that the list is well formed; parse
    // turns the other two into exceptions.
    enum class Verdict { Fine, NulKey, TooLarge };

    // Anything this walk cannot make sense of is left to libplist, which rejects malformed input
    // on its own.
    Verdict verdict() {
        // An 8-byte header and a 32-byte trailer are the least a binary list has. The test also
        // keeps the subtraction below, and the one in object_offset, from wrapping around.
        if (data_.size() < 8 + 32) return Verdict::Fine;
        const std::size_t trailer = data_.size() - 32;
        offset_size_ = byte(trailer + 6);
        ref_size_ = byte(trailer + 7);
        std::uint64_t count = 0, top = 0, table = 0;
        if (!read_uint(trailer + 8, 8, count) || !read_uint(trailer + 16, 8, top) || !read_uint(trailer + 24, 8, table))
            return Verdict::Fine;
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return Verdict::Fine;
        // Dividing avoids the overflow that count * offset_size_ could run into. With a table at
        // 100, the trailer at 120 and 2-byte offsets, at most 10 objects are accepted. This also
        // ties the size of visits_ to the size of the input.
        if (table >= trailer || count > (trailer - table) / offset_size_ || top >= count) return Verdict::Fine;
        objects_ = count;
        table_ = table;
        visits_.assign(static_cast<std::size_t>(count), Visit{});
        return walk(top, 0);
    }

private:
    // An object goes from New to Open while its children are walked, then to Done. Height and
    // nodes mean something only once it is Done.
    struct Visit {
        enum : std::uint8_t { New, Open, Done } state = New;
        std::uint32_t height = 0;  // levels from this object down, itself included
        std::uint64_t nodes = 0;   // what it expands to, itself included (capped above the limit)
    };

    // Depth-first; the caller must have checked that index is below objects_. The first visit does
    // the work, and later references to the same object reuse the recorded height and node count.
    Verdict walk(std::uint64_t index, int depth) {
        Visit& visit = visits_[static_cast<std::size_t>(index)];
        if (visit.state == Visit::Open) return Verdict::TooLarge;  // a cycle: an endless expansion
        // A finished object can turn up again further down than where it was first walked, so its
        // deepest level is worked out anew: height 3 met at depth 10 reaches level 12.
        if (visit.state == Visit::Done)
            return depth + static_cast<int>(visit.height) - 1 > MAX_DEPTH ? Verdict::TooLarge : Verdict::Fine;
        if (depth > MAX_DEPTH) return Verdict::TooLarge;
        visit.state = Visit::Open;
        std::uint64_t nodes = 1;
        std::uint32_t height = 1;
        std::uint64_t offset = 0, refs = 0, pos = 0;
        // An object that is no container, or whose offset or length makes no sense, counts as a
        // leaf: one node, one level.
        if (object_offset(index, offset) && container(offset, refs, pos)) {
            const bool dict = (byte(offset) & 0xF0) == 0xD0;
            for (std::uint64_t k = 0; k < refs; ++k) {
                std::uint64_t ref = 0;
                // The references lie one after another, so once one runs past the end the later
                // ones do too.
                if (!read_uint(pos + k * ref_size_, ref_size_, ref)) break;
                if (ref >= objects_) continue;
                // Keys fill the first half: with three pairs there are six references, 0 to 2
                // being keys. The test comes before the walk because an object already Done as a
                // value elsewhere may serve as a key here.
                if (dict && k < refs / 2 && key_has_nul(ref)) return Verdict::NulKey;
                if (Verdict v = walk(ref, depth + 1); v != Verdict::Fine) return v;
                const Visit& child = visits_[static_cast<std::size_t>(ref)];
                // A shared child is added at every reference, as libplist will copy it: an array
                // holding the same 3-node child twice counts 1 + 3 + 3 = 7. The cap stops doubling
                // through many levels from overflowing the sum.
                nodes = std::min(nodes + child.nodes, MAX_NODES + 1);
                height = std::max(height, child.height + 1);
                if (nodes > MAX_NODES) return Verdict::TooLarge;
            }
        }
        Visit& done = visits_[static_cast<std::size_t>(index)];
        done.state = Visit::Done;
        done.nodes = nodes;
        done.height = height;
        return Verdict::Fine;
    }

    // An array or set holds `refs` references starting at `pos`; a dictionary its keys, then as
    // many values.
    bool container(std::uint64_t offset, std::uint64_t& refs, std::uint64_t& pos) const {
        // The high half of the marker byte is the type: 0xA an array, 0xB and 0xC sets, 0xD a
        // dictionary. A marker of 0xD3 is thus a dictionary of three pairs.
        const unsigned kind = byte(offset) & 0xF0;
        if (kind != 0xA0 && kind != 0xB0 && kind != 0xC0 && kind != 0xD0) return false;
        std::uint64_t entries = 0;
        if (!length_after_marker(offset, entries, pos)) return false;
        if (kind == 0xD0) {
            // Bounded before it is doubled, so the multiplication cannot overflow.
            if (entries > data_.size() / 2) return false;
            entries *= 2;
        }
        // Each reference takes ref_size_ bytes, so a larger count cannot fit in the input. This
        // also bounds the loop in walk.
        if (entries > data_.size() / ref_size_) return false;
        refs = entries;
        return true;
    }

    // Does no bounds check, so callers must have established that the position is inside the data.
    // The cast keeps bytes from 0x80 up from turning negative.
    unsigned byte(std::uint64_t at) const { return static_cast<unsigned char>(data_[at]); }

    // Big-endian: the bytes 01 2C give 300. The range test subtracts instead of adding, since at +
    // size could wrap for a huge position. On failure out is left as it was.
    bool read_uint(std::uint64_t at, unsigned size, std::uint64_t& out) const {
        if (size == 0 || size > 8 || at > data_.size() || size > data_.size() - at) return false;
        out = 0;
        for (unsigned k = 0; k < size; ++k) out = (out << 8) | byte(at + k);
        return true;
    }

    bool object_offset(std::uint64_t index, std::uint64_t& offset) const {
        if (index >= objects_) return false;
        if (!read_uint(table_ + index * offset_size_, offset_size_, offset)) return false;
        // Objects have to start before the trailer; an offset into it or past the end is refused.
        return offset < data_.size() - 32;
    }

    // The element count of the object at `offset` and where its content starts.
    bool length_after_marker(std::uint64_t offset, std::uint64_t& length, std::uint64_t& content) const {
        length = byte(offset) & 0x0F;
        content = offset + 1;
        // Counts up to 14 sit in the low half of the marker. 15 says that an integer object with
        // the real count follows: 5F 10 14 is a string of 20 characters whose content starts three
        // bytes after the marker.
        if (length != 0x0F) return true;
        if (content >= data_.size()) return false;
        const unsigned int_marker = byte(content);
        if ((int_marker & 0xF0) != 0x10) return false;
        // The low half holds a power of two, so this can reach 32768; read_uint refuses sizes
        // above 8.
        const unsigned size = 1u << (int_marker & 0x0F);
        if (!read_uint(content + 1, size, length)) return false;
        content += 1 + size;
        return true;
    }

    bool key_has_nul(std::uint64_t ref) const {
        std::uint64_t offset = 0;
        if (!object_offset(ref, offset)) return false;
        const unsigned kind = byte(offset) & 0xF0;
        // 0x5 marks a string of single bytes, 0x6 one of UTF-16 units. Other types hold no text to
        // test.
        if (kind != 0x50 && kind != 0x60) return false;
        std::uint64_t length = 0, content = 0;
        if (!length_after_marker(offset, length, content)) return false;
        const std::uint64_t unit = kind == 0x60 ? 2 : 1;
        // The length counts units, not bytes. The division comes first so that length * unit,
        // evaluated last, cannot overflow.
        if (length > data_.size() / unit || content > data_.size() || length * unit > data_.size() - content)
            return false;
        for (std::uint64_t k = 0; k < length; ++k) {
            // A UTF-16 unit is U+0000 only when both its bytes are zero; a single zero byte is
            // normal there, as in 00 41 for "A".
            if (unit == 1 ? byte(content + k) == 0 : (byte(content + 2 * k) == 0 && byte(content + 2 * k + 1) == 0))
                return true;
        }
        return false;
    }

    std::string_view data_;
    unsigned offset_size_ = 0;
    unsigned ref_size_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t table_ = 0;
    std::vector<Visit> visits_;
};

// The same limits for the XML form, which has no shared references but can nest and repeat
// without end. Counts every element that becomes a value or a key; comments, the declaration,
// the DOCTYPE and CDATA sections are skipped.
bool xml_within_limits(std::string_view text) {
    std::uint64_t nodes = 0;
    int depth = 0;
    std::size_t pos = 0;
    auto skip_past = [&](std::string_view end) {
        // Without an end marker the position moves to the end of the text, which ends the scan.
        std::size_t found = text.find(end, pos);
        pos = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        std::string_view rest = text.substr(pos);
        // Comments and CDATA sections also begin with "<!", so they must be tested before the
        // general case: both may contain ">" and tags that are not elements.
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skip_past(">");
        } else if (rest.starts_with("</")) {
            if (rest.starts_with("</array") || rest.starts_with("</dict")) --depth;
            skip_past(">");
        } else {
            const bool container = rest.starts_with("<array") || rest.starts_with("<dict");
            const bool outer = rest.starts_with("<plist");
            skip_past(">");
            // The position is now just past ">", so two back is the slash of "<dict/>". Such an
            // element counts as a node but opens no level, since no closing tag will follow to
            // take it back.
            const bool empty = pos >= 2 && text[pos - 2] == '/';
            // The plist wrapper is neither a value nor a level.
            if (outer) continue;
            if (++nodes > MAX_NODES) return false;
            if (container && !empty && ++depth > MAX_DEPTH) return false;
        }
    }
    return true;
}

// A keyed archive written as XML stores each reference as a dictionary with the single key
// "CF$UID"; libplist leaves it a dictionary, so it becomes a reference here.
std::optional<Uid> xml_uid(const Dict& dict) {
    // A negative or non-integer index leaves the dictionary as it is. from_node asks this of every
    // dictionary, so one read from a binary list with this shape becomes a Uid as well.
    if (dict.size() != 1 || dict.front().key != "CF$UID") return std::nullopt;
    if (auto index = dict.front().value.as_int(); index && *index >= 0) return Uid{static_cast<std::uint64_t>(*index)};
    return std::nullopt;
}

// Copies the node and everything below it; the node stays with the caller, and the result no
// longer depends on it.
Value from_node(plist_t node, int depth) {
    // A limit of its own for this recursion, apart from the checks that parse makes beforehand.
    if (depth > 512) throw InvalidValueError("Property list nests too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Binary plists store negative integers as two's complement in 64 bits.
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t len = 0;
            // The pointer belongs to the node, so the text is copied, and by its length rather
            // than up to the first zero byte.
            const char* ptr = plist_get_string_ptr(node, &len);
            return Value(std::string(ptr ? ptr : "", ptr ? len : 0));
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* ptr = plist_get_data_ptr(node, &len);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(ptr);
            return Value(ptr ? Bytes(bytes, bytes + len) : Bytes{});
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Seconds since 2001 become Unix seconds with the microseconds as a fraction: sec 0
            // and usec 500000 is half a second into 2001.
            return Value(Date{static_cast<double>(sec) + kPlistEpochOffset + usec / 1e6});
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return Value(Uid{u});
        }
        case PLIST_ARRAY: {
            Array array;
            uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) array.push_back(from_node(plist_array_get_item(node, i), depth + 1));
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dict dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (it) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // No item means the end of the dictionary. libplist allocates the key for its
                // caller, so it is freed on this path as well as on the normal one.
                if (!item) {
                    free(key);
                    break;
                }
                std::string k = key ? key : "";
                free(key);
                dict.push_back(DictEntry{std::move(k), from_node(item, depth + 1)});
            }
            free(it);
            if (auto uid = xml_uid(dict)) return Value(*uid);
            return Value(std::move(dict));
        }
        default:
            return Value();
    }
}

// The caller owns the node returned. Appending or setting a child hands it to its parent, so
// freeing the root is enough.
plist_t to_node(const Value& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                // An empty value is written as an empty string, the same choice XmlWriter makes,
                // and so reads back as text.
                return plist_new_string("");
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return plist_new_uint(static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            } else if constexpr (std::is_same_v<T, Date>) {
                double since = v.unix_seconds - kPlistEpochOffset;
                // Rounds down, not towards zero, so the microseconds are not negative for dates
                // before 2001: -0.25 becomes second -1 plus 750000 microseconds.
                double whole = std::floor(since);
                return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(std::lround((since - whole) * 1e6)));
            } else if constexpr (std::is_same_v<T, Uid>) {
                return plist_new_uid(v.value);
            } else if constexpr (std::is_same_v<T, Array>) {
                plist_t node = plist_new_array();
                for (const auto& item : v) plist_array_append_item(node, to_node(item));
                return node;
            } else {
                plist_t node = plist_new_dict();
                for (const auto& entry : v) plist_dict_set_item(node, entry.key.c_str(), to_node(entry.value));
                return node;
            }
        },
        value.storage());
}

// The length of the well-formed UTF-8 sequence at `pos` (1 to 4), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The position must be inside the text; there is no test for the end here.
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this many bytes. C3 A9 gives 3, then 3 * 64 +
        // 0x29 = 0xE9, which is accepted; C0 AF gives 0x2F, below 0x80, and is refused further
        // down.
        length = 2, code_point = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not well formed.
    if (text.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(pos + i) & 0x3F);
    }
    // Refuses overlong forms, values past the end of Unicode and the surrogates, none of which
    // UTF-8 allows.
    if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    return length;
}

// Characters XML 1.0 cannot carry, even as references.
bool is_xml_character(char32_t c) {
    // Tab, line feed and carriage return are the control characters allowed below 0x20. Surrogates
    // need no test, as utf8_sequence_length has already refused them.
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    return c != 0xFFFE && c != 0xFFFF;
}

// Text as XML character data (with `markup` false: only the characters replaced). A character
// XML cannot carry (or a byte that is no UTF-8) becomes U+FFFD, so the document stays
// well-formed; `replaced` tells whether that happened.
std::string escape_xml(std::string_view text, bool& replaced, bool markup = true) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence_length(text, pos, c);
        if (length == 0 || !is_xml_character(c)) {
            out += "\xEF\xBF\xBD";
            replaced = true;
            // A bad byte is skipped alone so that good text right after it is kept; a decoded but
            // forbidden character is skipped whole. A text ending in the cut-off pair E2 82 thus
            // gets two replacement characters.
            pos += length == 0 ? 1 : length;
            continue;
        }
        // Without markup the switch sees zero, which matches no case, so "&", "<" and ">" are
        // copied unchanged.
        switch (markup ? c : U'\0') {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

// Writes the XML form, remembering the keys whose texts had to be changed.
struct XmlWriter {
    std::string out;
    // Each key once, in the order first met, so to_xml logs one warning per key however many of
    // its texts changed.
    std::vector<std::string> changed_keys;

    std::string text(std::string_view value, const std::string& key) {
        bool replaced = false;
        std::string escaped = escape_xml(value, replaced);
        if (replaced && std::find(changed_keys.begin(), changed_keys.end(), key) == changed_keys.end()) {
            changed_keys.push_back(key);
        }
        return escaped;
    }

    // The level is the number of tabs. The key is that of the nearest enclosing dictionary entry,
    // empty at the top, and serves the warnings, not the output.
    void write(const Value& value, int level, const std::string& key);
};

std::string base64(const std::uint8_t* data, std::size_t len) {
    // Four characters for every three bytes begun, plus one for the zero byte EVP_EncodeBlock
    // appends; its return value leaves that out, so the resize drops it. Four bytes need 9
    // characters of room and yield 8.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string format_real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The shortest text that reads back as the same double, as "9.1" rather than "9.0999999" and
    // "10.0" rather than "1e+01"; positional unless that grows long (1e300), then with exponent.
    constexpr std::size_t kLongestPositional = 24;
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    // 1e300 written out takes 301 characters, so it is redone as "1e+300".
    if (ec != std::errc() || static_cast<std::size_t>(end - buf) > kLongestPositional) {
        end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    }
    std::string s(buf, end);
    // A whole number such as "10" gets ".0" so that it still looks like a real; an exponent
    // already shows that.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void XmlWriter::write(const Value& value, int level, const std::string& key) {
    const std::string indent(static_cast<std::size_t>(level), '\t');
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += indent + "<string></string>\n";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += indent + (v ? "<true/>\n" : "<false/>\n");
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += indent + "<integer>" + std::to_string(v) + "</integer>\n";
            } else if constexpr (std::is_same_v<T, double>) {
                out += indent + "<real>" + format_real(v) + "</real>\n";
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += indent + "<string>" + text(v, key) + "</string>\n";
            } else if constexpr (std::is_same_v<T, Bytes>) {
                out += indent + "<data>\n";
                // Lines of base64 as wide as the indentation allows (tabs counting eight columns).
                std::size_t width = static_cast<std::size_t>(std::max(16, 76 - 8 * level));
                // Four characters carry three bytes: level 0 gives 76 characters from 57 bytes,
                // level 2 gives 60 from 45, and deep levels stop at 16 from 12. As a multiple of
                // three, the chunk leaves "=" padding to the last line, so the lines join into one
                // valid base64 text.
                std::size_t chunk = width / 4 * 3;
                for (std::size_t pos = 0; pos < v.size(); pos += chunk) {
                    std::size_t n = std::min(chunk, v.size() - pos);
                    out += indent + base64(v.data() + pos, n) + "\n";
                }
                out += indent + "</data>\n";
            } else if constexpr (std::is_same_v<T, Date>) {
                // The date format used here has no fractions, so the time is rounded down to a
                // whole second, before 1970 as well.
                LocalDateTime utc = LocalDateTime::utc_from_unix_seconds(std::floor(v.unix_seconds));
                out += indent + "<date>" + utc.format("%Y-%m-%dT%H:%M:%SZ") + "</date>\n";
            } else if constexpr (std::is_same_v<T, Uid>) {
                // XML has no UID element; keyed archives write it as a one-key dictionary.
                out += indent + "<dict>\n" + indent + "\t<key>CF$UID</key>\n" + indent + "\t<integer>" +
                       std::to_string(v.value) + "</integer>\n" + indent + "</dict>\n";
            } else if constexpr (std::is_same_v<T, Array>) {
                if (v.empty()) {
                    out += indent + "<array/>\n";
                    return;
                }
                out += indent + "<array>\n";
                // Items have no key of their own, so a changed text among them is reported under
                // the key of the array.
                for (const auto& item : v) write(item, level + 1, key);
                out += indent + "</array>\n";
            } else {
                if (v.empty()) {
                    out += indent + "<dict/>\n";
                    return;
                }
                std::vector<const DictEntry*> sorted;
                for (const auto& e : v) sorted.push_back(&e);
                // Sorting pointers leaves the value itself untouched and makes the output
                // independent of the order in which different keys were added. Being stable, it
                // keeps entries with equal keys in their given order.
                std::stable_sort(sorted.begin(), sorted.end(),
                                 [](const DictEntry* a, const DictEntry* b) { return a->key < b->key; });
                out += indent + "<dict>\n";
                for (const DictEntry* e : sorted) {
                    // A key is its own context: if its text had to change, the warning names that
                    // key.
                    out += indent + "\t<key>" + text(e->key, e->key) + "</key>\n";
                    write(e->value, level + 1, e->key);
                }
                out += indent + "</dict>\n";
            }
        },
        value.storage());
}

}  // namespace

// The naive time is taken as UTC, which matches date_at and the XML writer, both of which convert
// back as UTC.
Date Date::from_naive(const LocalDateTime& naive) { return Date{naive.utc_to_unix_seconds()}; }

// The as_ accessors do not convert between types: an integer 1 gives no bool here, and an integer
// gives nothing from as_real. flag_at is the lenient one.
std::optional<bool> Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_int() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}

std::optional<double> Value::as_real() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

std::optional<Date> Value::as_date() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

std::optional<Uid> Value::as_uid() const {
    if (auto* u = std::get_if<Uid>(&v_)) return *u;
    return std::nullopt;
}

// A linear search in which the first of several equal keys wins. The pointer leads into this
// Value, so do not keep it across a call to set, which may move or replace entries.
const Value* Value::find(std::string_view key) const {
    const Dict* dict = as_dict();
    if (!dict) return nullptr;
    for (const auto& entry : *dict) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

void Value::set(std::string key, Value value) {
    Dict* dict = as_dict();
    if (!dict) {
        // A value that is no dictionary is discarded and becomes an empty one, so its earlier
        // content is lost.
        v_ = Dict{};
        dict = as_dict();
    }
    for (auto& entry : *dict) {
        if (entry.key == key) {
            // An existing key keeps its place, and with duplicates this is the same entry that
            // find returns.
            entry.value = std::move(value);
            return;
        }
    }
    dict->push_back(DictEntry{std::move(key), std::move(value)});
}

std::optional<std::string> Value::string_at(std::string_view key) const {
    const Value* v = find(key);
    // A missing key and a value of another type look the same to the caller; an empty string still
    // counts as present.
    if (!v || !v->as_string()) return std::nullopt;
    return *v->as_string();
}

std::optional<LocalDateTime> Value::date_at(std::string_view key) const {
    const Value* v = find(key);
    // A date outside the representable range is treated like a missing one, before the conversion
    // is tried.
    if (!v || !v->as_date() || !is_representable_unix_seconds(v->as_date()->unix_seconds)) return std::nullopt;
    return LocalDateTime::utc_from_unix_seconds(v->as_date()->unix_seconds);
}

bool Value::flag_at(std::string_view key) const {
    const Value* v = find(key);
    if (!v) return false;
    if (auto b = v->as_bool()) return *b;
    // Any integer but zero counts as set; other types and a missing key count as not set.
    if (auto i = v->as_int()) return *i != 0;
    return false;
}

// The held types must match first, so an integer 1 and a real 1.0 are not equal.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

Value parse(std::string_view bytes) {
    // libplist takes 32-bit lengths, so a larger size would be cut short by the cast below.
    if (bytes.size() > UINT32_MAX) throw InvalidValueError("Property list too large");
    plist_t root = nullptr;
    const auto len = static_cast<uint32_t>(bytes.size());
    // The binary signature takes 8 bytes; anything shorter is tried as XML.
    if (len >= 8 && plist_is_binary(bytes.data(), len)) {
        // Has to run before plist_from_bin, which expands the shared and nested objects this check
        // measures.
        switch (BinaryStructureCheck(bytes).verdict()) {
            case BinaryStructureCheck::Verdict::NulKey: throw InvalidValueError("Not a valid property list");
            case BinaryStructureCheck::Verdict::TooLarge: throw InvalidValueError(TOO_LARGE);
            case BinaryStructureCheck::Verdict::Fine: break;
        }
        plist_from_bin(bytes.data(), len, &root);
    } else if (len > 0) {
        if (!xml_within_limits(bytes)) throw InvalidValueError(TOO_LARGE);
        plist_from_xml(bytes.data(), len, &root);
    }
    // Covers empty input, for which neither parser ran, as well as input that libplist rejected.
    if (!root) throw InvalidValueError("Not a valid property list");
    // Takes ownership before the conversion, so the nodes are freed even when from_node throws.
    NodePtr guard(root);
    return from_node(root, 0);
}

Value read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because the file system calls below may change errno.
        const int reason = errno;
        std::error_code ec;
        // Reported as missing only when the lookup itself succeeded; if that failed too, the saved
        // reason decides.
        if (!std::filesystem::exists(path, ec) && !ec) throw FileNotFoundError("File not found: " + os::path_to_utf8(path));
        // A file that is there but cannot be opened is no missing file: say what stops us.
        if (reason == EACCES || reason == EPERM) throw PermissionDeniedError("Permission denied: " + os::path_to_utf8(path));
        throw InputOutputError("Cannot read " + os::path_to_utf8(path) + ": " + std::generic_category().message(reason));
    }
    // Read at most one byte more than allowed: enough to tell, never the whole of a huge file.
    std::string bytes;
    char buffer[64 * 1024];
    while (in && bytes.size() <= max_bytes) {
        // With a limit of 100000 the first read asks for 65536 bytes and the second for 34465,
        // which makes 100001 at most. The loop condition keeps this count at one or more.
        in.read(buffer, static_cast<std::streamsize>(std::min<std::uintmax_t>(sizeof buffer, max_bytes + 1 - bytes.size())));
        // The last read usually falls short and ends the loop, but the bytes it did get still have
        // to be appended.
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (bytes.size() > max_bytes) throw InvalidValueError(os::path_to_utf8(path.filename()) + " is too large to be a property list");
    return parse(bytes);
}

std::string to_xml(const Value& value) {
    XmlWriter writer;
    writer.out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    writer.write(value, 0, "");
    writer.out += "</plist>\n";
    for (const std::string& key : writer.changed_keys) {
        bool ignored = false;
        // The key goes into a log line, not into XML, so its markup characters stay readable while
        // characters that cannot be shown are still replaced.
        get_logger().warning("Characters that XML cannot hold were written as U+FFFD in the value of key \"" +
                             escape_xml(key, ignored, false) + "\"");
    }
    return writer.out;
}

std::string to_binary(const Value& value) {
    NodePtr root(to_node(value));
    char* data = nullptr;
    uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &data, &len);
    // Copied because the buffer belongs to libplist and is released by its own function just
    // below. Without a buffer the result is an empty string.
    std::string out(data ? data : "", data ? len : 0);
    plist_to_bin_free(data);
    return out;
}

}  // namespace lexora::plist
