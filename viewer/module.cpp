// The viewer's WebAssembly module: libqtd's calls as a page's script can
// make them. Each call takes and gives plain memory (numbers, pointers into
// the module's memory) and answers with a JSON report that the caller
// releases; texts are given as their bytes, so that the page decodes them
// in the character encoding the reader chooses.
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
  void add_string(const std::string& value) {
    json += '"';
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\') {
        json += '\\';
        json += c;
      } else if (byte < 0x20 || byte >= 0x7F) {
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

// What is wrong with a value the reader gives, as `qtd pack` checks its
// options, or nullptr.
const char* value_fault(const char* value) {
  if (value == nullptr) return nullptr;
  if (std::strlen(value) > QTD_VALUE_MAX) return "longer than 20 bytes";
  for (const char* p = value; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return "holds a control character";
  return nullptr;
}

// The payload's length of a document just built.
uint64_t payload_of(const void* document, size_t size) {
  qtd_document* opened = nullptr;
  if (qtd_document_open(document, size, &opened, nullptr, 0) != QTD_OK) return 0;
  const uint64_t payload = qtd_document_get_info(opened)->payload_size;
  qtd_document_free(opened);
  return payload;
}

// A value the page gives: nullptr for the default.
const char* given(const char* value) { return value != nullptr && value[0] != '\0' ? value : nullptr; }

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

// The document's row of a list, as `qtd list` gives it: the report of
// viewer_read without the text and the parts.
VIEWER_EXPORT(viewer_check) char* viewer_check(const uint8_t* data, size_t size) {
  Report report;
  report.number("document_size", size);
  const std::string fault = open_checked(&report, data, size, 0, nullptr, nullptr);
  if (!fault.empty()) report.text("fault", fault);
  return report.hand_over();
}

// Makes a document of the `size` bytes at `text`, as `qtd pack` makes it of
// a file called `file_name` last changed `file_time` seconds after 1970:
// each value NULL or empty takes its default (DOCNAME from the file name,
// DATE from the file's time, the others the library's own). `storage` is
// 0 for TEXT, 1 for LZW, 2 for auto (TEXT where LZW's payload would not be
// smaller than the text). The report: "fault" with what is wrong, or the
// document ("document_at", "document_size", to be released) and its
// "storage".
VIEWER_EXPORT(viewer_pack)
char* viewer_pack(const uint8_t* text, size_t size, int storage, const char* file_name, double file_time,
                  const char* docname, const char* author, const char* publisher, const char* date) {
  Report report;
  if (storage < 0 || storage > 2) {
    report.text("fault", qtd_status_text(QTD_ERROR_INVALID_ARGUMENT));
    return report.hand_over();
  }
  // The values given are checked as they are, never cut, and every fault
  // is named: "faults" lists them, "fault" is the first.
  const char* names[] = {"DOCNAME", "AUTHOR", "PUBLISHER"};
  const char* chosen[] = {given(docname), given(author), given(publisher)};
  std::vector<std::string> faults;
  for (size_t i = 0; i < 3; ++i) {
    const char* fault = value_fault(chosen[i]);
    if (fault != nullptr) faults.push_back(std::string(names[i]) + ": " + fault);
  }
  if (given(date) != nullptr && !qtd_date_valid(date))
    faults.push_back("DATE: '" + std::string(date) + "' is not a date and time YYYYMMDDhhmm");
  if (!faults.empty()) {
    report.text("fault", faults[0]);
    report.key("faults");
    report.json += '[';
    for (size_t k = 0; k < faults.size(); ++k) {
      if (k != 0) report.json += ',';
      report.add_string(faults[k]);
    }
    report.json += ']';
    return report.hand_over();
  }
  char name[QTD_VALUE_MAX + 1] = "";
  if (chosen[0] == nullptr) qtd_docname_from_path(file_name != nullptr ? file_name : "", name);
  char when[QTD_DATE_SIZE] = "";
  if (given(date) == nullptr && qtd_date_from_time(static_cast<int64_t>(file_time), when) != QTD_OK) {
    report.text("fault", "DATE: the file's time is outside the years 0 to 9999");
    return report.hand_over();
  }
  const char* values[] = {chosen[0] != nullptr ? chosen[0] : name, chosen[1], chosen[2]};
  std::vector<qtd_value> metadata = {{"DOCNAME", values[0]}, {"DATE", given(date) != nullptr ? date : when}};
  if (values[1] != nullptr) metadata.push_back({"AUTHOR", values[1]});
  if (values[2] != nullptr) metadata.push_back({"PUBLISHER", values[2]});
  // Auto, as `qtd pack --storage auto`: TEXT where LZW's payload would not
  // be smaller than the text, or would not fit a document.
  void* built = nullptr;
  size_t built_size = 0;
  int kept = storage == 0 ? QTD_STORAGE_TEXT : QTD_STORAGE_LZW;
  qtd_status status =
      qtd_document_build(text, size, kept, metadata.data(), metadata.size(), nullptr, &built, &built_size);
  if (storage == 2 && (status == QTD_ERROR_TOO_LARGE || (status == QTD_OK && payload_of(built, built_size) >= size))) {
    qtd_free(built);
    built = nullptr;
    kept = QTD_STORAGE_TEXT;
    status = qtd_document_build(text, size, kept, metadata.data(), metadata.size(), nullptr, &built, &built_size);
  }
  if (status != QTD_OK) {
    report.text("fault", status == QTD_ERROR_TOO_LARGE
                             ? "too large for a document: its payload would pass " + std::to_string(QTD_PAYLOAD_MAX) +
                                   " bytes"
                             : std::string(qtd_status_text(status)));
    return report.hand_over();
  }
  report.text("storage", qtd_storage_name(kept));
  report.number("document_at", reinterpret_cast<uintptr_t>(built));
  report.number("document_size", built_size);
  return report.hand_over();
}
