// The JSON that qtd writes: a value built in order, written out with
// two-space indentation; and the JSON it reads back (the records of
// qtd check --against). Internal to src/cli/qtd.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct Json;
using JsonArray = std::vector<Json>;
// Members keep the order they are added in.
using JsonObject = std::vector<std::pair<std::string, Json>>;

struct Json {
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, JsonArray, JsonObject> value;

  Json(std::nullptr_t = nullptr) : value(nullptr) {}
  Json(bool b) : value(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Json(T n) {
    if constexpr (std::is_signed_v<T>)
      value = static_cast<int64_t>(n);
    else
      value = static_cast<uint64_t>(n);
  }
  Json(double d) : value(d) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(JsonArray a) : value(std::move(a)) {}
  Json(JsonObject o) : value(std::move(o)) {}
};

// `text` as a JSON string, quotes included. Bytes are taken as UTF-8:
// '"', '\\' and the control characters below 0x20 are escaped (\b \f \n \r
// \t by letter, the others as \u00xx), and each maximal part of an
// ill-formed sequence becomes one U+FFFD, so that any bytes give valid JSON.
std::string json_string(std::string_view text);

// Whether `text` is well-formed UTF-8, so that json_string keeps it exactly.
bool is_utf8(std::string_view text);

// The whole text of `value`, without a final newline. A number that is not
// finite is written as null.
std::string json_text(const Json& value);
// The same on one line, without spaces: a line of JSON Lines.
std::string json_line(const Json& value);

// The deepest nesting of arrays and objects that json_parse takes: a
// record nests one object, so that anything deeper is no record, and the
// reader's recursion stays small whatever the input.
inline constexpr int JSON_DEPTH_MAX = 32;

// Reads `text`, one JSON value with only white space around it, into
// `value`: integers as int64_t (uint64_t past its range), other numbers as
// double, strings as UTF-8 with their escapes resolved. False, with
// `error` set ("offset N: what is wrong"), for anything that is not JSON:
// raw control characters or ill-formed UTF-8 in a string, an escape that
// is not one (a lone surrogate included), a name given twice in one
// object, a number that does not fit a double, nesting past JSON_DEPTH_MAX.
bool json_parse(std::string_view text, Json* value, std::string* error);

// The member `key` of `object`; null where it has none.
const Json* json_member(const JsonObject& object, std::string_view key);
