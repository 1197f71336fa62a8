/*
 * Writes JSON text either from a finished tree, by recursion in write_value, or piece by piece
 * through JsonWriter, which appends to a string as its caller goes. Both use the same quoting and
 * indentation helpers and the same layout, so a tree handed to JsonWriter midway fits its
 * surroundings. The helpers are templates over a sink, either a string or a buffered stream.
 * Strings and keys come out as pure ASCII, with everything else escaped. A negative indent puts
 * the whole text on one line. JsonWriter does not check the order of calls: each member needs
 * key() before its value, and each begin its matching end.
 */
#include "lexora/core/json_writer.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string_view>

namespace lexora {

namespace {

// Where the text goes: a string, or a stream through a small buffer, so that a value of a quarter
// gigabyte is written without a second copy of it in memory.
class StringSink {
public:
    // The string stays the caller's and must outlive the sink; text is added after what it already
    // holds.
    explicit StringSink(std::string& out) : out_(out) {}
    void put(char ch) { out_.push_back(ch); }
    void put(std::string_view text) { out_.append(text); }

private:
    std::string& out_;
};

// Collects small pieces up to kCapacity before they reach the stream. The stream has the whole
// text only once the sink is flushed or destroyed. Copying is ruled out because two copies would
// each write the same pending bytes.
class StreamSink {
public:
    explicit StreamSink(std::ostream& out) : out_(out) { buffer_.reserve(kCapacity); }
    ~StreamSink() { flush(); }
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;
    void put(char ch) {
        buffer_.push_back(ch);
        if (buffer_.size() >= kCapacity) flush();
    }
    void put(std::string_view text) {
        // What is pending goes out before a piece that would not fit, which keeps the order. A
        // piece of kCapacity or more finds the buffer empty after this test and goes straight to
        // the stream.
        if (buffer_.size() + text.size() > kCapacity) flush();
        if (text.size() >= kCapacity)
            out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        else
            buffer_.append(text);
    }
    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

private:
    static constexpr std::size_t kCapacity = 64 * 1024;
    std::ostream& out_;
    std::string buffer_;
};

template <typename Sink>
void put_escape(Sink& out, std::uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out.put(std::string_view(buf));
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode to U+FFFD one byte at a time.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // char may be signed; without the cast, bytes from 0x80 up would turn negative and break the
    // shifts and comparisons.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    // The leading bits tell the length: 0xC3 starts with 110 and announces two bytes. A
    // continuation byte on its own matches no pattern and gets 0.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the first byte; each later byte adds six. For C3 A9 that is 3,
    // then 3 * 64 + 41 = 233, U+00E9.
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            // Only the first byte is given up, so what follows is decoded afresh: C3 41 yields
            // U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are no characters; written as
    // escapes they would make JSON text that readers (ours included) refuse.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    // C0 AF would decode to "/", which one byte can express, so it is overlong and each of its
    // bytes becomes U+FFFD.
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// Writes a string with its quotes, alternating between plain runs copied whole and single code
// points that need an escape.
template <typename Sink>
void put_quoted(Sink& out, std::string_view utf8) {
    out.put('"');
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Runs of printable ASCII, most of any text, go out whole.
        std::size_t run = i;
        while (run < utf8.size()) {
            const unsigned char ch = static_cast<unsigned char>(utf8[run]);
            // Stops at whatever cannot stand as it is: control characters, DEL, bytes outside
            // ASCII, the quote and the backslash.
            if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') break;
            ++run;
        }
        if (run > i) {
            out.put(utf8.substr(i, run - i));
            i = run;
            continue;
        }
        std::uint32_t cp = next_code_point(utf8, i);
        switch (cp) {
            // `continue` here goes on with the outer loop, past the general escape below.
            case '"': out.put("\\\""); continue;
            case '\\': out.put("\\\\"); continue;
            case '\n': out.put("\\n"); continue;
            case '\r': out.put("\\r"); continue;
            case '\t': out.put("\\t"); continue;
            case '\b': out.put("\\b"); continue;
            case '\f': out.put("\\f"); continue;
            default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out.put(static_cast<char>(cp));
        } else if (cp < 0x10000) {
            // Takes control characters without a short form, DEL and the rest of the 16-bit range,
            // U+FFFD for invalid bytes included.
            put_escape(out, cp);
        } else {
            // Past U+FFFF JSON needs a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits
            // give D83D and lower ten DE00.
            std::uint32_t v = cp - 0x10000;
            put_escape(out, 0xD800 + (v >> 10));
            put_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out.put('"');
}

template <typename Sink>
void put_spaces(Sink& out, std::size_t count) {
    static constexpr std::string_view kSpaces = "                                                                ";
    // Leaves a count no larger than kSpaces, possibly 0, for the last piece.
    for (; count > kSpaces.size(); count -= kSpaces.size()) out.put(kSpaces);
    out.put(kSpaces.substr(0, count));
}

// The decimal text of an integer, in `digits`, without a string of its own.
struct IntegerText {
    template <typename Int>
    explicit IntegerText(Int n) : length(static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits)) {}
    // The view points into this object, so it must be used while the object lives; a temporary
    // lasts until the end of the call it is passed to.
    std::string_view text() const { return {digits, length}; }
    // Room enough for 64-bit integers of either sign, whose longest text has 20 characters.
    char digits[24];
    std::size_t length;
};

// Numbers, booleans and null as nlohmann's dump() writes them; integers without its string.
template <typename Sink>
void put_scalar(Sink& out, const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::number_integer: out.put(IntegerText(v.get<std::int64_t>()).text()); return;
        // Read as unsigned, since values above the signed maximum would otherwise turn negative.
        case OrderedJson::value_t::number_unsigned: out.put(IntegerText(v.get<std::uint64_t>()).text()); return;
        case OrderedJson::value_t::boolean: out.put(v.get<bool>() ? "true" : "false"); return;
        case OrderedJson::value_t::null: out.put("null"); return;
        // Floating-point numbers come here; dump() writes NaN and infinities as null.
        default: out.put(v.dump()); return;
    }
}

// `depth` is the level of the value itself: its members stand one level deeper and its closing
// bracket returns to `depth`. The caller has already placed the opening position. The recursion
// goes as deep as the tree is nested.
template <typename Sink>
void write_value(Sink& out, const OrderedJson& v, int indent, int depth, const std::string& nl) {
    auto line_break = [&](int level) {
        // An indent of 0 still breaks lines, only without spaces; a negative one does not.
        if (indent < 0) return;
        out.put(nl);
        put_spaces(out, static_cast<std::size_t>(indent * level));
    };
    const std::string_view item_sep = indent < 0 ? ", " : ",";
    switch (v.type()) {
        case OrderedJson::value_t::object: {
            // An empty object or array stays closed up, with no line break inside.
            if (v.empty()) {
                out.put("{}");
                return;
            }
            out.put('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.put(item_sep);
                first = false;
                line_break(depth + 1);
                put_quoted(out, it.key());
                out.put(": ");
                write_value(out, it.value(), indent, depth + 1, nl);
            }
            line_break(depth);
            out.put('}');
            return;
        }
        case OrderedJson::value_t::array: {
            if (v.empty()) {
                out.put("[]");
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.put(item_sep);
                first = false;
                line_break(depth + 1);
                write_value(out, item, indent, depth + 1, nl);
            }
            line_break(depth);
            out.put(']');
            return;
        }
        case OrderedJson::value_t::string:
            // Takes the string by reference, so a very large value is not copied just to be
            // quoted.
            put_quoted(out, v.get_ref<const std::string&>());
            return;
        default:
            put_scalar(out, v);
    }
}

}  // namespace

JsonWriter::JsonWriter(std::string& out, int indent, std::string newline)
    : out_(out), indent_(indent), newline_(std::move(newline)) {}

// Same layout as the lambda in write_value; `level` is the number of containers open around the
// new line.
void JsonWriter::line_break(std::size_t level) {
    if (indent_ < 0) return;
    StringSink sink(out_);
    sink.put(newline_);
    put_spaces(sink, static_cast<std::size_t>(indent_) * level);
}

// Where a value goes: after its key, or as the next item of the open array, as write_value
// places them.
void JsonWriter::before_value() {
    // key() has already written the separator, the line break and the colon, so the value follows
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // With no container open this is the top-level value, which needs nothing before it.
    if (empty_.empty()) return;
    // `empty_` has one entry for each open container, true until its first item; only later items
    // get a separator.
    if (!empty_.back()) out_.append(indent_ < 0 ? ", " : ",");
    empty_.back() = false;
    line_break(empty_.size());
}

JsonWriter& JsonWriter::begin_object() {
    // Placed in the surrounding container before the new level is pushed, or the bracket would
    // count as its own first item.
    before_value();
    out_.push_back('{');
    empty_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    empty_.push_back(true);
    return *this;
}

// Needs an open container. The level is popped before the line break, so the bracket lines up with
// the line that opened it; an empty container closes on the spot.
JsonWriter& JsonWriter::end(char closing) {
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (!was_empty) line_break(empty_.size());
    out_.push_back(closing);
    return *this;
}

JsonWriter& JsonWriter::end_object() { return end('}'); }

JsonWriter& JsonWriter::end_array() { return end(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();  // a member is placed as an item is
    StringSink sink(out_);
    put_quoted(sink, name);
    sink.put(": ");
    // Tells the next before_value() to stay silent. At indent -1, key "a", number 1, key "b",
    // number 2 inside an object give {"a": 1, "b": 2}.
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    before_value();
    StringSink sink(out_);
    put_quoted(sink, text);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
    before_value();
    out_.append(IntegerText(n).text());
    return *this;
}

// A separate overload for unsigned numbers keeps values above the signed 64-bit range intact.
JsonWriter& JsonWriter::number(std::uint64_t n) {
    before_value();
    out_.append(IntegerText(n).text());
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    before_value();
    out_.append(flag ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
    before_value();
    out_.append("null");
    return *this;
}

JsonWriter& JsonWriter::value(const OrderedJson& tree) {
    before_value();
    StringSink sink(out_);
    // The number of open containers is the tree's depth: inside one array at indent 2, its members
    // get 4 spaces and its closing bracket 2.
    write_value(sink, tree, indent_, static_cast<int>(empty_.size()), newline_);
    return *this;
}

std::string json_quote(const std::string& utf8) {
    std::string out;
    StringSink sink(out);
    put_quoted(sink, utf8);
    return out;
}

std::string to_json_text(const OrderedJson& value, int indent, const std::string& newline) {
    std::string out;
    StringSink sink(out);
    write_value(sink, value, indent, 0, newline);
    return out;
}

// The sink's destructor writes the last buffered part on return. Nothing here examines the stream,
// so whether the writing succeeded is for the caller to learn from its state.
void write_json_text(std::ostream& out, const OrderedJson& value, int indent, const std::string& newline) {
    StreamSink sink(out);
    write_value(sink, value, indent, 0, newline);
}

}  // namespace lexora
