// The values pack and set give documents, and their options, made from the
// library's field table and storage choices: a field that becomes settable
// there gets its options here, its help and its messages. Internal to
// src/cli/qtd.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "cli/options.h"
#include "qtd.h"

// The values a caller chooses for a document, by field id of the
// library's field table. The options of id OPTION_VALUE each set the field
// they are named for (--docname sets DOCNAME).
struct ChosenValues {
  std::map<int, std::string> by_field;
};
enum : int { OPTION_VALUE = 800 };

// Whose value options: pack's tell the default of each field, set's name
// the new value.
enum class ValueOptions { PACK, SET };
// A row per settable field, in the table's order: --NAME (the field's name
// in lower case) with the value YYYYMMDDhhmm for DATE and NAME otherwise.
std::span<const OptionSpec> value_options(ValueOptions kind);

// The settable fields' names, "DOCNAME, AUTHOR" and `last_joint` before
// the last.
std::string settable_field_names(const char* last_joint);

// The rule of every value, as the help of pack and set ends.
inline constexpr char VALUE_RULE_NOTE[] = "Each value must fit in 20 bytes and hold no control character.\n";
static_assert(QTD_VALUE_MAX == 20, "VALUE_RULE_NOTE names the value slot's size");

// The value options' names, "--docname, --author" and `last_joint` before
// the last, as messages list them.
std::string value_option_names(const char* last_joint);

// Takes the value of such an option into `values` under the library's rule
// for its field (qtd_value_check). False after the usage error, with
// *status set.
bool take_chosen_value(const char* command, const GivenOption& given, ChosenValues* values, int* status);
// Those values as the library takes them; the texts stay in `values`.
std::vector<qtd_value> value_list(const ChosenValues& values);

// The storage choices of the library, "lzw, text" and `last_joint` before
// the last ("auto"), as help texts and messages list them.
std::string storage_choices(const char* last_joint);
