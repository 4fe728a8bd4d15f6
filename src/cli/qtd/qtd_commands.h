// The qtd command: its commands and what they share. Internal to src/cli/qtd.
#pragma once

#include <getopt.h>

#include <string>

// The exit statuses, the same for every command. When several files fail,
// the largest status is the one returned.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_MALFORMED = 1;  // a document is malformed or an input cannot be converted
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_IO = 3;         // a file cannot be read or written, standard output included

// Each command takes its arguments with argv[0] the command's name and
// returns the exit status.
int qtd_pack(int argc, char** argv);
int qtd_cat(int argc, char** argv);
int qtd_info(int argc, char** argv);
int qtd_check(int argc, char** argv);
int qtd_list(int argc, char** argv);

// The help text of a command, or nullptr for a name that is none.
const char* command_help(const std::string& command);

// Prints "qtd: MESSAGE" and the hint to the command's help; returns
// EXIT_USAGE.
int usage_error(const char* command, const std::string& message);

// Parses the options of `command` with getopt_long (":" first in
// `short_options`): returns the next option as getopt_long does, -1 after
// the last one, or 0 after printing a usage error (an unknown option, a
// missing value) or the help (--help, OPTION_HELP in `long_options`), when
// *status tells the exit status. Combined short options, "--" and "-" as a
// file work as everywhere.
inline constexpr int OPTION_HELP = 1000;
int next_option(const char* command, int argc, char** argv, const char* short_options, const option* long_options,
                int* status);

// The file names that follow the options; a usage error when there is none.
bool take_files(const char* command, int argc, int* first, int* status);

// Set when a failed write to standard output has already been reported, so
// that the check at the end does not report it twice.
void note_standard_output_reported();
