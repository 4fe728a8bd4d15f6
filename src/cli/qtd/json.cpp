/*
 * Turns Json values into text and text back into Json values. Writing recurses over the variant
 * and appends to one string, with a single depth argument that sets the indentation and, when
 * negative, selects the one-line form. Reading runs a Reader once over a borrowed view: its
 * methods share one byte cursor, each leaves it just past what it consumed, and the first failure
 * unwinds through false returns to become a message with that cursor's offset. Both directions
 * check UTF-8 sequence by sequence, but the writer replaces ill-formed bytes while the reader
 * refuses them.
 */
#include "cli/qtd/json.h"

#include "cli/documents.h"

#include <charconv>
#include <cmath>

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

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
  // The shortest form of a double that reads back exactly needs at most 24 characters, so the
  // conversion cannot run out of room and only the end pointer is used.
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, d).ptr;
  // A whole double such as 2.0 comes out as "2", which the reader would store as int64_t; the
  // suffix makes it "2.0". A form like "1e+30" already reads back as a double and is left alone.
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

// A negative depth must stay as it is: counting -1 up to 0 would switch line breaks on inside a
// nested value.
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
  // An empty container stays "[]" or "{}" on one line. Otherwise the closing bracket goes back to
  // the container's own depth, one step left of its items.
  if (!items.empty()) append_indent(out, depth);
  *out += close;
}

// The last branch takes whatever is left to be an object, so a new alternative in the variant
// needs its own branch before it, or std::get throws. Nesting is not limited here, though
// json_parse refuses text deeper than JSON_DEPTH_MAX.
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
}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // The loop advances only by the sequence length, so it ends only because that length is at
    // least 1, for ill-formed input too.
    const Utf8Sequence sequence = utf8_sequence(text, i);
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
    const Utf8Sequence sequence = utf8_sequence(text, i);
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

// Line breaks within strings are escaped, so the result holds no raw newline and can stand as one
// record.
std::string json_line(const Json& value) {
  std::string out;
  append_value(&out, value, -1);
  return out;
}

namespace {

// A recursive descent over the text, one value at a time.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The check for trailing text runs only after a value was read, so it cannot overwrite an
  // earlier error. For "1 x" the cursor stops at the x, giving "offset 2: text after the value".
  // On failure *value may already hold part of the input.
  bool read(Json* value, std::string* error) {
    space();
    bool read = value_at(value, 0);
    if (read) space();
    if (read && !ended()) read = fail("text after the value");
    if (!read) {
      *error = "offset " + std::to_string(at_) + ": " + error_;
      return false;
    }
    return true;
  }

 private:
  // Keeps only the pointer, so it must be given string literals. The cursor's position at the time
  // of the call becomes the reported offset, which is why some callers move it back first.
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool ended() const { return at_ >= text_.size(); }
  // Needs a check of ended() first, as it does not test the bound itself.
  char peek() const { return text_[at_]; }
  void space() {
    while (!ended() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  // Does not look at what follows the word: "truex" passes here and fails at the x in whichever
  // caller reads on.
  bool word(std::string_view name) {
    if (text_.substr(at_, name.size()) != name) return fail("not a JSON value");
    at_ += name.size();
    return true;
  }

  // Depth is the number of arrays and objects open around the value, 0 at the top; only an opening
  // bracket adds one.
  bool value_at(Json* value, int depth) {
    if (ended()) return fail("the text ends before a value");
    switch (peek()) {
      case '{': return object_at(value, depth + 1);
      case '[': return array_at(value, depth + 1);
      case '"': {
        std::string s;
        if (!string_at(&s)) return false;
        *value = std::move(s);
        return true;
      }
      case 't': *value = true; return word("true");
      case 'f': *value = false; return word("false");
      case 'n': *value = nullptr; return word("null");
      default: return number_at(value);
    }
  }

  // The items of an array or the members of an object, `item` reading
  // each; at the opening bracket.
  template <class Item>
  bool items_at(char close, int depth, Item item) {
    // Tested before the bracket is consumed and before any recursion, so this bounds the stack: 32
    // nested brackets pass and the 33rd fails.
    if (depth > JSON_DEPTH_MAX) return fail("nested too deeply");
    ++at_;
    space();
    if (!ended() && peek() == close) {
      ++at_;
      return true;
    }
    // After a comma another item is required, so "[1,]" fails when the item reader meets the
    // bracket.
    for (;;) {
      if (!item()) return false;
      space();
      if (ended()) return fail("the text ends inside an array or object");
      const char c = text_[at_++];
      if (c == close) return true;
      if (c != ',') return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
      space();
    }
  }

  bool array_at(Json* value, int depth) {
    JsonArray array;
    const bool read = items_at(']', depth, [&] {
      // The element is read in place. The reference stays valid because nested arrays and objects
      // fill their own local containers, never this one.
      array.emplace_back();
      return value_at(&array.back(), depth);
    });
    *value = std::move(array);
    return read;
  }

  bool object_at(Json* value, int depth) {
    JsonObject object;
    const bool read = items_at('}', depth, [&] {
      std::string name;
      if (ended() || peek() != '"') return fail("expected a name in quotes");
      if (!string_at(&name)) return false;
      if (json_member(object, name) != nullptr) return fail("a name given twice in one object");
      space();
      if (ended() || peek() != ':') return fail("expected ':'");
      ++at_;
      space();
      object.emplace_back(std::move(name), Json());
      return value_at(&object.back().second, depth);
    });
    *value = std::move(object);
    return read;
  }

  // Four hexadecimal digits after "\u".
  bool code_unit(uint32_t* unit) {
    // The cursor never passes the end of the text, so the subtraction cannot wrap.
    if (text_.size() - at_ < 4) return fail("a \\u escape cut short");
    *unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return fail("a \\u escape with a character that is no hexadecimal digit");
      *unit = *unit << 4 | static_cast<uint32_t>(digit);
    }
    return true;
  }

  // The character of a \u escape, a surrogate pair taken whole; after "\u".
  bool escaped_character(std::string* out) {
    uint32_t code = 0;
    if (!code_unit(&code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("a \\u escape of a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low = 0;
      if (text_.substr(at_, 2) != "\\u") return fail("a high surrogate without its low one");
      at_ += 2;
      if (!code_unit(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("a high surrogate without its low one");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    const auto put = [out](uint32_t bits) { *out += static_cast<char>(bits); };
    // Encodes the code point as UTF-8 in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600
    // becomes F0 9F 98 80. Surrogates were dealt with above, so the three-byte branch cannot
    // produce ill-formed output.
    if (code < 0x80) {
      put(code);
    } else if (code < 0x800) {
      put(0xC0 | code >> 6);
      put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(0xE0 | code >> 12);
      put(0x80 | (code >> 6 & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      put(0xF0 | code >> 18);
      put(0x80 | (code >> 12 & 0x3F));
      put(0x80 | (code >> 6 & 0x3F));
      put(0x80 | (code & 0x3F));
    }
    return true;
  }

  // At the opening quote.
  bool string_at(std::string* out) {
    ++at_;
    for (;;) {
      // The plain run up to the next quote, backslash or control byte,
      // taken whole once it proves to be UTF-8.
      const size_t start = at_;
      while (!ended() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++at_;
      // The run stops only at ASCII bytes, which never occur inside a multi-byte sequence, so a
      // well-formed character is not split between runs.
      const std::string_view run = text_.substr(start, at_ - start);
      if (!is_utf8(run)) {
        at_ = start;
        return fail("a string that is not UTF-8");
      }
      out->append(run);
      if (ended()) return fail("the text ends inside a string");
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        // Moves back so that the offset names the control character itself.
        --at_;
        return fail("a control character in a string");
      }
      if (ended()) return fail("the text ends inside a string");
      const char e = text_[at_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
          if (!escaped_character(out)) return false;
          break;
        default: --at_; return fail("a backslash that starts no escape");
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number_at(Json* value) {
    const size_t start = at_;
    const auto digits = [this] {
      const size_t first = at_;
      while (!ended() && peek() >= '0' && peek() <= '9') ++at_;
      return at_ > first;
    };
    if (!ended() && peek() == '-') ++at_;
    // A leading zero stands alone: "012" reads as 0 and leaves "12" for the caller to reject.
    if (!ended() && peek() == '0') ++at_;
    else if (!digits()) return fail("not a JSON value");
    bool integer = true;
    if (!ended() && peek() == '.') {
      ++at_;
      integer = false;
      if (!digits()) return fail("a number with no digits after its point");
    }
    if (!ended() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      integer = false;
      if (!ended() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return fail("a number with no digits in its exponent");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // Tries the narrowest fit first: 9223372036854775808 overflows int64_t and becomes uint64_t,
    // while 18446744073709551616 and integers below the int64_t range fall through to double.
    if (integer) {
      int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) {
        *value = i;
        return true;
      }
      uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        *value = u;
        return true;
      }
    }
    double d = 0;
    // The scan above has already enforced JSON's grammar, which matters because from_chars alone
    // would also accept forms such as "inf" or "1.".
    const auto [end, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || end != last || !std::isfinite(d)) return fail("a number out of range");
    *value = d;
    return true;
  }

  // A view, not a copy: the caller's text must outlive the Reader.
  std::string_view text_;
  size_t at_ = 0;
  const char* error_ = "";
};

}  // namespace

bool json_parse(std::string_view text, Json* value, std::string* error) {
  return Reader(text).read(value, error);
}

// Returns the first match, as an object built in code may repeat a name. The pointer leads into
// the object and is invalid once members are added or removed.
const Json* json_member(const JsonObject& object, std::string_view key) {
  for (const auto& member : object)
    if (member.first == key) return &member.second;
  return nullptr;
}
