#pragma once
// Property lists (XML and binary) as plain C++ values. libplist does the parsing; its nodes never
// leave this file pair, so the rest of the library works with ordinary values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lexora/core/datetime.h"
#include "lexora/core/bytes.h"

namespace lexora::plist {

// A keyed-archive reference: the index of an object in the archive's "$objects" array.
struct Uid {
    std::uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

// An absolute point in time, in (fractional) Unix seconds.
struct Date {
    double unix_seconds = 0;
    bool operator==(const Date&) const = default;
    // A date whose written form shows the fields of `naive` unchanged (what the package manifest
    // wants: local time followed by "Z").
    static Date from_naive(const LocalDateTime& naive);
};

struct DictEntry;
class Value;
using Array = std::vector<Value>;
using Dict = std::vector<DictEntry>;  // in the order the file lists the keys

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Date, Uid, Array, Dict>;

    Value() = default;
    // Defined after DictEntry: the variant needs its alternatives complete.
    Value(bool b);
    Value(int i);
    Value(std::int64_t i);
    Value(double d);
    Value(const char* s);
    Value(std::string s);
    Value(Bytes b);
    Value(Date d);
    Value(Uid u);
    Value(Array a);
    Value(Dict d);

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_data() const { return std::holds_alternative<Bytes>(v_); }
    bool is_date() const { return std::holds_alternative<Date>(v_); }
    bool is_uid() const { return std::holds_alternative<Uid>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    bool is_dict() const { return std::holds_alternative<Dict>(v_); }

    // Typed access; absent (or nullptr) when the value is of another type.
    std::optional<bool> as_bool() const;
    std::optional<std::int64_t> as_int() const;
    std::optional<double> as_real() const;
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const Bytes* as_data() const { return std::get_if<Bytes>(&v_); }
    std::optional<Date> as_date() const;
    std::optional<Uid> as_uid() const;
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const Dict* as_dict() const { return std::get_if<Dict>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    Dict* as_dict() { return std::get_if<Dict>(&v_); }

    // Dictionary look-up: nullptr when this is no dictionary or the key is missing.
    const Value* find(std::string_view key) const;
    // Sets or replaces a key of a dictionary (appends new keys).
    void set(std::string key, Value value);

    // Shortcuts for the common "text value of a key, if it is a text".
    std::optional<std::string> string_at(std::string_view key) const;
    // The date of a key as the UTC wall-clock time it names; absent when missing or no date.
    std::optional<LocalDateTime> date_at(std::string_view key) const;
    // A flag: a boolean, or an integer other than 0; false when missing or of another type.
    bool flag_at(std::string_view key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& other) const;

private:
    Storage v_;
};

struct DictEntry {
    std::string key;
    Value value;
    bool operator==(const DictEntry&) const = default;
};

inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Bytes b) : v_(std::move(b)) {}
inline Value::Value(Date d) : v_(d) {}
inline Value::Value(Uid u) : v_(u) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Dict d) : v_(std::move(d)) {}

// What a property list may grow to once parsed: every value (dictionary keys included) counted
// as often as it is referenced, and the levels of nesting below the top value.
inline constexpr std::uint64_t MAX_PROPERTY_LIST_VALUES = 100'000;
inline constexpr int MAX_PROPERTY_LIST_DEPTH = 64;
// The largest property list file read from a backup or package ("Manifest.plist", "Info.plist").
// Real ones stay far below; an "Info.plist" carries the metadata and icons of every installed
// application, so it may reach some megabytes.
inline constexpr std::uintmax_t MAX_PROPERTY_LIST_FILE_BYTES = 32ull * 1024 * 1024;

// Parses an XML or binary property list (told apart by the bytes). Throws InvalidValueError when
// the bytes are no property list, or one that would expand beyond the limits above.
Value parse(std::string_view bytes);
inline Value parse(const Bytes& bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Reads and parses a file. Throws FileNotFoundError when it is missing, PermissionDeniedError
// when it is there but may not be read, InputOutputError when it cannot be read otherwise,
// InvalidValueError when it is no property list or larger than `max_bytes` (refused before it is
// read whole).
Value read_file(const std::filesystem::path& path, std::uintmax_t max_bytes = MAX_PROPERTY_LIST_FILE_BYTES);

// The XML form: declaration, DOCTYPE, one tab per level, keys in ascending order, empty data as
// an opening and a closing tag on two lines, booleans as empty elements, dates as
// YYYY-MM-DDTHH:MM:SSZ, a line feed after every line.
std::string to_xml(const Value& value);
// The binary form (for fixtures that want a binary plist).
std::string to_binary(const Value& value);

}  // namespace lexora::plist
