// The viewer's WebAssembly module: libqtd's calls as a page's script can
// make them. Each call takes and gives plain memory (numbers, pointers into
// the module's memory) and answers with a JSON report that the caller
// releases; texts are given as their bytes, so that the page decodes them
// in the character encoding the reader chooses.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qtd.h"

#define VIEWER_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

// A JSON object written field by field.
struct Report {
  std::string json = "{";

  void key(const char* name) {
    if (json.size() > 1) json += ',';
    json += '"';
    json += name;
    json += "\":";
  }
  void number(const char* name, uint64_t value) {
    key(name);
    json += std::to_string(value);
  }
  void flag(const char* name, bool value) {
    key(name);
    json += value ? "true" : "false";
  }
  void text(const char* name, const std::string& value) {
    key(name);
    add_string(value);
  }
  // Bytes of unknown encoding, as an array of numbers.
  void bytes(const char* name, const char* value) {
    key(name);
    add_bytes(value);
  }
  // Each byte from 0x7F up as the character of its number, or, for a
  // text the page gave as UTF-8, the bytes from 0x80 up as they are.
  void add_string(const std::string& value, bool utf8 = false) {
    json += '"';
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\') {
        json += '\\';
        json += c;
      } else if (byte < 0x20 || byte == 0x7F || (byte > 0x7F && !utf8)) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        json += escaped;
      } else {
        json += c;
      }
    }
    json += '"';
  }
  void add_bytes(const char* value) {
    json += '[';
    for (const char* p = value; *p != '\0'; ++p) {
      if (p != value) json += ',';
      json += std::to_string(static_cast<unsigned char>(*p));
    }
    json += ']';
  }
  // The report in memory the caller releases with viewer_release.
  char* hand_over() {
    json += '}';
    auto* out = static_cast<char*>(std::malloc(json.size() + 1));
    if (out != nullptr) std::memcpy(out, json.c_str(), json.size() + 1);
    return out;
  }
};

void describe(Report* report, const qtd_document* document) {
  const qtd_document_info* info = qtd_document_get_info(document);
  report->flag("demo", info->demo != 0);
  report->text("storage", info->demo ? "demo" : qtd_storage_name(info->storage));
  char table_name[QTD_VALUE_MAX + 1] = {};
  std::memcpy(table_name, info->table_name, QTD_VALUE_MAX);
  report->bytes("table_name", table_name);
  report->key("fields");
  report->json += '[';
  qtd_field field;
  for (size_t k = 0; qtd_document_get_field(document, k, &field) == QTD_OK; ++k) {
    if (k != 0) report->json += ',';
    report->json += "{\"id\":" + std::to_string(field.id) + ",\"type\":" + std::to_string(field.type) + ",\"name\":";
    report->add_string(field.name);
    report->json += '}';
  }
  report->json += ']';
  report->number("secondary_key", info->secondary_key);
  if (!info->demo) {
    // The metadata in field order, each under its field's name; the
    // length of the text as its digits.
    const int size_field = qtd_field_find("SIZEUNPACK");
    report->key("values");
    report->json += '[';
    bool first = true;
    for (unsigned id = 0; id < qtd_field_count(); ++id) {
      const char* value = qtd_document_value(document, id);
      if (value == nullptr) continue;  // CONTENT: the text
      if (!first) report->json += ',';
      first = false;
      report->json += "{\"name\":";
      report->add_string(qtd_field_name(id));
      if (static_cast<int>(id) == size_field) {
        report->json += ",\"digits\":\"" + std::string(value) + "\"}";
        continue;
      }
      report->json += ",\"bytes\":";
      report->add_bytes(value);
      report->json += '}';
    }
    report->json += ']';
  }
  report->key("chunks");
  report->json += '[';
  for (size_t k = 0; k < info->chunk_count; ++k) {
    qtd_chunk chunk;
    qtd_document_get_chunk(document, k, &chunk);
    if (k != 0) report->json += ',';
    report->json += "{\"id\":" + std::to_string(chunk.id) + ",\"type\":" + std::to_string(chunk.type) +
                    ",\"offset\":" + std::to_string(chunk.offset) + ",\"length\":" + std::to_string(chunk.length) +
                    '}';
  }
  report->json += ']';
  report->number("payload_size", info->payload_size);
  report->number("text_size", info->text_size);
}

// The document's parts in file order and, for a fault, the offset it
// names: "offset N: ..." as the reader words it, or SIZEUNPACK's slot for
// a text of another length.
void describe_parts(Report* report, const uint8_t* data, size_t size, const std::string& fault) {
  qtd_part* parts = nullptr;
  size_t count = 0;
  if (qtd_document_parts(data, size, &parts, &count) != QTD_OK) return;
  uint64_t fault_at = UINT64_MAX;
  unsigned long long offset = 0;
  if (std::sscanf(fault.c_str(), "malformed: offset %llu:", &offset) == 1) fault_at = offset;
  report->key("parts");
  report->json += '[';
  for (size_t k = 0; k < count; ++k) {
    const qtd_part& part = parts[k];
    if (k != 0) report->json += ',';
    report->json += "{\"kind\":" + std::to_string(part.kind) + ",\"index\":" + std::to_string(part.index) +
                    ",\"offset\":" + std::to_string(part.offset) + ",\"length\":" + std::to_string(part.length) +
                    ",\"name\":";
    report->add_string(part.name);
    report->json += '}';
    if (fault.rfind("malformed: SIZEUNPACK:", 0) == 0 && part.kind == QTD_PART_VALUE && part.index == 6)
      fault_at = part.offset + 6;
  }
  report->json += ']';
  if (fault_at != UINT64_MAX) report->number("fault_at", fault_at);
  qtd_free(parts);
}

// Opens the document and checks it through to its end, as `qtd check`
// does, with its text kept when it is at most `text_limit` bytes long
// (`text` NULL: never kept). The fault, in qtd check's words, or "".
std::string open_checked(Report* report, const uint8_t* data, size_t size, size_t text_limit, void** text,
                         size_t* text_size) {
  qtd_document* document = nullptr;
  char message[256];
  const qtd_status opened = qtd_document_open(data, size, &document, message, sizeof message);
  if (opened != QTD_OK)
    return opened == QTD_ERROR_MALFORMED ? std::string("malformed: ") + message : std::string(qtd_status_text(opened));
  describe(report, document);
  std::string fault;
  qtd_status status = QTD_ERROR_LIMIT;
  if (text != nullptr) status = qtd_document_text_alloc(document, nullptr, text_limit, text, text_size);
  if (status != QTD_OK) {
    // The text is not kept (too long, or no memory for it) or is damaged:
    // the document is checked through to its end all the same.
    const qtd_status checked = qtd_document_check(document, nullptr, message, sizeof message);
    if (checked == QTD_OK || checked == QTD_ERROR_NO_MEMORY) {
      if (text != nullptr) report->number("refused", qtd_document_get_info(document)->text_size);
      if (status == QTD_ERROR_NO_MEMORY || checked == QTD_ERROR_NO_MEMORY) report->flag("no_memory", true);
    } else {
      fault = std::string("malformed: ") + message;
    }
  }
  qtd_document_free(document);
  return fault;
}

// The field of the date and time, the one whose rule is more than the
// length and the bytes, and whose default comes from the file's time.
constexpr char DATE_FIELD[] = "DATE";

// The format a field's values take, or nullptr.
const char* format_of(const std::string& field) { return field == DATE_FIELD ? QTD_DATE_FORMAT : nullptr; }

// What auto does, in the names of the modes it chooses between.
std::string auto_note() {
  return std::string(qtd_storage_name(QTD_STORAGE_TEXT)) + " where " + qtd_storage_name(QTD_STORAGE_LZW) +
         " would not be smaller or not fit";
}

// The values the page chose: texts one after the other, each as its
// length in four bytes (least significant first) and its bytes, a field's
// name and its value in turn. False for a list that is not whole pairs.
bool take_values(const uint8_t* list, size_t size, std::vector<std::string>* texts) {
  if (list == nullptr && size != 0) return false;
  size_t at = 0;
  while (at < size) {
    if (size - at < 4) return false;
    const uint32_t length = list[at] | list[at + 1] << 8 | list[at + 2] << 16 | uint32_t{list[at + 3]} << 24;
    at += 4;
    if (size - at < length) return false;
    texts->emplace_back(reinterpret_cast<const char*>(list + at), length);
    at += length;
  }
  return texts->size() % 2 == 0;
}

// A value's fault as the page words it, from the library's status.
std::string value_fault(int status, const std::string& field, const std::string& value) {
  switch (status) {
    case QTD_ERROR_VALUE_TOO_LONG: return field + ": longer than " + std::to_string(QTD_VALUE_MAX) + " bytes";
    case QTD_ERROR_VALUE_INVALID:
      if (format_of(field) != nullptr) return field + ": '" + value + "' is not a date and time " + format_of(field);
      return field + ": holds a control character";
    case QTD_ERROR_NOT_SETTABLE: return field + ": not a value one sets";
    case QTD_ERROR_INVALID_ARGUMENT: return field + ": chosen twice";
    default: return field + ": " + qtd_status_text(status);
  }
}

// A fault of the request as the page words it, and the field of the
// value at fault, if one is ("" else).
struct Worded {
  std::string text;
  std::string field;
};

Worded word_fault(const qtd_pack_fault& fault, const std::vector<std::string>& texts, const char* storage) {
  switch (fault.part) {
    case QTD_PACK_VALUE: {
      const std::string& field = texts[2 * fault.value];
      return {value_fault(fault.status, field, texts[2 * fault.value + 1]), field};
    }
    case QTD_PACK_STORAGE: {
      std::string choices;
      const size_t count = qtd_storage_choice_count();
      for (size_t k = 0; k < count; ++k)
        choices += (k == 0 ? "" : k + 1 == count ? " or " : ", ") + std::string(qtd_storage_choice_name(k));
      return {"storage '" + std::string(storage) + "': not " + choices, ""};
    }
    case QTD_PACK_FILE_TIME:
      return {std::string(DATE_FIELD) + ": the file's time is outside the years 0 to 9999", DATE_FIELD};
    default: return {qtd_status_text(fault.status), ""};
  }
}

}  // namespace

VIEWER_EXPORT(viewer_alloc) void* viewer_alloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

VIEWER_EXPORT(viewer_release) void viewer_release(void* memory) { std::free(memory); }

// The length of the largest document, so that the page need not read a
// larger file to refuse it.
VIEWER_EXPORT(viewer_document_max) double viewer_document_max() { return static_cast<double>(QTD_DOCUMENT_MAX); }

// Opens the `size` bytes at `data` and checks them as `qtd check` does.
// The report: "fault" for a document that is not well formed (the layout's
// findings or the text's) and "fault_at", the offset it names; the
// document's "parts" in file order, as far as the bytes go; the document's
// values when the layout holds, and the text ("text_at", its "text_size"
// bytes, to be released) when it is whole and at most `text_limit` bytes
// long; a longer text is "refused" ("no_memory" too when the memory for it
// was not there), its document still checked.
VIEWER_EXPORT(viewer_read) char* viewer_read(const uint8_t* data, size_t size, uint32_t text_limit) {
  Report report;
  report.number("document_size", size);
  void* text = nullptr;
  size_t text_size = 0;
  const std::string fault = open_checked(&report, data, size, text_limit, &text, &text_size);
  if (!fault.empty()) report.text("fault", fault);
  else if (text != nullptr) report.number("text_at", reinterpret_cast<uintptr_t>(text));
  describe_parts(&report, data, size, fault);
  return report.hand_over();
}

VIEWER_EXPORT(viewer_check) char* viewer_check(const uint8_t* data, size_t size) {
  Report report;
  report.number("document_size", size);
  qtd_document* document = nullptr;
  char message[256];
  qtd_status opened = qtd_document_open(data, size, &document, message, sizeof message);
  // A TEXT payload is its text: its length is checked as qtd list checks it.
  const qtd_document_info* info = opened == QTD_OK ? qtd_document_get_info(document) : nullptr;
  if (info != nullptr && !info->demo && info->storage == QTD_STORAGE_TEXT && info->payload_size != info->text_size)
    opened = qtd_document_check(document, nullptr, message, sizeof message);
  if (opened == QTD_OK)
    describe(&report, document);
  else if (opened == QTD_ERROR_MALFORMED || opened == QTD_ERROR_SIZE_MISMATCH)
    report.text("fault", std::string("malformed: ") + message);
  else
    report.text("fault", qtd_status_text(opened));
  qtd_document_free(document);
  return report.hand_over();
}

// What the page builds the Make form of, from the library's tables: the
// storage choices in the order users are offered them ("name", the
// storage "mode" it names, or the "note" of auto; "default" for
// QTD_PACK_DEFAULT_STORAGE), and the settable fields in table order, each
// with its "name", its "default" (the value stored, or the words for how
// qtd pack forms it) and the "format" its values take, if any;
// "value_max", the longest value in bytes.
VIEWER_EXPORT(viewer_pack_tables) char* viewer_pack_tables() {
  Report report;
  report.key("storage");
  report.json += '[';
  for (size_t k = 0; k < qtd_storage_choice_count(); ++k) {
    const int value = qtd_storage_choice_value(k);
    report.json += std::string(k == 0 ? "" : ",") + "{\"name\":";
    report.add_string(qtd_storage_choice_name(k));
    const char* mode = qtd_storage_name(value);
    report.json += mode != nullptr ? ",\"mode\":" : ",\"note\":";
    report.add_string(mode != nullptr ? mode : auto_note());
    report.json += std::string(",\"default\":") + (value == QTD_PACK_DEFAULT_STORAGE ? "true" : "false") + '}';
  }
  report.json += ']';
  report.key("fields");
  report.json += '[';
  bool first = true;
  for (unsigned id = 0; id < qtd_field_count(); ++id) {
    if (!qtd_field_settable(id)) continue;
    const char* derived = qtd_pack_default_text(id);
    report.json += std::string(first ? "" : ",") + "{\"name\":";
    first = false;
    report.add_string(qtd_field_name(id));
    report.json += ",\"default\":";
    report.add_string(derived != nullptr ? derived : qtd_field_default(id));
    if (format_of(qtd_field_name(id)) != nullptr) {
      report.json += ",\"format\":";
      report.add_string(format_of(qtd_field_name(id)));
    }
    report.json += '}';
  }
  report.json += ']';
  report.number("value_max", QTD_VALUE_MAX);
  return report.hand_over();
}

// Makes the document `qtd pack` makes of the `size` bytes at `text` for a
// file called `file_name` last changed `file_time` seconds after 1970,
// with the storage choice named `storage` (as viewer_pack_tables names
// it) and the `values_size` bytes of values at `values` (see take_values;
// a field left out takes qtd pack's default). The report: "faults", every
// fault of the request at once ("text", and the "field" of a value at
// fault), "fault" the first one's text; or the document ("document_at",
// "document_size", to be released) and its "storage".
VIEWER_EXPORT(viewer_pack)
char* viewer_pack(const uint8_t* text, size_t size, const char* storage, const char* file_name, double file_time,
                  const uint8_t* values, size_t values_size) {
  Report report;
  std::vector<std::string> texts;
  if (storage == nullptr || !take_values(values, values_size, &texts)) {
    report.text("fault", qtd_status_text(QTD_ERROR_INVALID_ARGUMENT));
    return report.hand_over();
  }
  // A C string holds no zero byte: the library is given 0x01 in its place,
  // a control byte as well, so that it refuses the value as it stands.
  std::vector<std::string> checked = texts;
  for (std::string& t : checked) std::replace(t.begin(), t.end(), '\0', '\x01');
  std::vector<qtd_value> chosen;
  for (size_t k = 0; k < checked.size(); k += 2) chosen.push_back({checked[k].c_str(), checked[k + 1].c_str()});
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  request.storage = qtd_storage_choice_find(storage);
  request.values = chosen.data();
  request.value_count = chosen.size();
  request.file_name = file_name;
  // A time far outside what an int64_t holds stays outside the years a
  // DATE holds, so that the library refuses it.
  request.has_file_time = std::isnan(file_time) ? 0 : 1;
  request.file_time = request.has_file_time != 0 ? static_cast<int64_t>(std::clamp(file_time, -9e18, 9e18)) : 0;
  const size_t count = qtd_pack_check(&request, nullptr, 0);
  if (count != 0) {
    std::vector<qtd_pack_fault> faults(count);
    qtd_pack_check(&request, faults.data(), faults.size());
    report.key("faults");
    report.json += '[';
    std::string first;
    for (size_t k = 0; k < count; ++k) {
      const Worded worded = word_fault(faults[k], texts, storage);
      if (k == 0) first = worded.text;
      report.json += std::string(k == 0 ? "" : ",") + "{\"text\":";
      report.add_string(worded.text, true);
      if (!worded.field.empty()) {
        report.json += ",\"field\":";
        report.add_string(worded.field, true);
      }
      report.json += '}';
    }
    report.json += ']';
    report.key("fault");
    report.add_string(first, true);
    return report.hand_over();
  }
  void* built = nullptr;
  size_t built_size = 0;
  qtd_document_info info;
  const qtd_status status = qtd_pack(text, size, &request, &built, &built_size, &info);
  if (status != QTD_OK) {
    report.text("fault", status == QTD_ERROR_TOO_LARGE
                             ? "too large for a document: its payload would pass " + std::to_string(QTD_PAYLOAD_MAX) +
                                   " bytes"
                             : std::string(qtd_status_text(status)));
    return report.hand_over();
  }
  report.text("storage", qtd_storage_name(info.storage));
  report.number("document_at", reinterpret_cast<uintptr_t>(built));
  report.number("document_size", built_size);
  return report.hand_over();
}
