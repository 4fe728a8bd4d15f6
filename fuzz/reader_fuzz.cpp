// The document reader on arbitrary bytes: it accepts or refuses with a
// message, what it accepts lies within the file, the same bytes opened
// through positioned reads get the same verdict and message, and the C
// interface gives
// the text of an accepted document exactly when its payload is one whole
// stream of SIZEUNPACK bytes of text; new values for an accepted document
// change nothing but their slots.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "document/document.h"
#include "lzw/lzw.h"
#include "qtd.h"

namespace {
bool discard(void*, const uint8_t*, size_t) { return true; }
int drop(void*, const void*, size_t) { return 1; }
}  // namespace

// The parts of any bytes tile them: in file order, each where the one
// before it ends, none past the end, every byte in one.
void check_parts(const uint8_t* data, size_t size) {
  qtd_part* parts = nullptr;
  size_t count = 0;
  if (qtd_document_parts(data, size, &parts, &count) != QTD_OK) std::abort();
  uint64_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].offset != at || parts[i].length > size - at) std::abort();
    if (parts[i].name[sizeof parts[i].name - 1] != '\0') std::abort();
    at += parts[i].length;
  }
  if (at != size) std::abort();
  qtd_free(parts);
}

struct Held {
  const uint8_t* data;
  size_t size;
};

ptrdiff_t read_held(void* context, uint64_t offset, void* buffer, size_t size) {
  const auto* held = static_cast<const Held*>(context);
  if (offset > held->size || size > 4096) std::abort();
  const size_t n = std::min<size_t>(size, held->size - static_cast<size_t>(offset));
  if (n != 0) std::memcpy(buffer, held->data + offset, n);
  return static_cast<ptrdiff_t>(n);
}

// qtd_document_open_from() gives what qtd_document_open() gives of the
// same bytes: the status, the message and the header values.
void check_head(const uint8_t* data, size_t size) {
  Held held = {data, size};
  char whole_message[256], head_message[256];
  qtd_document* whole = nullptr;
  qtd_document* head = nullptr;
  const qtd_status opened = qtd_document_open(data, size, &whole, whole_message, sizeof whole_message);
  const qtd_status headed = qtd_document_open_from(read_held, &held, size, &head, head_message, sizeof head_message);
  const qtd_document_info* info = qtd_document_get_info(whole);
  if (headed != opened) std::abort();
  if (opened == QTD_ERROR_MALFORMED && std::strcmp(whole_message, head_message) != 0) std::abort();
  if (headed == QTD_OK) {
    const qtd_document_info* read = qtd_document_get_info(head);
    if (std::memcmp(read, info, sizeof *info) != 0) std::abort();
    for (size_t k = 0; k < info->chunk_count; ++k) {
      qtd_chunk a, b;
      qtd_document_get_chunk(whole, k, &a);
      qtd_document_get_chunk(head, k, &b);
      if (a.offset != b.offset || a.length != b.length || a.id != b.id || a.type != b.type) std::abort();
    }
  }
  qtd_document_free(whole);
  qtd_document_free(head);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_parts(data, size);
  check_head(data, size);
  DocumentLayout view;
  std::string error;
  qtd_document* document = nullptr;
  const qtd_status opened = qtd_document_open(data, size, &document, nullptr, 0);
  if (!read_document(data, size, &view, &error)) {
    if (error.empty() || opened != QTD_ERROR_MALFORMED) std::abort();
    return 0;
  }
  if (opened != QTD_OK) std::abort();
  std::vector<uint8_t> payload;
  for (const DocumentChunk& chunk : view.chunks) {
    if (chunk.offset > size || chunk.len > size - chunk.offset) std::abort();
    payload.insert(payload.end(), data + chunk.offset, data + chunk.offset + chunk.len);
  }
  // The text through the chunks, against the payload decoded whole.
  bool whole = true;
  if (!view.demo && view.mode == MODE_LZW) {
    const LzwResult result = lzw_decode(payload.data(), payload.size(), {discard, nullptr}, NO_TRACE);
    whole = result.status == LZW_OK && result.stream_bits / 8 + 1 == payload.size() &&
            result.output_size == view.size_unpack;
  } else if (!view.demo) {
    whole = payload.size() == view.size_unpack;
  }
  uint64_t text_size = 0;
  const qtd_status text = qtd_document_text(document, nullptr, drop, nullptr, &text_size);
  if ((text == QTD_OK) != whole) std::abort();
  qtd_document_free(document);

  // New values change their slots and nothing else: the document reads as
  // before, with the new value.
  std::vector<uint8_t> changed(data, data + size);
  const qtd_value value = {"AUTHOR", "fuzz"};
  const qtd_status set = qtd_document_set_metadata(changed.data(), changed.size(), &value, 1);
  if (set != (view.demo ? QTD_ERROR_INVALID_ARGUMENT : QTD_OK)) std::abort();
  if (view.demo) return 0;
  DocumentLayout after;
  if (!read_document(changed.data(), changed.size(), &after, &error) || after.metadata[FIELD_AUTHOR] != "fuzz" ||
      after.chunks.size() != view.chunks.size() || after.payload_size != view.payload_size)
    std::abort();
  size_t differing = 0;
  for (size_t i = 0; i < size; ++i) differing += changed[i] != data[i];
  if (differing > QTD_VALUE_MAX + 1) std::abort();
  return 0;
}
