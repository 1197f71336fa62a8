#include "lexora/formats/plist.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <plist/plist.h>

#include <openssl/evp.h>

#include "lexora/core/errors.h"

namespace lexora::plist {

namespace {

// libplist dates count from 2001-01-01; this is the one place that knows.
constexpr double kPlistEpochOffset = static_cast<double>(APPLE_EPOCH_OFFSET);

struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

// libplist 2.2 aborts the process (a failed assertion) when a dictionary key of a binary property
// list contains U+0000. Payloads come from message databases, so a damaged one must be refused
// here instead: this walks the binary format's object table just far enough to see every key.
class BinaryKeyCheck {
public:
    explicit BinaryKeyCheck(std::string_view data) : data_(data) {}

    // False when some dictionary key holds a NUL character. Anything this walk cannot make sense
    // of is left to libplist, which rejects malformed input on its own.
    bool keys_are_safe() const {
        if (data_.size() < 8 + 32) return true;
        const std::size_t trailer = data_.size() - 32;
        offset_size_ = byte(trailer + 6);
        ref_size_ = byte(trailer + 7);
        std::uint64_t count = 0, table = 0;
        if (!read_uint(trailer + 8, 8, count) || !read_uint(trailer + 24, 8, table)) return true;
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return true;
        if (table >= trailer || count > (trailer - table) / offset_size_) return true;
        objects_ = count;
        table_ = table;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t offset = 0;
            if (!object_offset(i, offset)) continue;
            const unsigned marker = byte(offset);
            if ((marker & 0xF0) != 0xD0) continue;
            std::uint64_t entries = 0;
            std::uint64_t pos = 0;
            if (!length_after_marker(offset, entries, pos)) continue;
            if (entries > data_.size() / ref_size_) continue;
            for (std::uint64_t k = 0; k < entries; ++k) {
                std::uint64_t ref = 0;
                if (!read_uint(pos + k * ref_size_, ref_size_, ref)) break;
                if (key_has_nul(ref)) return false;
            }
        }
        return true;
    }

private:
    unsigned byte(std::uint64_t at) const { return static_cast<unsigned char>(data_[at]); }

    bool read_uint(std::uint64_t at, unsigned size, std::uint64_t& out) const {
        if (size == 0 || size > 8 || at > data_.size() || size > data_.size() - at) return false;
        out = 0;
        for (unsigned k = 0; k < size; ++k) out = (out << 8) | byte(at + k);
        return true;
    }

    bool object_offset(std::uint64_t index, std::uint64_t& offset) const {
        if (index >= objects_) return false;
        if (!read_uint(table_ + index * offset_size_, offset_size_, offset)) return false;
        return offset < data_.size() - 32;
    }

    // The element count of the object at `offset` and where its content starts.
    bool length_after_marker(std::uint64_t offset, std::uint64_t& length, std::uint64_t& content) const {
        length = byte(offset) & 0x0F;
        content = offset + 1;
        if (length != 0x0F) return true;
        if (content >= data_.size()) return false;
        const unsigned int_marker = byte(content);
        if ((int_marker & 0xF0) != 0x10) return false;
        const unsigned size = 1u << (int_marker & 0x0F);
        if (!read_uint(content + 1, size, length)) return false;
        content += 1 + size;
        return true;
    }

    bool key_has_nul(std::uint64_t ref) const {
        std::uint64_t offset = 0;
        if (!object_offset(ref, offset)) return false;
        const unsigned kind = byte(offset) & 0xF0;
        if (kind != 0x50 && kind != 0x60) return false;
        std::uint64_t length = 0, content = 0;
        if (!length_after_marker(offset, length, content)) return false;
        const std::uint64_t unit = kind == 0x60 ? 2 : 1;
        if (length > data_.size() / unit || content > data_.size() || length * unit > data_.size() - content)
            return false;
        for (std::uint64_t k = 0; k < length; ++k) {
            if (unit == 1 ? byte(content + k) == 0 : (byte(content + 2 * k) == 0 && byte(content + 2 * k + 1) == 0))
                return true;
        }
        return false;
    }

    std::string_view data_;
    mutable unsigned offset_size_ = 0;
    mutable unsigned ref_size_ = 0;
    mutable std::uint64_t objects_ = 0;
    mutable std::uint64_t table_ = 0;
};

// A keyed archive written as XML stores each reference as a dictionary with the single key
// "CF$UID"; libplist leaves it a dictionary, so it becomes a reference here.
std::optional<Uid> xml_uid(const Dict& dict) {
    if (dict.size() != 1 || dict.front().key != "CF$UID") return std::nullopt;
    if (auto index = dict.front().value.as_int(); index && *index >= 0) return Uid{static_cast<std::uint64_t>(*index)};
    return std::nullopt;
}

Value from_node(plist_t node, int depth) {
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

plist_t to_node(const Value& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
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

std::string escape_xml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string base64(const std::uint8_t* data, std::size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string format_real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The shortest text that reads back as the same double, as "9.1" rather than "9.0999999".
    char buf[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s(buf);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

void write_xml(std::string& out, const Value& value, int level) {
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
                out += indent + "<string>" + escape_xml(v) + "</string>\n";
            } else if constexpr (std::is_same_v<T, Bytes>) {
                out += indent + "<data>\n";
                // Lines of base64 as wide as the indentation allows (tabs counting eight columns).
                std::size_t width = static_cast<std::size_t>(std::max(16, 76 - 8 * level));
                std::size_t chunk = width / 4 * 3;
                for (std::size_t pos = 0; pos < v.size(); pos += chunk) {
                    std::size_t n = std::min(chunk, v.size() - pos);
                    out += indent + base64(v.data() + pos, n) + "\n";
                }
                out += indent + "</data>\n";
            } else if constexpr (std::is_same_v<T, Date>) {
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
                for (const auto& item : v) write_xml(out, item, level + 1);
                out += indent + "</array>\n";
            } else {
                if (v.empty()) {
                    out += indent + "<dict/>\n";
                    return;
                }
                std::vector<const DictEntry*> sorted;
                for (const auto& e : v) sorted.push_back(&e);
                std::stable_sort(sorted.begin(), sorted.end(),
                                 [](const DictEntry* a, const DictEntry* b) { return a->key < b->key; });
                out += indent + "<dict>\n";
                for (const DictEntry* e : sorted) {
                    out += indent + "\t<key>" + escape_xml(e->key) + "</key>\n";
                    write_xml(out, e->value, level + 1);
                }
                out += indent + "</dict>\n";
            }
        },
        value.storage());
}

}  // namespace

Date Date::from_naive(const LocalDateTime& naive) { return Date{naive.utc_to_unix_seconds()}; }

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
        v_ = Dict{};
        dict = as_dict();
    }
    for (auto& entry : *dict) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    dict->push_back(DictEntry{std::move(key), std::move(value)});
}

std::optional<std::string> Value::string_at(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !v->as_string()) return std::nullopt;
    return *v->as_string();
}

std::optional<LocalDateTime> Value::date_at(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !v->as_date() || !is_representable_unix_seconds(v->as_date()->unix_seconds)) return std::nullopt;
    return LocalDateTime::utc_from_unix_seconds(v->as_date()->unix_seconds);
}

bool Value::flag_at(std::string_view key) const {
    const Value* v = find(key);
    if (!v) return false;
    if (auto b = v->as_bool()) return *b;
    if (auto i = v->as_int()) return *i != 0;
    return false;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

Value parse(std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) throw InvalidValueError("Property list too large");
    plist_t root = nullptr;
    const auto len = static_cast<uint32_t>(bytes.size());
    if (len >= 8 && plist_is_binary(bytes.data(), len)) {
        if (!BinaryKeyCheck(bytes).keys_are_safe()) throw InvalidValueError("Not a valid property list");
        plist_from_bin(bytes.data(), len, &root);
    } else if (len > 0) {
        plist_from_xml(bytes.data(), len, &root);
    }
    if (!root) throw InvalidValueError("Not a valid property list");
    NodePtr guard(root);
    return from_node(root, 0);
}

Value read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileNotFoundError("File not found: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

std::string to_xml(const Value& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    write_xml(out, value, 0);
    out += "</plist>\n";
    return out;
}

std::string to_binary(const Value& value) {
    NodePtr root(to_node(value));
    char* data = nullptr;
    uint32_t len = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &data, &len);
    std::string out(data ? data : "", data ? len : 0);
    plist_to_bin_free(data);
    return out;
}

}  // namespace lexora::plist
