/*
 * Pins the exact text of the JSON writer, byte for byte, for documents whose layout can be checked
 * by eye. The whole-document call to_json_text is first held against literal strings, then serves
 * as the yardstick for the other two routes: streaming through write_json_text and building value
 * by value through JsonWriter. A change to the layout therefore shows in the literal tests, while
 * a route that drifts from the others shows in the comparisons.
 */
#include "lexora/core/json_writer.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

// Keys are expected in insertion order, so "zeta" stays ahead of "alpha", and the text ends at the
// closing brace without a line end.
TEST(JsonWriter, PrettyFormWithAsciiEscapes) {
    lexora::OrderedJson doc;
    // The emoji is U+1F600, past the 16-bit range, so it needs a surrogate pair: 0x1F600 - 0x10000
    // = 0xF600, whose upper ten bits give d83d and lower ten de00.
    doc["zeta"] = "Caf\xC3\xA9 \xF0\x9F\x98\x80";  // é and 😀
    doc["alpha"] = lexora::OrderedJson::array({1, true, nullptr});
    doc["empty"] = lexora::OrderedJson::object();
    // The literal is split because a hex escape takes in every hex digit after it: "\x7fb" would
    // be read as one number.
    doc["del"] = std::string("a\x7f" "b\n");
    EXPECT_EQ(lexora::to_json_text(doc),
              "{\n"
              "  \"zeta\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
              "  \"alpha\": [\n"
              "    1,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"del\": \"a\\u007fb\\n\"\n"
              "}");
}

// The expected count is one replacement per rejected byte, not per broken sequence: the two bytes
// of the cut-short character give two.
TEST(JsonWriter, BytesThatAreNoCharactersBecomeReplacementCharacters) {
    // Texts from a messages database are not always valid UTF-8; what we write must still parse.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF" "b", "\"a\\ufffdb\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},        // a UTF-16 surrogate
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                    // an overlong "/"
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xE6\x97", "\"\\ufffd\\ufffd\""},                    // cut short
        {"\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\""},            // U+10FFFF itself
    };
    for (const auto& [bytes, expected] : cases) {
        const std::string quoted = lexora::json_quote(bytes);
        EXPECT_EQ(quoted, expected);
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
    }
}

TEST(JsonWriter, PlatformLineEndsAndOneLineForm) {
    lexora::OrderedJson doc;
    doc["a"] = 1;
    doc["b"] = lexora::OrderedJson::array({"x"});
    EXPECT_EQ(lexora::to_json_text(doc, 2, "\r\n"), "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    \"x\"\r\n  ]\r\n}");
    // A negative indent drops the line breaks but keeps a space after each colon and comma, unlike
    // the library's own compact dump.
    EXPECT_EQ(lexora::to_json_text(doc, -1), "{\"a\": 1, \"b\": [\"x\"]}");
}

TEST(JsonWriter, StreamedTextIsTheSameText) {
    // Long values go out in pieces around the stream's buffer; escapes and multi-byte characters
    // must come out whole wherever a piece ends.
    std::string long_text;
    while (long_text.size() < 200'000) long_text += "plain text \"quoted\"\n Caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF ";
    lexora::OrderedJson doc;
    doc["short"] = "a";
    doc["long"] = long_text;
    // Here the long value is a single unescaped run nested in an array, with a null after it to
    // show that the layout carries on correctly.
    doc["list"] = lexora::OrderedJson::array({1, std::string(70'000, 'x'), nullptr});
    for (const int indent : {-1, 2}) {
        std::ostringstream streamed;
        lexora::write_json_text(streamed, doc, indent);
        EXPECT_EQ(streamed.str(), lexora::to_json_text(doc, indent)) << indent;
        EXPECT_TRUE(nlohmann::json::accept(streamed.str()));
    }
}

}  // namespace

namespace {

// Writes `tree` through the writer value by value, as a command does; a value at `as_tree_depth`
// or deeper goes in as a tree, as a command hands over a list of attachments.
void write_piecewise(lexora::JsonWriter& json, const lexora::OrderedJson& tree, int depth, int as_tree_depth) {
    // Tested before the type, so scalars at that depth also go through the tree overload.
    if (depth >= as_tree_depth) {
        json.value(tree);
    } else if (tree.is_object()) {
        json.begin_object();
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            json.key(it.key());
            write_piecewise(json, it.value(), depth + 1, as_tree_depth);
        }
        json.end_object();
    } else if (tree.is_array()) {
        json.begin_array();
        for (const auto& item : tree) write_piecewise(json, item, depth + 1, as_tree_depth);
        json.end_array();
    } else if (tree.is_string()) {
        json.value(tree.get_ref<const std::string&>());
    } else if (tree.is_boolean()) {
        json.value(tree.get<bool>());
    } else if (tree.is_number_unsigned()) {
        // Must precede the signed test, which also holds for unsigned numbers:
        // 18446744073709551615 read as int64_t would come out as -1.
        json.value(tree.get<std::uint64_t>());
    } else if (tree.is_number_integer()) {
        json.value(tree.get<std::int64_t>());
    } else {
        json.value(nullptr);
    }
}

TEST(JsonWriter, ValueByValueIsTheTreesText) {
    lexora::OrderedJson doc = lexora::OrderedJson::array();
    lexora::OrderedJson record;
    // Written as a subtraction because 9223372036854775808 alone does not fit a long long.
    record["chat_id"] = -9223372036854775807LL - 1;
    record["size"] = std::uint64_t{18446744073709551615ULL};
    record["title"] = "Ann \"A\" Caf\xC3\xA9 \xF0\x9F\x98\x80\n";
    record["flags"] = lexora::OrderedJson::array({true, false, nullptr, 0});
    record["none"] = lexora::OrderedJson::array();
    record["nothing"] = lexora::OrderedJson::object();
    record["nested"]["list"] = lexora::OrderedJson::array({lexora::OrderedJson::object({{"a", 1}}), "x"});
    doc.push_back(record);
    doc.push_back(lexora::OrderedJson::object());
    doc.push_back(record);
    for (const auto& [indent, newline] : std::vector<std::pair<int, std::string>>{{2, "\n"}, {-1, "\n"}, {4, "\r\n"}}) {
        // The root array is depth 0 and its records depth 1, so 1 hands over whole records, 3 the
        // list inside "nested", and 99 lies below everything, leaving no trees.
        for (int as_tree_depth : {1, 2, 3, 99}) {
            SCOPED_TRACE("indent " + std::to_string(indent) + ", trees from depth " + std::to_string(as_tree_depth));
            std::string text;
            lexora::JsonWriter json(text, indent, newline);
            write_piecewise(json, doc, 0, as_tree_depth);
            // Compared while the writer is still alive, so the text must be complete after the
            // last end call, without help from a destructor.
            EXPECT_EQ(text, lexora::to_json_text(doc, indent, newline));
        }
    }
    std::string empty_array;
    lexora::JsonWriter(empty_array).begin_array().end_array();
    EXPECT_EQ(empty_array, "[]");
}

}  // namespace
