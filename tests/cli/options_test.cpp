// The option parser of qtd and qtdcat, on a table of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// Feeds word lists to parse_command_line against one fixed table and folds the result into a
// single string, so a case is words in and text out. The second test renders the same table as
// help. Both share TABLE, so renaming a row or changing its help text can break abbreviation cases
// and layout cases alike. Options with a short letter use that letter as their id; the others are
// numbered from 256, above any char value, so the two kinds cannot collide.
enum : int { DOCNAME = 256, KEEP_EXTENSION, DATE };

// The cases depend on how these rows differ. FILE values may hold a newline where TEXT values are
// refused for a control character, and jobs, with its trailing true, may be given twice where
// output may not. There is no help row: -h and --help are accepted, and listed in the help,
// without one.
const OptionSpec TABLE[] = {
    {'o', 'o', "output", OptionValue::FILE, "FILE", "write to FILE"},
    {'k', 'k', "keep", OptionValue::NONE, nullptr, "keep"},
    {KEEP_EXTENSION, '\0', "keep-extension", OptionValue::NONE, nullptr, "append"},
    {'v', 'v', "verbose", OptionValue::NONE, nullptr, "more"},
    {DOCNAME, '\0', "docname", OptionValue::TEXT, "NAME", "the name"},
    {DATE, '\0', "date", OptionValue::TEXT, "YYYYMMDDhhmm", "the date,\nin UTC"},
    {'j', 'j', "jobs", OptionValue::TEXT, "N", "jobs", true},
    {'J', 'J', "jobs-help", OptionValue::NONE, nullptr,
     "a help text so long that it does not fit in the 79 columns of a line and is broken at its spaces\n"
     "and a second line"},
};

// What a parse gave, written as "o=FILE k | operand operand" or "error: ...".
std::string parse(std::vector<std::string> words, bool first_operand_ends_options = false) {
  // The pointers go into the strings of words, a by-value copy that is not changed after this
  // loop, so they stay valid until parse returns.
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  CommandLine line;
  std::string error;
  if (!parse_command_line(TABLE, args, {"a value", first_operand_ends_options}, &line, &error))
    return "error: " + error;
  std::string text = line.help ? "help" : "";
  for (const GivenOption& given : line.options) {
    if (!text.empty()) text += ' ';
    text += given.row->name;
    // The equals sign follows the row's kind, not the value's length, so an empty value still
    // shows: "--output=" gives "output=", while a flag gives its bare name.
    if (given.row->value != OptionValue::NONE) text += "=" + given.value;
  }
  // Appended even when no option was given, which is why an empty command line reads " |" with a
  // leading space.
  text += " |";
  for (const std::string& operand : line.operands) text += " " + operand;
  return text;
}

TEST(Options, Parse) {
  const struct {
    std::vector<std::string> words;
    std::string result;
  } cases[] = {
      {{}, " |"},
      {{"a", "-kv", "b"}, "keep verbose | a b"},
      {{"-oFILE", "a"}, "output=FILE | a"},
      {{"-vo", "FILE", "a"}, "verbose output=FILE | a"},
      {{"--output=x=y", "a"}, "output=x=y | a"},
      {{"--output", "-", "a"}, "output=- | a"},
      {{"--output="}, "output= |"},
      {{"--out", "F"}, "output=F |"},
      {{"--doc", "N"}, "docname=N |"},
      {{"--keep"}, "keep |"},
      {{"--keep-e"}, "keep-extension |"},
      {{"-", "--", "-v", "--keep"}, " | - -v --keep"},
      {{"-j", "2", "--jobs=3", "-vv"}, "jobs=2 jobs=3 verbose verbose |"},
      {{"-h", "a"}, "help | a"},
      {{"--he"}, "help |"},
      {{"--jobs", "1"}, "jobs=1 |"},
      {{"--job", "1"}, "error: option '--job' is ambiguous: --jobs, --jobs-help"},
      // A file name is taken as it is.
      {{"-o", "a\nb"}, "output=a\nb |"},
      {{"--docname", "caf\xC3\xA9 ~"}, "docname=caf\xC3\xA9 ~ |"},
      {{"--ke"}, "error: option '--ke' is ambiguous: --keep, --keep-extension"},
      {{"--d=1"}, "error: option '--d' is ambiguous: --docname, --date"},
      {{"-x"}, "error: unknown option '-x'"},
      {{"-vx"}, "error: unknown option '-x'"},
      {{"--frob=1"}, "error: unknown option '--frob=1'"},
      {{"--keep=1"}, "error: option '--keep=1' takes no value"},
      {{"a", "-o"}, "error: option '-o' needs a value"},
      {{"--out"}, "error: option '--output' needs a value"},
      {{"-o", "a", "-ob"}, "error: option '-o' is given twice"},
      {{"-o", "a", "--output", "a"}, "error: option '--output' is given twice"},
      {{"--docname", "a\tb"}, "error: option '--docname': the value holds a control character"},
      {{"--date=2024\n"}, "error: option '--date': the value holds a control character"},
      {{"--docname", "a\x7F"}, "error: option '--docname': the value holds a control character"},
  };
  for (const auto& c : cases) {
    std::string call;
    for (const std::string& word : c.words) call += " " + word;
    EXPECT_EQ(parse(c.words), c.result) << call;
  }
  // POSIXLY_CORRECT: the first operand ends the options.
  EXPECT_EQ(parse({"-k", "a", "-v", "--", "b"}, true), "keep | a -v -- b");
}

TEST(Options, HelpLinesComeFromTheTable) {
  // Descriptions start at column 24. "--date YYYYMMDDhhmm" with its indent takes 25 columns, so
  // its description moves to the next line. In the long text "79" ends at column 74 and "columns"
  // would reach 82, past the limit of 79, so the line breaks between them.
  EXPECT_EQ(options_help(TABLE),
            "  -o, --output FILE     write to FILE\n"
            "  -k, --keep            keep\n"
            "      --keep-extension  append\n"
            "  -v, --verbose         more\n"
            "      --docname NAME    the name\n"
            "      --date YYYYMMDDhhmm\n"
            "                        the date,\n"
            "                        in UTC\n"
            "  -j, --jobs N          jobs\n"
            "  -J, --jobs-help       a help text so long that it does not fit in the 79\n"
            "                        columns of a line and is broken at its spaces\n"
            "                        and a second line\n"
            "  -h, --help            print this help\n");
}

}  // namespace
