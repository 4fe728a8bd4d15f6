// The command lines of qtd and qtdcat: a table of options per command, from
// which both the parsing and the help lines come, and the exit statuses.
#pragma once

#include <span>
#include <string>
#include <vector>

// The exit statuses of qtd and qtdcat. When several files fail, qtd returns
// the largest.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_MALFORMED = 1;  // a document is malformed or an input cannot be converted
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_IO = 3;  // a file cannot be read or written, standard output included

// What an option takes after it.
enum class OptionValue {
  NONE,
  TEXT,  // a value that may hold no control character (below 0x20, or 0x7F)
  FILE,  // a file name, taken as it is
  NUMBER,  // a whole number from `least` to `most`, in decimal
};

// One row of a command's table. `id` is what the command switches on: the
// short letter where there is one, any number above 255 otherwise.
struct OptionSpec {
  int id;
  char letter;             // '\0': no short form
  const char* name;        // the long form without "--"; never null
  OptionValue value;
  const char* value_name;  // shown in the help, e.g. "FILE"; null without a value
  const char* help;        // one line or more, "\n" between them
  bool repeatable = false;  // a value option given twice is a usage error otherwise
  // NUMBER: the bounds, and what the number counts ("jobs"), for the error
  // "-j: 'x' is not a number of jobs from 1 to 1024".
  long least = 0;
  long most = 0;
  const char* counts = nullptr;
};

// The value of a NUMBER option the parser took: within its bounds.
long number_value(const std::string& value);

// An option as given, in order.
struct GivenOption {
  const OptionSpec* row;  // its row of the command's table
  std::string value;  // empty without a value
};

struct CommandLine {
  std::vector<GivenOption> options;
  std::vector<std::string> operands;  // in order; "-" is one
  bool help = false;                  // -h or --help was given
};

// How a program parses: the words of its errors and where options stop.
struct ParseWording {
  const char* missing_value;  // "a value": "option '-o' needs a value"
  bool first_operand_ends_options = false;  // POSIXLY_CORRECT set
};

// Parses args[0..] (the words after the program or command name): short
// options alone or combined ("-qv", "-oFILE", "-o FILE"), long ones
// ("--output FILE", "--output=FILE") or any unambiguous prefix of them,
// options anywhere among the operands (or before the first one only), "--"
// ending them. -h and --help are
// taken by every table. Returns false with `error` set (the message without
// the program's name) on a usage error.
bool parse_command_line(std::span<const OptionSpec> table, std::span<char* const> args, const ParseWording& wording,
                        CommandLine* line, std::string* error);

// The help lines of a table, --help last: "  -o, --output FILE     text",
// the text broken at spaces to fit 79 columns and at each "\n".
std::string options_help(std::span<const OptionSpec> table);
