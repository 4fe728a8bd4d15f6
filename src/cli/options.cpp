/*
 * Turns a command's arguments into options and operands according to a table of option rows, and
 * lays the same table out as help text. parse_command_line walks the words and hands those that
 * are options to a Parser, whose two option methods find the row, obtain its value and pass both
 * to take, where values are checked and recorded. The first error stops the walk with a message in
 * the caller's string, and the line may by then be partly filled. The help row is added to each
 * lookup and to the help text, so a table need not list it.
 */
#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Taken by every table, so that each command answers -h and --help.
const OptionSpec HELP_OPTION = {'h', 'h', "help", OptionValue::NONE, nullptr, "print this help"};

// Where the help text of an option starts, and the columns of a line.
constexpr size_t HELP_COLUMN = 24;
constexpr size_t HELP_WIDTH = 79;

// Tab and newline count as control bytes too. The cast keeps bytes from 0x80 up, as in UTF-8, from
// comparing as negative and being refused.
bool has_control_byte(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// A NUMBER option's value: decimal digits (a sign allowed) within the row's bounds.
bool within(const OptionSpec& row, const std::string& value) {
  char* end = nullptr;
  // strtol reports overflow only through errno, so an old value must be cleared first. An empty
  // value would otherwise pass as 0, since `end` then stands on the terminator.
  errno = 0;
  const long number = std::strtol(value.c_str(), &end, 10);
  return errno == 0 && !value.empty() && *end == '\0' && number >= row.least && number <= row.most;
}

// Both option methods take the index of the current word and leave it on the last word they used,
// so that the caller's loop steps past a value taken from the next word.
struct Parser {
  std::span<const OptionSpec> table;
  const ParseWording& wording;
  CommandLine* line;
  std::string* error;

  bool fail(const std::string& message) {
    *error = message;
    return false;
  }

  // Records `row` as given under the spelling `shown`.
  bool take(const OptionSpec* row, const std::string& shown, std::string value) {
    // Help is recognized by the address of its row and not listed among the options. Parsing goes
    // on, so a later bad word still fails the command line.
    if (row == &HELP_OPTION) {
      line->help = true;
      return true;
    }
    if (row->value == OptionValue::TEXT && has_control_byte(value))
      return fail("option '" + shown + "': the value holds a control character");
    if (row->value == OptionValue::NUMBER && !within(*row, value)) {
      const std::string spelled = row->letter != '\0' ? std::string("-") + row->letter : "--" + std::string(row->name);
      return fail(spelled + ": '" + value + "' is not a number" + (row->counts != nullptr ? " of " : "") +
                  (row->counts != nullptr ? row->counts : "") + " from " + std::to_string(row->least) + " to " +
                  std::to_string(row->most));
    }
    // Rows are compared, not spellings, so a short and a long form of one option count as two.
    // Options without a value may be repeated, and each use is recorded.
    if (row->value != OptionValue::NONE && !row->repeatable)
      for (const GivenOption& given : line->options)
        if (given.row == row) return fail("option '" + shown + "' is given twice");
    // The row is kept by address, so the table must outlive the parsed line.
    line->options.push_back({row, std::move(value)});
    return true;
  }

  const OptionSpec* by_letter(char letter) const {
    for (const OptionSpec& row : table)
      if (row.letter == letter) return &row;
    return letter == HELP_OPTION.letter ? &HELP_OPTION : nullptr;
  }

  // "-qvoFILE": letters, the last of which may take the rest or the next
  // word as its value.
  bool short_options(std::span<char* const> args, size_t* at) {
    const char* word = args[*at];
    for (size_t k = 1; word[k] != '\0'; ++k) {
      const std::string shown = std::string("-") + word[k];
      const OptionSpec* row = by_letter(word[k]);
      if (row == nullptr) return fail("unknown option '" + shown + "'");
      if (row->value == OptionValue::NONE) {
        if (!take(row, shown, "")) return false;
        continue;
      }
      // With `o` taking a value, "-qvoFILE" gives it "FILE" and "-o=FILE" gives it "=FILE".
      if (word[k + 1] != '\0') return take(row, shown, word + k + 1);
      if (*at + 1 == args.size()) return fail("option '" + shown + "' needs " + wording.missing_value);
      // The next word is the value even if it starts with a dash.
      return take(row, shown, args[++*at]);
    }
    return true;
  }

  // "--name", "--name=VALUE", "--name VALUE", or a prefix of one name.
  bool long_option(std::span<char* const> args, size_t* at) {
    const std::string word = args[*at];
    const size_t equals = word.find('=');
    // For "--name=VALUE" the sign is at 6, so 4 characters from offset 2 give "name".
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const std::string shown = word.substr(0, equals);
    // An exact name wins over the names it is a prefix of.
    std::vector<const OptionSpec*> matches;
    const auto consider = [&](const OptionSpec& row) {
      if (std::strncmp(row.name, name.c_str(), name.size()) != 0) return;
      if (row.name == name) matches.insert(matches.begin(), &row);
      else matches.push_back(&row);
    };
    for (const OptionSpec& row : table) consider(row);
    consider(HELP_OPTION);
    // An exact match was put at the front, so looking at the first entry is enough.
    if (!matches.empty() && matches[0]->name == name) matches.resize(1);
    if (matches.empty()) return fail("unknown option '" + word + "'");
    if (matches.size() > 1) {
      std::string candidates;
      for (const OptionSpec* row : matches)
        candidates += std::string(candidates.empty() ? "" : ", ") + "--" + row->name;
      return fail("option '" + shown + "' is ambiguous: " + candidates);
    }
    const OptionSpec* row = matches[0];
    const std::string full = std::string("--") + row->name;
    if (row->value == OptionValue::NONE) {
      if (equals != std::string::npos) return fail("option '" + word + "' takes no value");
      return take(row, full, "");
    }
    if (equals != std::string::npos) return take(row, full, word.substr(equals + 1));
    if (*at + 1 == args.size()) return fail("option '" + full + "' needs " + wording.missing_value);
    return take(row, full, args[++*at]);
  }
};

}  // namespace

// Meant for a value that passed the NUMBER check: nothing is reported here, and text without
// digits gives 0.
long number_value(const std::string& value) { return std::strtol(value.c_str(), nullptr, 10); }

bool parse_command_line(std::span<const OptionSpec> table, std::span<char* const> args, const ParseWording& wording,
                        CommandLine* line, std::string* error) {
  Parser parser{table, wording, line, error};
  bool options_ended = false;
  for (size_t at = 0; at < args.size(); ++at) {
    const char* word = args[at];
    // A lone "-" is an operand, and so is an empty word.
    if (options_ended || word[0] != '-' || word[1] == '\0') {
      line->operands.emplace_back(word);
      options_ended = options_ended || wording.first_operand_ends_options;
    } else if (std::strcmp(word, "--") == 0) {
      options_ended = true;
    } else if (word[1] == '-') {
      if (!parser.long_option(args, &at)) return false;
    } else if (!parser.short_options(args, &at)) {
      return false;
    }
  }
  return true;
}

std::string options_help(std::span<const OptionSpec> table) {
  std::string text;
  const auto add = [&](const OptionSpec& row) {
    std::string left = "  ";
    left += row.letter != '\0' ? std::string("-") + row.letter + ", " : "    ";
    left += std::string("--") + row.name;
    if (row.value_name != nullptr) left += std::string(" ") + row.value_name;
    text += left;
    // The help starts in its column, or on the next line after a long left part.
    if (left.size() + 2 > HELP_COLUMN) text += "\n" + std::string(HELP_COLUMN, ' ');
    else text += std::string(HELP_COLUMN - left.size(), ' ');
    // Each line of the help broken at its last space that fits.
    const std::string help = row.help;
    const std::string indent = "\n" + std::string(HELP_COLUMN, ' ');
    for (size_t at = 0; at <= help.size();) {
      size_t end = std::min(help.find('\n', at), help.size());
      // 55 columns are left for the help. A space at offset 55 still serves as the break, as it is
      // not printed; a longer word without one stays whole.
      if (end - at > HELP_WIDTH - HELP_COLUMN) {
        const size_t space = help.rfind(' ', at + HELP_WIDTH - HELP_COLUMN);
        if (space != std::string::npos && space > at) end = space;
      }
      text += help.substr(at, end - at);
      at = end + 1;
      if (at <= help.size()) text += indent;
    }
    text += '\n';
  };
  for (const OptionSpec& row : table) add(row);
  add(HELP_OPTION);
  return text;
}
