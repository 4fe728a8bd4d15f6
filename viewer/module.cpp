// The viewer's WebAssembly module: libqtd's calls as a page's script can
// make them. Each call takes and gives plain memory (numbers, pointers into
// the module's memory) and answers with a JSON report that the caller
// releases; texts are given as their bytes, so that the page decodes them
// in the character encoding the reader chooses.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The text, copied into one buffer of the size the document gives.
struct TextBuffer {
  uint8_t* data;
  uint64_t capacity;
  uint64_t size;
};

int take_text(void* context, const void* data, size_t size) {
  auto* text = static_cast<TextBuffer*>(context);
  if (text->data == nullptr) return 1;  // only checked, not kept
  if (size > text->capacity - text->size) return 0;
  std::memcpy(text->data + text->size, data, size);
  text->size += size;
  return 1;
}

// The fault of a document whose layout is sound but whose text is not, in
// the words of `qtd check`.
std::string text_fault(const qtd_document* document, qtd_status status, uint64_t text_size) {
  const qtd_document_info* info = qtd_document_get_info(document);
  char text[200];
  if (status == QTD_ERROR_SIZE_MISMATCH) {
    std::snprintf(text, sizeof text, "SIZEUNPACK: %llu, but the text holds %s%llu bytes",
                  static_cast<unsigned long long>(info->text_size), text_size == info->text_size ? "more than " : "",
                  static_cast<unsigned long long>(text_size));
  } else {
    qtd_chunk chunk;
    qtd_document_get_chunk(document, 0, &chunk);
    std::snprintf(text, sizeof text, "offset %llu: CONTENT: %s", static_cast<unsigned long long>(chunk.offset),
                  qtd_status_text(status));
  }
  return text;
}

// What `qtd pack` takes when no DOCNAME is given: the file name without
// its last extension, cut to a value's length where a UTF-8 character ends.
std::string docname_of(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  std::string name = dot != std::string::npos && dot > 0 ? file_name.substr(0, dot) : file_name;
  if (name.size() <= QTD_VALUE_MAX) return name;
  size_t cut = QTD_VALUE_MAX;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// A DATE from seconds since 1970, in UTC, as `qtd pack` takes a file's time.
std::string date_of(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min);
  return text;
}

// Twelve digits that name a real minute: YYYYMMDDhhmm.
bool valid_date(const std::string& text) {
  if (text.size() != 12) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  const auto number = [&](size_t at, size_t width) { return std::atoi(text.substr(at, width).c_str()); };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2), hour = number(8, 2),
            minute = number(10, 2);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && hour <= 23 && minute <= 59;
}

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
  report->text("storage", info->demo ? "demo" : info->storage == QTD_STORAGE_LZW ? "LZW" : "TEXT");
  char table_name[QTD_VALUE_MAX + 1] = {};
  std::memcpy(table_name, info->table_name, QTD_VALUE_MAX);
  report->bytes("table_name", table_name);
  report->key("fields");
  report->json += '[';
  for (const qtd_field& field : info->fields) {
    if (&field != info->fields) report->json += ',';
    report->json += "{\"id\":" + std::to_string(field.id) + ",\"type\":" + std::to_string(field.type) + ",\"name\":";
    report->add_string(field.name);
    report->json += '}';
  }
  report->json += ']';
  report->number("secondary_key", info->secondary_key);
  if (!info->demo) {
    // The metadata in field order, each under its field's name.
    const char* values[] = {info->version, info->mode, info->docname, info->author, info->publisher, info->date};
    report->key("values");
    report->json += '[';
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
      report->json += "{\"name\":";
      report->add_string(info->fields[i].name);
      report->json += ",\"bytes\":";
      report->add_bytes(values[i]);
      report->json += "},";
    }
    report->json += "{\"name\":";
    report->add_string(info->fields[6].name);
    report->json += ",\"digits\":\"" + std::to_string(info->text_size) + "\"}]";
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

}  // namespace

VIEWER_EXPORT(viewer_alloc) void* viewer_alloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

VIEWER_EXPORT(viewer_release) void viewer_release(void* memory) { std::free(memory); }

// Opens the `size` bytes at `data` and checks them as `qtd check` does.
// The report: "fault" for a document that is not well formed (the layout's
// findings or the text's), the document's values when the layout holds,
// and the text ("text_at", its "text_size" bytes, to be released) when it
// is whole and at most `text_limit` bytes long; a longer text is
// "refused", its document still checked.
VIEWER_EXPORT(viewer_read) char* viewer_read(const uint8_t* data, size_t size, uint32_t text_limit) {
  Report report;
  report.number("document_size", size);
  qtd_document* document = nullptr;
  char message[256];
  const qtd_status opened = qtd_document_open(data, size, &document, message, sizeof message);
  if (opened != QTD_OK) {
    report.text("fault", opened == QTD_ERROR_MALFORMED ? std::string("malformed: ") + message
                                                       : std::string(qtd_status_text(opened)));
    return report.hand_over();
  }
  describe(&report, document);
  const uint64_t expected = qtd_document_get_info(document)->text_size;
  TextBuffer text = {nullptr, expected, 0};
  if (expected > text_limit) {
    report.number("refused", expected);
  } else {
    text.data = static_cast<uint8_t*>(std::malloc(expected != 0 ? expected : 1));
    if (text.data == nullptr) report.number("refused", expected);
  }
  uint64_t text_size = 0;
  const qtd_status status = qtd_document_text(document, take_text, &text, &text_size);
  if (status == QTD_OK && text.data != nullptr) {
    report.number("text_at", reinterpret_cast<uintptr_t>(text.data));
  } else {
    std::free(text.data);
    if (status != QTD_OK) report.text("fault", "malformed: " + text_fault(document, status, text_size));
  }
  qtd_document_free(document);
  return report.hand_over();
}

// Makes a document of the `size` bytes at `text`, as `qtd pack` makes it of
// a file called `file_name` last changed `file_time` seconds after 1970:
// each value NULL or empty takes its default (DOCNAME from the file name,
// DATE from the file's time, the others the library's own). `storage` is
// 0 for TEXT, 1 for LZW, 2 for whichever gives the smaller document. The
// report: "fault" with what is wrong, or the document ("document_at",
// "document_size", to be released) and its "storage".
VIEWER_EXPORT(viewer_pack)
char* viewer_pack(const uint8_t* text, size_t size, int storage, const char* file_name, double file_time,
                  const char* docname, const char* author, const char* publisher, const char* date) {
  Report report;
  if (storage < 0 || storage > 2) {
    report.text("fault", qtd_status_text(QTD_ERROR_INVALID_ARGUMENT));
    return report.hand_over();
  }
  const std::string name = given(docname) != nullptr ? docname : docname_of(file_name != nullptr ? file_name : "");
  const std::string when = given(date) != nullptr ? date : date_of(static_cast<int64_t>(file_time));
  const char* names[] = {"DOCNAME", "AUTHOR", "PUBLISHER"};
  const char* values[] = {name.c_str(), given(author), given(publisher)};
  for (size_t i = 0; i < 3; ++i) {
    const char* fault = value_fault(i == 0 && given(docname) == nullptr ? nullptr : values[i]);
    if (fault != nullptr) {
      report.text("fault", std::string(names[i]) + ": " + fault);
      return report.hand_over();
    }
  }
  if (!valid_date(when)) {
    report.text("fault", "DATE: '" + when + "' is not a date and time YYYYMMDDhhmm");
    return report.hand_over();
  }
  const qtd_metadata metadata = {values[0], values[1], values[2], when.c_str()};
  // Auto, as `qtd pack --storage auto`: TEXT where LZW's payload would not
  // be smaller than the text.
  void* built = nullptr;
  size_t built_size = 0;
  qtd_storage kept = storage == 0 ? QTD_STORAGE_TEXT : QTD_STORAGE_LZW;
  qtd_status status = qtd_document_build(text, size, kept, &metadata, &built, &built_size);
  if (status == QTD_OK && storage == 2 && payload_of(built, built_size) >= size) {
    qtd_free(built);
    built = nullptr;
    kept = QTD_STORAGE_TEXT;
    status = qtd_document_build(text, size, kept, &metadata, &built, &built_size);
  }
  if (status != QTD_OK) {
    report.text("fault", status == QTD_ERROR_TOO_LARGE
                             ? "too large for a document: its payload would pass " + std::to_string(QTD_PAYLOAD_MAX) +
                                   " bytes"
                             : std::string(qtd_status_text(status)));
    return report.hand_over();
  }
  report.text("storage", kept == QTD_STORAGE_LZW ? "LZW" : "TEXT");
  report.number("document_at", reinterpret_cast<uintptr_t>(built));
  report.number("document_size", built_size);
  return report.hand_over();
}
