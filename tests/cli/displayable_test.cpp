// The escaping of names and values on their way to a terminal, on bytes
// written by hand: what a UTF-8 terminal and one that takes single bytes
// would take as a control is shown as \xHH, everything else as it is.
#include <gtest/gtest.h>

#include <string>

#include "cli/documents.h"

namespace {

TEST(Displayable, ControlsOfEitherKindOfTerminalAreEscaped) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain name", "plain name"},
      {"", ""},
      {"a\nb\tc\x1B[2J\x7F", "a\\x0Ab\\x09c\\x1B[2J\\x7F"},
      // U+0080 and U+009F, the C1 controls, in UTF-8; U+00A0 and é are not.
      {"\xC2\x80-\xC2\x9F-\xC2\xA0-caf\xC3\xA9", "\\xC2\\x80-\\xC2\\x9F-\xC2\xA0-caf\xC3\xA9"},
      // A raw 0x9B (CSI where bytes are taken one by one), 0x80 and 0x9F.
      {"\x9B" "2J", "\\x9B2J"},
      {"x\x80y\x9Fz", "x\\x80y\\x9Fz"},
      // 0xA0 to 0xFF outside a character are printable there: kept.
      {"\xA0\xE9\xFF", "\xA0\xE9\xFF"},
      // Continuation bytes 0x80 to 0x9F inside well-formed characters stay:
      // U+209B (E2 82 9B), U+1F600 (F0 9F 98 80), U+D7FB (ED 9F BB).
      {"\xE2\x82\x9B|\xF0\x9F\x98\x80|\xED\x9F\xBB", "\xE2\x82\x9B|\xF0\x9F\x98\x80|\xED\x9F\xBB"},
      // A lead byte whose character is cut short or ill formed starts none;
      // the 0x9B after it is a byte of its own.
      {"\xE2\x9B", "\xE2\\x9B"},
      {"\xE2\x82" "A", "\xE2\\x82" "A"},
      {"\xE2\x82", "\xE2\\x82"},
      // Overlong forms, surrogates and code points past U+10FFFF are no
      // characters: C0 80 (U+0000), E0 80 80, ED A0 80 (U+D800), F4 90 80 80.
      {"\xC0\x80", "\xC0\\x80"},
      {"\xE0\x80\x80", "\xE0\\x80\\x80"},
      {"\xED\xA0\x80", "\xED\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},
      // A lone C2 before a control byte: the control is escaped all the same.
      {"\xC2\x1B", "\xC2\\x1B"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayable(c.text), c.shown) << testing::PrintToString(std::string(c.text));
}

}  // namespace
