// qtd's JSON writer (strings from any bytes, the layout of values) and its
// reader (records back, hostile text refused).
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

// The value of `text` as json_parse reads it, written again on one line; or
// "error" where it is refused.
std::string reread(std::string_view text) {
  Json value;
  std::string error;
  return json_parse(text, &value, &error) ? json_line(value) : "error";
}

TEST(JsonReader, ReadsWhatTheWriterWrites) {
  const struct {
    std::string text, line;
  } cases[] = {
      {" { \"a\" : [ 1 , -2 , 18446744073709551615 ] ,\n\t\"b\":{\"c\":true,\"d\":false,\"e\":null},\"z\":\"x\" } ",
       R"({"a":[1,-2,18446744073709551615],"b":{"c":true,"d":false,"e":null},"z":"x"})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"0", "0"},
      {"-0", "0"},
      {"0.696", "0.696"},
      {"1E3", "1000.0"},
      {"2.5e-1", "0.25"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "18446744073709551616.0"},  // past uint64_t: a double
      // Escapes: by letter, \/ and \u, a surrogate pair as one character.
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00\u0000")", "\"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u0000\""},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.text), c.line) << c.text;
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  const std::string deep_array = std::string(JSON_DEPTH_MAX + 1, '[') + std::string(JSON_DEPTH_MAX + 1, ']');
  const char* cases[] = {
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1}x", "{\"a\":1}{}", "1 2",
      "tru", "nul", "True", "01", "+1", "1.", ".5", "1e", "1e+", "-", "1e400", "NaN",
      // Strings: cut short, raw control characters, bad escapes.
      "\"abc", "\"a\nb\"", "\"a\tb\"", "\"\\x41\"", "\"\\\"", "\"\\u12\"",
      "\"\\u12g4\"", "\"\\U0041\"",
      // Surrogates alone or out of order.
      "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"", "\"\\ude00\\ud83d\"",
      // Ill-formed UTF-8: a stray continuation, a cut sequence, overlong,
      // a surrogate, past U+10FFFF, a byte no sequence starts with.
      "\"\x80\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"",
      // A name twice.
      "{\"a\":1,\"a\":2}",
  };
  for (const std::string text : cases) EXPECT_EQ(reread(text), "error") << text;
  // One string with a NUL byte in it (the list above stops at the NUL).
  EXPECT_EQ(reread(std::string("\"a\0b\"", 5)), "error");
  EXPECT_EQ(reread(deep_array), "error");
}

TEST(JsonReader, NestingIsBoundedAndLongStringsAreRead) {
  const auto nested = [](int depth) {
    std::string text;
    for (int k = 0; k < depth; ++k) text += "{\"a\":[";
    text += "1";
    for (int k = 0; k < depth; ++k) text += "]}";
    return text;
  };
  // Each level of `nested` is two: an object and an array.
  EXPECT_NE(reread(nested(JSON_DEPTH_MAX / 2)), "error");
  EXPECT_EQ(reread(nested(JSON_DEPTH_MAX / 2 + 1)), "error");
  // Far deeper than any stack could recurse: refused at the bound.
  EXPECT_EQ(reread(std::string(1000000, '[')), "error");
  EXPECT_EQ(reread(std::string(1000000, '{')), "error");

  std::string long_text(1 << 20, 'x');
  long_text[12345] = '\xC3';
  long_text[12346] = '\xA9';
  EXPECT_EQ(reread("\"" + long_text + "\""), "\"" + long_text + "\"");
  long_text[200000] = '\xC3';  // cut: ill-formed from here on
  EXPECT_EQ(reread("\"" + long_text + "\""), "error");
}

TEST(JsonReader, ErrorsNameTheirOffset) {
  Json value;
  std::string error;
  EXPECT_FALSE(json_parse("{\"a\":\"b\\q\"}", &value, &error));
  EXPECT_EQ(error, "offset 8: a backslash that starts no escape");
  EXPECT_FALSE(json_parse("[1, 2", &value, &error));
  EXPECT_EQ(error, "offset 5: the text ends inside an array or object");
}

TEST(JsonReader, MembersAreFoundByName) {
  Json value;
  std::string error;
  ASSERT_TRUE(json_parse(R"({"output":"a.qtd","error":{"message":"m"}})", &value, &error)) << error;
  const auto& object = std::get<JsonObject>(value.value);
  ASSERT_NE(json_member(object, "output"), nullptr);
  EXPECT_EQ(std::get<std::string>(json_member(object, "output")->value), "a.qtd");
  EXPECT_EQ(json_member(object, "outpu"), nullptr);
  EXPECT_EQ(json_member(object, "message"), nullptr);  // only the top level
}

}  // namespace
