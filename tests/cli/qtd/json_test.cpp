// qtd's JSON writer: strings from any bytes, and the layout of values.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/qtd/json.h"

namespace {

TEST(Json, StringsEscapeQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string bytes, json;
  } cases[] = {
      {"", "\"\""},
      {"plain / text", "\"plain / text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f ~", "\"\x7f ~\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.bytes), c.json) << c.json;
}

TEST(Json, WellFormedUtf8IsKeptAndEachIllFormedPartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, text;  // text: what lies between the quotes
  } cases[] = {
      // The smallest and largest of each length, kept as they are.
      {"\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF"},
      {"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
      // A byte that starts nothing: one each.
      {"caf\xE9", "caf" + R},
      {"caf\xE9.", "caf" + R + "."},
      {"\x80\xBF", R + R},
      {"\xC0\xAF", R + R},  // overlong
      {"\xF5\x80", R + R},  // past U+10FFFF
      // A sequence cut short: one for the bytes so far; the byte that
      // does not fit is read again.
      {"\xE2\x82", R},
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98\xC2\xA9", R + "\xC2\xA9"},
      // Second bytes outside the lead's range: overlong, surrogate, too large.
      {"\xE0\x80\x80", R + R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF0\x80\x80\x80", R + R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.bytes), "\"" + c.text + "\"");
}

TEST(Json, ValuesAreLaidOutTwoSpacesALevel) {
  EXPECT_EQ(json_text(nullptr), "null");
  EXPECT_EQ(json_text(JsonArray{}), "[]");
  EXPECT_EQ(json_text(JsonObject{}), "{}");
  EXPECT_EQ(json_text(JsonObject{{"a", JsonArray{1, -2, uint64_t{18446744073709551615u}}},
                                 {"b", JsonObject{{"c", true}, {"d", false}, {"e", JsonArray{}}}},
                                 {"z", "x"}}),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": true,\n"
            "    \"d\": false,\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"z\": \"x\"\n"
            "}");
}

TEST(Json, OneLineForJsonLines) {
  EXPECT_EQ(json_line(JsonObject{{"a", JsonArray{1, JsonArray{}, "x y"}},
                                 {"b", JsonObject{{"c", nullptr}, {"e", JsonObject{}}}},
                                 {"line", "one\ntwo"}}),
            "{\"a\":[1,[],\"x y\"],\"b\":{\"c\":null,\"e\":{}},\"line\":\"one\\ntwo\"}");
}

TEST(Json, Utf8IsTold) {
  for (const char* good : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x01\x7F"})
    EXPECT_TRUE(is_utf8(good)) << good;
  for (const char* bad : {"caf\xE9", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(Json, NumbersWithAFractionStayOne) {
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {1.3, "1.3"}, {1.0, "1.0"}, {0.0, "0.0"}, {0.696, "0.696"}, {1234.5, "1234.5"}, {-2.25, "-2.25"},
      {1e300, "1e+300"}, {INFINITY, "null"}, {NAN, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.json) << c.json;
}

}  // namespace
