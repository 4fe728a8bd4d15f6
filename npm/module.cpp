// The npm package's WebAssembly module: libqtd's calls as index.js makes
// them. Numbers and pointers into this module's memory go in; each call
// answers with a JSON report that the caller releases with npm_release.
// Bytes of unknown encoding (values, names) travel in JSON strings one
// character per byte (\u0000 to \u00ff), which the script turns back into
// bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qtd.h"

#define NPM_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

// A JSON object written member by member.
class Report {
 public:
  Report& key(const char* name) {
    if (json_.size() > 1) json_ += ',';
    bytes(name);
    json_ += ':';
    return *this;
  }
  Report& number(uint64_t value) {
    json_ += std::to_string(value);
    return *this;
  }
  Report& flag(bool value) {
    json_ += value ? "true" : "false";
    return *this;
  }
  // A zero-terminated text, or null.
  Report& bytes(const char* value) {
    if (value == nullptr) {
      json_ += "null";
      return *this;
    }
    json_ += '"';
    for (const char* p = value; *p != '\0'; ++p) {
      const auto byte = static_cast<unsigned char>(*p);
      if (byte == '"' || byte == '\\') {
        json_ += '\\';
        json_ += *p;
      } else if (byte < 0x20 || byte >= 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        json_ += escaped;
      } else {
        json_ += *p;
      }
    }
    json_ += '"';
    return *this;
  }
  // Text that is already JSON: an array or object built by the caller.
  Report& raw(const std::string& json) {
    json_ += json;
    return *this;
  }
  // The report in memory the caller releases with npm_release.
  char* hand_over() {
    json_ += '}';
    auto* out = static_cast<char*>(std::malloc(json_.size() + 1));
    if (out != nullptr) std::memcpy(out, json_.c_str(), json_.size() + 1);
    return out;
  }

 private:
  std::string json_ = "{";
};

// A JSON array of the objects `count` calls of `member` write.
template <typename Member>
std::string array_of(size_t count, Member member) {
  std::string json = "[";
  for (size_t k = 0; k < count; ++k) {
    Report item;
    member(k, &item);
    char* text = item.hand_over();
    if (k != 0) json += ',';
    json += text;
    std::free(text);
  }
  return json + ']';
}

// The report of a document the layout holds: its header, fields, values
// (by field name, SIZEUNPACK as its digits) and chunks.
void describe(Report* report, const qtd_document* document) {
  const qtd_document_info* info = qtd_document_get_info(document);
  char table_name[QTD_VALUE_MAX + 1] = {};
  std::memcpy(table_name, info->table_name, QTD_VALUE_MAX);
  report->key("demo").flag(info->demo != 0);
  report->key("storage").bytes(info->demo ? nullptr : qtd_storage_name(info->storage));
  report->key("table_name").bytes(table_name);
  report->key("secondary_key").number(info->secondary_key);
  report->key("text_size").number(info->text_size);
  report->key("payload_size").number(info->payload_size);
  report->key("fields").raw(array_of(info->field_count, [&](size_t k, Report* item) {
    qtd_field field;
    qtd_document_get_field(document, k, &field);
    item->key("id").number(field.id).key("name").bytes(field.name).key("type").number(field.type);
  }));
  std::vector<unsigned> held;
  for (unsigned id = 0; id < qtd_field_count(); ++id)
    if (qtd_document_value(document, id) != nullptr) held.push_back(id);
  report->key("values").raw(array_of(held.size(), [&](size_t k, Report* item) {
    item->key("name").bytes(qtd_field_name(held[k])).key("value").bytes(qtd_document_value(document, held[k]));
  }));
  report->key("chunks").raw(array_of(info->chunk_count, [&](size_t k, Report* item) {
    qtd_chunk chunk;
    qtd_document_get_chunk(document, k, &chunk);
    item->key("id").number(chunk.id).key("type").number(chunk.type);
    item->key("offset").number(chunk.offset).key("length").number(chunk.length);
  }));
}

// The document at `data` opened, or nullptr with its status and `fault`
// in qtd check's words.
qtd_document* open_document(const uint8_t* data, size_t size, qtd_status* status, std::string* fault) {
  qtd_document* document = nullptr;
  char message[256];
  *status = qtd_document_open(data, size, &document, message, sizeof message);
  if (*status == QTD_ERROR_MALFORMED) *fault = std::string("malformed: ") + message;
  else if (*status != QTD_OK) *fault = qtd_status_text(*status);
  return document;
}

// The fault that qtd check finds in the text of an open document, or ""
// (QTD_OK).
std::string text_fault(const qtd_document* document, qtd_status* status) {
  char message[256];
  *status = qtd_document_check(document, nullptr, message, sizeof message);
  if (*status == QTD_OK) return "";
  if (*status == QTD_ERROR_NO_MEMORY) return qtd_status_text(*status);
  return std::string("malformed: ") + message;
}

char* fault_report(qtd_status status, const std::string& fault) {
  Report report;
  report.key("status").number(status).key("fault").bytes(fault.c_str());
  return report.hand_over();
}

}  // namespace

NPM_EXPORT(npm_alloc) void* npm_alloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

NPM_EXPORT(npm_release) void npm_release(void* memory) { std::free(memory); }

// The library's tables: its version, the status texts, the storage modes
// and choices, the fields with their defaults, and the sizes that bound
// values and documents.
NPM_EXPORT(npm_tables) char* npm_tables() {
  Report report;
  report.key("version").bytes(qtd_version_string());
  report.key("value_max").number(QTD_VALUE_MAX);
  report.key("document_max").number(QTD_DOCUMENT_MAX);
  // The choice a request takes unless told, by its name.
  const char* default_choice = nullptr;
  for (size_t k = 0; k < qtd_storage_choice_count(); ++k)
    if (qtd_storage_choice_value(k) == QTD_PACK_DEFAULT_STORAGE) default_choice = qtd_storage_choice_name(k);
  report.key("default_storage").bytes(default_choice);
  report.key("statuses").raw(array_of(QTD_ERROR_VALUE_INVALID + 1, [](size_t k, Report* item) {
    item->key("text").bytes(qtd_status_text(static_cast<int>(k)));
  }));
  report.key("storage_modes").raw(array_of(qtd_storage_count(), [](size_t k, Report* item) {
    item->key("name").bytes(qtd_storage_name(static_cast<int>(k)));
  }));
  report.key("storage_choices").raw(array_of(qtd_storage_choice_count(), [](size_t k, Report* item) {
    const int value = qtd_storage_choice_value(k);
    item->key("name").bytes(qtd_storage_choice_name(k)).key("mode").bytes(qtd_storage_name(value));
  }));
  report.key("fields").raw(array_of(qtd_field_count(), [](size_t k, Report* item) {
    const auto id = static_cast<unsigned>(k);
    item->key("id").number(id).key("name").bytes(qtd_field_name(id));
    item->key("default").bytes(qtd_field_default(id)).key("settable").flag(qtd_field_settable(id) != 0);
    item->key("pack_default").bytes(qtd_pack_default_text(id));
  }));
  return report.hand_over();
}

// The document qtd pack makes of the `size` bytes at `text`, through the
// library's request: `storage` a choice's name (any other is a fault of
// the request), `values` the `value_count` pairs of zero-ended
// field name and text laid end to end, `file_name` and `epoch` NULL for
// none, `file_time` the file's time in seconds when `has_file_time`. The
// report: "faults", every fault of the request ({status, part, value});
// or "status" and "fault" where the build failed; or the document
// ("document_at", "document_size", to be released) and its "storage".
NPM_EXPORT(npm_pack)
char* npm_pack(const uint8_t* text, size_t size, const char* storage, const char* values, size_t value_count,
               const char* file_name, int has_file_time, double file_time, const char* epoch) {
  std::vector<qtd_value> chosen;
  for (const char* p = values; chosen.size() < value_count;) {
    const char* field = p;
    p += std::strlen(p) + 1;
    chosen.push_back({field, p});
    p += std::strlen(p) + 1;
  }
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  request.storage = qtd_storage_choice_find(storage);
  request.values = chosen.data();
  request.value_count = chosen.size();
  request.file_name = file_name;
  request.has_file_time = has_file_time;
  // A time past what int64_t holds is past every DATE: the request's
  // check then names it.
  const double bound = 9.2e18;
  request.file_time = static_cast<int64_t>(std::fmax(-bound, std::fmin(bound, std::floor(file_time))));
  request.source_date_epoch = epoch;
  const size_t count = qtd_pack_check(&request, nullptr, 0);
  if (count != 0) {
    std::vector<qtd_pack_fault> faults(count);
    qtd_pack_check(&request, faults.data(), faults.size());
    Report report;
    report.key("faults").raw(array_of(count, [&](size_t k, Report* item) {
      item->key("status").number(faults[k].status).key("part").number(faults[k].part);
      item->key("value").number(faults[k].value);
    }));
    return report.hand_over();
  }
  void* document = nullptr;
  size_t document_size = 0;
  qtd_document_info info;
  const qtd_status status = qtd_pack(text, size, &request, &document, &document_size, &info);
  if (status != QTD_OK) return fault_report(status, qtd_status_text(status));
  Report report;
  report.key("document_at").number(reinterpret_cast<uintptr_t>(document));
  report.key("document_size").number(document_size);
  report.key("storage").bytes(qtd_storage_name(info.storage));
  return report.hand_over();
}

// The document at `data` opened: its description, or "fault" in qtd
// check's words where the layout does not hold. The text is not read.
NPM_EXPORT(npm_open) char* npm_open(const uint8_t* data, size_t size) {
  qtd_status status;
  std::string fault;
  qtd_document* document = open_document(data, size, &status, &fault);
  if (document == nullptr) return fault_report(status, fault);
  Report report;
  describe(&report, document);
  qtd_document_free(document);
  return report.hand_over();
}

// The document at `data` checked as qtd check does, its text through to
// its end: {} for a sound document, else "fault" in qtd check's words.
NPM_EXPORT(npm_check) char* npm_check(const uint8_t* data, size_t size) {
  qtd_status status;
  std::string fault;
  qtd_document* document = open_document(data, size, &status, &fault);
  if (document != nullptr) fault = text_fault(document, &status);
  qtd_document_free(document);
  if (status == QTD_OK) return Report().hand_over();
  return fault_report(status, fault);
}

// The text of the document at `data` when SIZEUNPACK is at most
// `max_size` bytes: "text_at" and "text_size" (to be released), or
// "status" and "fault" (a damaged text in qtd check's words).
NPM_EXPORT(npm_text) char* npm_text(const uint8_t* data, size_t size, size_t max_size) {
  qtd_status status;
  std::string fault;
  qtd_document* document = open_document(data, size, &status, &fault);
  if (document == nullptr) return fault_report(status, fault);
  void* text = nullptr;
  size_t text_size = 0;
  status = qtd_document_text_alloc(document, nullptr, max_size, &text, &text_size);
  if (status != QTD_OK) {
    // A damaged text in the words of qtd check, which reads it again.
    qtd_status found = status;
    fault = status == QTD_ERROR_LIMIT || status == QTD_ERROR_NO_MEMORY ? qtd_status_text(status)
                                                                       : text_fault(document, &found);
    qtd_document_free(document);
    return fault_report(status, fault);
  }
  qtd_document_free(document);
  Report report;
  report.key("text_at").number(reinterpret_cast<uintptr_t>(text)).key("text_size").number(text_size);
  return report.hand_over();
}
