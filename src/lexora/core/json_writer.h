#pragma once
// The exact JSON text form of our files (package manifest, update-check state) and of the tool's
// output: keys in insertion order, 2-space indentation, ": " after keys, ASCII only with lower-case
// \u escapes (surrogate pairs above the Basic Multilingual Plane, DEL escaped too).

#include <iosfwd>
#include <string>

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

}  // namespace lexora
