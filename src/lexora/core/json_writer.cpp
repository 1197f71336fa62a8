#include "lexora/core/json_writer.h"

#include <cstdint>
#include <cstdio>

namespace lexora {

namespace {

void append_escape(std::string& out, std::uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode to U+FFFD one byte at a time.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are no characters; written as
    // escapes they would make JSON text that readers (ours included) refuse.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void write_value(std::string& out, const OrderedJson& v, int indent, int depth, const std::string& nl) {
    auto line_break = [&](int level) {
        if (indent < 0) return;
        out += nl;
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    const std::string item_sep = indent < 0 ? ", " : ",";
    switch (v.type()) {
        case OrderedJson::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                line_break(depth + 1);
                out += json_quote(it.key());
                out += ": ";
                write_value(out, it.value(), indent, depth + 1, nl);
            }
            line_break(depth);
            out += '}';
            return;
        }
        case OrderedJson::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                line_break(depth + 1);
                write_value(out, item, indent, depth + 1, nl);
            }
            line_break(depth);
            out += ']';
            return;
        }
        case OrderedJson::value_t::string:
            out += json_quote(v.get_ref<const std::string&>());
            return;
        default:
            out += v.dump();
    }
}

}  // namespace

std::string json_quote(const std::string& utf8) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t cp = next_code_point(utf8, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
            append_escape(out, cp);
        } else {
            std::uint32_t v = cp - 0x10000;
            append_escape(out, 0xD800 + (v >> 10));
            append_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
    return out;
}

std::string to_json_text(const OrderedJson& value, int indent, const std::string& newline) {
    std::string out;
    write_value(out, value, indent, 0, newline);
    return out;
}

}  // namespace lexora
