#pragma once
// The exact JSON text form of our files (package manifest, update-check state) and of the tool's
// output: keys in insertion order, 2-space indentation, ": " after keys, ASCII only with lower-case
// \u escapes (surrogate pairs above the Basic Multilingual Plane, DEL escaped too).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace lexora {

using OrderedJson = nlohmann::ordered_json;

// indent < 0: one line with ", " and ": " separators; otherwise pretty-printed. `newline` is the
// line end between lines; no line end follows the last line.
std::string to_json_text(const OrderedJson& value, int indent = 2, const std::string& newline = "\n");
// The same text written to a stream as it is made, so that a long value is never held twice.
void write_json_text(std::ostream& out, const OrderedJson& value, int indent = 2, const std::string& newline = "\n");

// The text of a JSON string literal, quotes included, in the ASCII-only form above.
std::string json_quote(const std::string& utf8);

// The same text as to_json_text, made value by value without a tree, for a tool that prints a
// million of them: containers are opened and closed, an object's members are a key, then a value.
// Values that are not plain (a list of attachments) can still be given as trees.
class JsonWriter {
public:
    // Appends to `out`, which must outlive the writer.
    explicit JsonWriter(std::string& out, int indent = 2, std::string newline = "\n");

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    JsonWriter& value(T n) {
        if constexpr (std::is_signed_v<T>) return number(static_cast<std::int64_t>(n));
        else return number(static_cast<std::uint64_t>(n));
    }
    JsonWriter& value(bool flag);
    JsonWriter& value(std::nullptr_t);
    JsonWriter& value(const OrderedJson& tree);
    template <typename T>
    JsonWriter& value(const std::optional<T>& maybe) {
        return maybe ? value(*maybe) : value(nullptr);
    }
    // A member: the key, then its value.
    template <typename T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

private:
    JsonWriter& number(std::int64_t n);
    JsonWriter& number(std::uint64_t n);
    void before_value();
    void line_break(std::size_t level);
    JsonWriter& end(char closing);

    std::string& out_;
    int indent_;
    std::string newline_;
    std::vector<bool> empty_;  // per open container: nothing in it yet
    bool after_key_ = false;
};

}  // namespace lexora
