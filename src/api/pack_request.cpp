// What qtd pack makes of a text: the value rules, the defaults of DOCNAME
// and DATE, and the storage choice, applied in one place for every caller.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/api.h"

namespace {

// The choices a user may name, in the order help texts list them: the
// storage modes of the table, most compact first, by their names in lower
// case, then auto.
struct Choice {
  char name[16];
  int value;
};
constexpr size_t CHOICE_COUNT = STORAGE_MODE_COUNT + 1;

// ASCII lower case: storage names are matched without regard to case.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const Choice* choices() {
  static const auto table = [] {
    std::vector<Choice> made;
    for (const StorageModeRow& row : STORAGE_MODES) {
      Choice choice = {};
      for (size_t k = 0; row.name[k] != '\0' && k + 1 < sizeof choice.name; ++k) choice.name[k] = lower(row.name[k]);
      choice.value = static_cast<int>(row.mode);
      made.push_back(choice);
    }
    // LZW, the mode that compresses, before the others.
    std::stable_sort(made.begin(), made.end(),
                     [](const Choice& a, const Choice& b) { return a.value == QTD_STORAGE_LZW && b.value != a.value; });
    Choice automatic = {"auto", QTD_STORAGE_AUTO};
    made.push_back(automatic);
    return made;
  }();
  return table.data();
}

bool request_valid(const qtd_pack_request* request) {
  return request != nullptr && record_size_valid(*request, QTD_PACK_REQUEST_SIZE_3);
}

bool storage_valid(int storage) {
  return storage == QTD_STORAGE_AUTO || qtd_storage_name(storage) != nullptr;
}

// The values a request stores: those chosen, then the defaults formed for
// DOCNAME and DATE, with the texts they point into.
struct PackValues {
  std::vector<qtd_value> list;
  char docname[QTD_VALUE_MAX + 1] = "";
  char date[QTD_DATE_SIZE] = "";
};

bool chosen(const qtd_pack_request& request, const char* field) {
  for (size_t k = 0; k < request.value_count; ++k)
    if (request.values[k].field != nullptr && std::strcmp(request.values[k].field, field) == 0) return true;
  return false;
}

// The DATE of a request that sets none: SOURCE_DATE_EPOCH's when set and not
// empty, else the file's time, else now; false with the failing part named.
bool default_date(const qtd_pack_request& request, char* date, int* part) {
  const char* epoch = request.source_date_epoch;
  if (epoch != nullptr && epoch[0] != '\0') {
    *part = QTD_PACK_EPOCH;
    return qtd_date_from_epoch(epoch, date) == QTD_OK;
  }
  *part = QTD_PACK_FILE_TIME;
  return qtd_date_from_time(request.has_file_time != 0 ? request.file_time : static_cast<int64_t>(std::time(nullptr)),
                            date) == QTD_OK;
}

// The faults of a request, each passed to `fault` in order.
template <typename Fault>
void find_faults(const qtd_pack_request* request, Fault fault) {
  if (!request_valid(request)) return fault(QTD_ERROR_INVALID_ARGUMENT, QTD_PACK_RECORD, 0);
  if (!storage_valid(request->storage)) fault(QTD_ERROR_INVALID_ARGUMENT, QTD_PACK_STORAGE, 0);
  if (request->values == nullptr && request->value_count != 0)
    return fault(QTD_ERROR_INVALID_ARGUMENT, QTD_PACK_VALUE, 0);
  for (size_t k = 0; k < request->value_count; ++k) {
    const qtd_value& value = request->values[k];
    qtd_status status = qtd_value_check(value.field, value.text);
    for (size_t j = 0; status == QTD_OK && j < k; ++j)
      if (request->values[j].field != nullptr && std::strcmp(request->values[j].field, value.field) == 0)
        status = QTD_ERROR_INVALID_ARGUMENT;
    if (status != QTD_OK) fault(status, QTD_PACK_VALUE, k);
  }
  if (chosen(*request, "DATE")) return;
  char date[QTD_DATE_SIZE];
  int part = 0;
  if (!default_date(*request, date, &part)) fault(QTD_ERROR_VALUE_INVALID, part, 0);
}

// The status of the request's first fault, or QTD_OK.
qtd_status first_fault(const qtd_pack_request* request) {
  qtd_pack_fault fault = {QTD_OK, 0, 0};
  return qtd_pack_check(request, &fault, 1) == 0 ? QTD_OK : static_cast<qtd_status>(fault.status);
}

// The values of a request without faults.
void form_values(const qtd_pack_request& request, PackValues* values) {
  values->list.assign(request.values, request.values + request.value_count);
  if (!chosen(request, "DOCNAME") && request.file_name != nullptr &&
      qtd_docname_from_path(request.file_name, values->docname) == QTD_OK)
    values->list.push_back({"DOCNAME", values->docname});
  if (chosen(request, "DATE")) return;
  int part = 0;
  default_date(request, values->date, &part);
  values->list.push_back({"DATE", values->date});
}

// Reads through the caller's function and keeps the text while it could
// still be a TEXT payload, so that auto reads its input once.
struct KeepingReader {
  qtd_read_fn read;
  void* context;
  bool keep = true;
  std::vector<uint8_t> text;
};

ptrdiff_t read_keeping(void* context, void* buffer, size_t capacity) {
  auto* reader = static_cast<KeepingReader*>(context);
  const ptrdiff_t got = reader->read(reader->context, buffer, capacity);
  if (got < 0) return got;
  const auto size = static_cast<size_t>(got);
  if (reader->keep && reader->text.size() + size > QTD_PAYLOAD_MAX) {
    reader->keep = false;
    std::vector<uint8_t>().swap(reader->text);
  } else if (reader->keep) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    reader->text.insert(reader->text.end(), bytes, bytes + size);
  }
  return got;
}

qtd_status info_of(const void* document, size_t size, qtd_document_info* info) {
  qtd_document* opened = nullptr;
  const qtd_status status = qtd_document_open(document, size, &opened, nullptr, 0);
  if (status != QTD_OK) return status;
  if (info != nullptr) *info = *qtd_document_get_info(opened);
  qtd_document_free(opened);
  return QTD_OK;
}

// Auto: the LZW document, or the TEXT one where LZW's payload would not be
// smaller than the text or would not fit while the text does.
// *info: of the document kept.
qtd_status build_auto(qtd_read_fn read, void* read_context, const PackValues& values, void** document,
                      size_t* document_size, qtd_document_info* info) {
  KeepingReader reader{read, read_context, true, {}};
  qtd_status status = qtd_document_build_from(read_keeping, &reader, QTD_STORAGE_LZW, values.list.data(),
                                              values.list.size(), nullptr, document, document_size);
  if (status == QTD_OK) {
    status = info_of(*document, *document_size, info);
    if (status != QTD_OK || info->payload_size < info->text_size || !reader.keep) return status;
  } else if (status == QTD_ERROR_TOO_LARGE) {
    // The LZW stream stopped the reading: the rest of the text is read,
    // and it must still fit as it is.
    std::vector<uint8_t> block(size_t{1} << 16);
    ptrdiff_t got = 1;
    while (reader.keep && got > 0) got = read_keeping(&reader, block.data(), block.size());
    if (got < 0) return QTD_ERROR_INPUT;
    if (!reader.keep) return status;
  } else {
    return status;
  }
  void* built = nullptr;
  size_t built_size = 0;
  status = qtd_document_build(reader.text.data(), reader.text.size(), QTD_STORAGE_TEXT, values.list.data(),
                              values.list.size(), nullptr, &built, &built_size);
  if (status == QTD_OK) status = info_of(built, built_size, info);
  if (status != QTD_OK) {
    qtd_free(built);
    return status;
  }
  qtd_free(*document);
  *document = built;
  *document_size = built_size;
  return QTD_OK;
}

// The largest piece qtd_pack_write() hands a built document over in.
constexpr size_t WRITE_PIECE = size_t{1} << 20;

}  // namespace

extern "C" {

int qtd_pack_default_storage(void) { return QTD_PACK_DEFAULT_STORAGE; }

size_t qtd_storage_choice_count(void) { return CHOICE_COUNT; }

const char* qtd_storage_choice_name(size_t index) { return index < CHOICE_COUNT ? choices()[index].name : nullptr; }

int qtd_storage_choice_value(size_t index) { return index < CHOICE_COUNT ? choices()[index].value : -2; }

int qtd_storage_choice_find(const char* name) {
  if (name == nullptr) return -2;
  for (size_t index = 0; index < CHOICE_COUNT; ++index) {
    const Choice& choice = choices()[index];
    if (std::strlen(name) != std::strlen(choice.name)) continue;
    bool same = true;
    for (size_t k = 0; same && name[k] != '\0'; ++k)
      same = lower(name[k]) == choice.name[k];
    if (same) return choice.value;
  }
  return -2;
}

qtd_status qtd_value_check(const char* field, const char* value) {
  if (field == nullptr || value == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  const int id = qtd_field_find(field);
  if (id < 0 || !qtd_field_settable(static_cast<unsigned>(id))) return QTD_ERROR_NOT_SETTABLE;
  if (std::strcmp(field, "DATE") == 0 && !qtd_date_valid(value)) return QTD_ERROR_VALUE_INVALID;
  if (std::strlen(value) > QTD_VALUE_MAX) return QTD_ERROR_VALUE_TOO_LONG;
  for (const char* p = value; *p != '\0'; ++p)
    if (control_byte(static_cast<unsigned char>(*p))) return QTD_ERROR_VALUE_INVALID;
  return QTD_OK;
}

const char* qtd_pack_default_text(unsigned id) {
  const char* name = qtd_field_name(id);
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "DOCNAME") == 0) return "the file name without its extension, each control character as _";
  if (std::strcmp(name, "DATE") == 0)
    return "SOURCE_DATE_EPOCH if set, else the file's modification time (now for standard input), in UTC";
  return nullptr;
}

size_t qtd_pack_check(const qtd_pack_request* request, qtd_pack_fault* faults, size_t capacity) {
  size_t count = 0;
  find_faults(request, [&](qtd_status status, int part, size_t value) {
    if (faults != nullptr && count < capacity) faults[count] = {status, part, value};
    ++count;
  });
  return count;
}

qtd_status qtd_pack_build(qtd_read_fn read, void* read_context, const qtd_pack_request* request, void** document,
                          size_t* document_size, qtd_document_info* info) {
  if (document != nullptr) *document = nullptr;
  if (document_size != nullptr) *document_size = 0;
  if (info != nullptr) *info = qtd_document_info{};
  if (read == nullptr || document == nullptr || document_size == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  const qtd_status fault = first_fault(request);
  if (fault != QTD_OK) return fault;
  return allocating([&] {
    PackValues values;
    form_values(*request, &values);
    qtd_document_info built;
    qtd_status status = QTD_OK;
    if (request->storage == QTD_STORAGE_AUTO) {
      status = build_auto(read, read_context, values, document, document_size, &built);
    } else {
      status = qtd_document_build_from(read, read_context, request->storage, values.list.data(), values.list.size(),
                                       nullptr, document, document_size);
      if (status == QTD_OK) status = info_of(*document, *document_size, &built);
    }
    if (status == QTD_OK && info != nullptr) *info = built;
    if (status != QTD_OK) {
      qtd_free(*document);
      *document = nullptr;
      *document_size = 0;
    }
    return status;
  });
}

qtd_status qtd_pack(const void* text, size_t size, const qtd_pack_request* request, void** document,
                    size_t* document_size, qtd_document_info* info) {
  // No reader for a missing text: qtd_pack_build clears the outputs and refuses.
  if (text == nullptr && size != 0) return qtd_pack_build(nullptr, nullptr, request, document, document_size, info);
  MemoryText rest = {static_cast<const uint8_t*>(text), size};
  return qtd_pack_build(read_memory_text, &rest, request, document, document_size, info);
}

qtd_status qtd_pack_write(qtd_read_fn read, void* read_context, const qtd_pack_request* request,
                          qtd_write_at_fn write_at, void* write_context, qtd_document_info* info) {
  if (info != nullptr) *info = qtd_document_info{};
  if (read == nullptr || write_at == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  const qtd_status fault = first_fault(request);
  if (fault != QTD_OK) return fault;
  if (request->storage != QTD_STORAGE_AUTO) {
    return allocating([&] {
      PackValues values;
      form_values(*request, &values);
      qtd_options options = QTD_OPTIONS_INIT;
      options.threads = request->threads;
      return qtd_document_write_from(read, read_context, request->storage, values.list.data(), values.list.size(),
                                     &options, write_at, write_context, info);
    });
  }
  void* document = nullptr;
  size_t size = 0;
  qtd_document_info built;
  qtd_status status = qtd_pack_build(read, read_context, request, &document, &size, &built);
  for (size_t at = 0; status == QTD_OK && at < size; at += WRITE_PIECE) {
    const size_t piece = std::min(WRITE_PIECE, size - at);
    if (write_at(write_context, at, static_cast<const uint8_t*>(document) + at, piece) == 0) status = QTD_ERROR_OUTPUT;
  }
  qtd_free(document);
  if (status == QTD_OK && info != nullptr) *info = built;
  return status;
}

}  // extern "C"
