#include "cli/qtd/json.h"

#include <charconv>
#include <cmath>

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence that starts with `lead`
// (0 for a byte that starts none) and the range its second byte must lie
// in; the later bytes are continuation bytes, 0x80 to 0xBF.
struct Lead {
  int length;
  unsigned char low, high;
};

Lead lead_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

void append_ascii(std::string* out, unsigned char c) {
  static const char HEX[] = "0123456789abcdef";
  switch (c) {
    case '"': *out += "\\\""; return;
    case '\\': *out += "\\\\"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: break;
  }
  if (c < 0x20) {
    *out += "\\u00";
    *out += HEX[c >> 4];
    *out += HEX[c & 0xF];
  } else {
    *out += static_cast<char>(c);
  }
}

void append_number(std::string* out, double d) {
  if (!std::isfinite(d)) {
    *out += "null";
    return;
  }
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, d).ptr;
  const std::string_view text(digits, static_cast<size_t>(end - digits));
  *out += text;
  // A number with a fraction stays one when read back.
  if (text.find_first_of(".e") == std::string_view::npos) *out += ".0";
}

// A depth below 0 lays everything out on one line.
void append_indent(std::string* out, int depth) {
  if (depth < 0) return;
  *out += '\n';
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

int deeper(int depth) { return depth < 0 ? depth : depth + 1; }

void append_value(std::string* out, const Json& json, int depth);

// The members or elements of an array or object, one per line.
template <typename Items, typename Each>
void append_items(std::string* out, const Items& items, char open, char close, int depth, Each each) {
  *out += open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) *out += ',';
    append_indent(out, deeper(depth));
    each(items[i]);
  }
  if (!items.empty()) append_indent(out, depth);
  *out += close;
}

void append_value(std::string* out, const Json& json, int depth) {
  const auto& v = json.value;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    *out += "null";
  } else if (const bool* b = std::get_if<bool>(&v)) {
    *out += *b ? "true" : "false";
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    *out += std::to_string(*i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
    *out += std::to_string(*u);
  } else if (const double* d = std::get_if<double>(&v)) {
    append_number(out, *d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    *out += json_string(*s);
  } else if (const JsonArray* a = std::get_if<JsonArray>(&v)) {
    append_items(out, *a, '[', ']', depth, [&](const Json& item) { append_value(out, item, deeper(depth)); });
  } else {
    append_items(out, std::get<JsonObject>(v), '{', '}', depth, [&](const auto& member) {
      *out += json_string(member.first);
      *out += depth < 0 ? ":" : ": ";
      append_value(out, member.second, deeper(depth));
    });
  }
}

// The sequence at text[i]: its length and whether it is well formed; an
// ill-formed one is its maximal part, at least one byte.
struct Sequence {
  size_t length;
  bool good;
};

Sequence sequence_at(std::string_view text, size_t i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const Lead lead = lead_of(byte(i));
  // The bytes that continue the sequence as far as it is well formed.
  int good = lead.length == 0 ? 0 : 1;
  while (good > 0 && good < lead.length && i + static_cast<size_t>(good) < text.size()) {
    const unsigned char c = byte(i + static_cast<size_t>(good));
    const bool fits = good == 1 ? c >= lead.low && c <= lead.high : c >= 0x80 && c <= 0xBF;
    if (!fits) break;
    ++good;
  }
  if (good > 0 && good == lead.length) return {static_cast<size_t>(good), true};
  return {static_cast<size_t>(good == 0 ? 1 : good), false};
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const Sequence sequence = sequence_at(text, i);
    if (sequence.good && sequence.length == 1)
      append_ascii(&out, static_cast<unsigned char>(text[i]));
    else if (sequence.good)
      out.append(text.substr(i, sequence.length));
    else
      out += REPLACEMENT;
    i += sequence.length;
  }
  out += '"';
  return out;
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Sequence sequence = sequence_at(text, i);
    if (!sequence.good) return false;
    i += sequence.length;
  }
  return true;
}

std::string json_text(const Json& value) {
  std::string out;
  append_value(&out, value, 0);
  return out;
}

std::string json_line(const Json& value) {
  std::string out;
  append_value(&out, value, -1);
  return out;
}
