/*
 * Pins the exact text to_json_text() produces, indented and on one line, with keys in insertion
 * order.
 */
#include "lexora/json_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonWriter, PrettyFormWithAsciiEscapes) {
    lexora::OrderedJson doc;
    // U+1F600 lies above U+FFFF, so it is written as two escapes: d83d, then de00.
    doc["zeta"] = "Caf\xC3\xA9 \xF0\x9F\x98\x80";  // é and 😀
    doc["alpha"] = lexora::OrderedJson::array({1, true, nullptr});
    doc["empty"] = lexora::OrderedJson::object();
    // The literal is split because `\x7fb` would be read as one longer hex escape.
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

TEST(JsonWriter, PlatformLineEndsAndOneLineForm) {
    lexora::OrderedJson doc;
    doc["a"] = 1;
    doc["b"] = lexora::OrderedJson::array({"x"});
    EXPECT_EQ(lexora::to_json_text(doc, 2, "\r\n"), "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    \"x\"\r\n  ]\r\n}");
    EXPECT_EQ(lexora::to_json_text(doc, -1), "{\"a\": 1, \"b\": [\"x\"]}");
}

}  // namespace
