// The values of pack and set, and their options, from the library's tables.
#include "cli/qtd/values.h"

#include <cctype>
#include <deque>

#include "cli/qtd/qtd_commands.h"

namespace {

// The rows of one kind, with the texts they point into; made once.
struct ValueRows {
  std::deque<std::string> texts;  // stable addresses for the rows' strings
  std::vector<OptionSpec> rows;
};

// Walks the field table in id order and skips fields that can't be set. DOCNAME becomes the option
// name "docname", which take_chosen_value turns back into DOCNAME by upper-casing it, so a field
// name containing lower-case letters would not survive the round trip.
ValueRows make_rows(ValueOptions kind) {
  ValueRows made;
  for (unsigned id = 0; id < qtd_field_count(); ++id) {
    if (!qtd_field_settable(id)) continue;
    const std::string field = qtd_field_name(id);
    std::string name = field;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string help;
    if (kind == ValueOptions::SET) {
      help = "the new " + field;
    } else {
      // A pack default text takes precedence; the field table's own default is used only where
      // that is null.
      const char* derived = qtd_pack_default_text(id);
      help = field + "; default: " + (derived != nullptr ? derived : qtd_field_default(id));
    }
    // Appending to a deque leaves earlier strings where they are. A vector would move them as it
    // grows, leaving the rows with dangling pointers.
    const char* stored_name = made.texts.emplace_back(name).c_str();
    const char* stored_help = made.texts.emplace_back(help).c_str();
    // Every row has the same id, so the row's name alone tells which field was given.
    made.rows.push_back({OPTION_VALUE, '\0', stored_name, OptionValue::TEXT,
                         field == "DATE" ? QTD_DATE_FORMAT : "NAME", stored_help});
  }
  return made;
}

}  // namespace

// Function-local statics are built on first use, so the option tables other files build during
// static initialization can call this safely. The spans point into them and stay valid afterwards.
std::span<const OptionSpec> value_options(ValueOptions kind) {
  static const ValueRows pack = make_rows(ValueOptions::PACK);
  static const ValueRows set = make_rows(ValueOptions::SET);
  return kind == ValueOptions::PACK ? pack.rows : set.rows;
}

std::string settable_field_names(const char* last_joint) {
  std::vector<std::string> names;
  for (unsigned id = 0; id < qtd_field_count(); ++id)
    if (qtd_field_settable(id)) names.emplace_back(qtd_field_name(id));
  std::string text;
  // The first name is tested before the last, so a single name gets no joint. With " or ", two
  // names give "A or B" and three give "A, B or C".
  for (size_t k = 0; k < names.size(); ++k) text += (k == 0 ? "" : k + 1 == names.size() ? last_joint : ", ") + names[k];
  return text;
}

std::string value_option_names(const char* last_joint) {
  const std::span<const OptionSpec> rows = value_options(ValueOptions::SET);
  std::string text;
  for (size_t k = 0; k < rows.size(); ++k)
    text += (k == 0 ? "" : k + 1 == rows.size() ? last_joint : ", ") + std::string("--") + rows[k].name;
  return text;
}

bool take_chosen_value(const char* command, const GivenOption& given, ChosenValues* values, int* status) {
  std::string name = given.row->name;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string option = "--" + std::string(given.row->name);
  // The library's rule for the field; the option parser has refused
  // control bytes already, in words of its own.
  switch (qtd_value_check(name.c_str(), given.value.c_str())) {
    case QTD_OK: break;
    case QTD_ERROR_VALUE_INVALID:
      *status = usage_error(command, name == "DATE" ? option + ": '" + given.value + "' is not a date and time " +
                                                          QTD_DATE_FORMAT
                                                    : option + ": the value holds a control character");
      return false;
    case QTD_ERROR_VALUE_TOO_LONG:
      *status = usage_error(command, option + ": '" + given.value + "' is longer than " +
                                         std::to_string(QTD_VALUE_MAX) + " bytes");
      return false;
    default:
      *status = usage_error(command, option + ": no field of a document takes it");
      return false;
  }
  // Assignment lets a repeated option replace its earlier value: the last one given wins.
  values->by_field[qtd_field_find(name.c_str())] = given.value;
  return true;
}

std::string storage_choices(const char* last_joint) {
  std::string text;
  const size_t count = qtd_storage_choice_count();
  for (size_t k = 0; k < count; ++k)
    text += (k == 0 ? "" : k + 1 == count ? last_joint : ", ") + std::string(qtd_storage_choice_name(k));
  return text;
}

// The list follows ascending field id, not the order on the command line, with one entry per
// field.
std::vector<qtd_value> value_list(const ChosenValues& values) {
  std::vector<qtd_value> list;
  // Binding by reference matters: c_str() of a copied pair would dangle after each turn. Changing
  // `values` later can invalidate these pointers too.
  for (const auto& [field, text] : values.by_field)
    list.push_back({qtd_field_name(static_cast<unsigned>(field)), text.c_str()});
  return list;
}

