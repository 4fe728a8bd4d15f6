// write_document: wraps a payload file into a converted document.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "file/file.h"
#include "ops/document_ahead.h"
#include "ops/ops.h"

namespace {

int fail_and_discard(const char* message, FILE* source, OutputFile* destination) {
  std::printf("%s", message);
  std::fclose(source);
  output_abandon(destination);
  return -1;
}

bool read_from_file(void* file, uint8_t* data, size_t size) {
  return std::fread(data, 1, size, static_cast<FILE*>(file)) == size;
}

bool write_at_descriptor(void* context, uint64_t offset, const uint8_t* data, size_t size) {
  const int fd = *static_cast<const int*>(context);
  while (size != 0) {
    const ssize_t wrote = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<size_t>(wrote);
    offset += static_cast<uint64_t>(wrote);
  }
  return true;
}

void discard_ahead(DocumentAhead* ahead) {
  if (ahead != nullptr) output_abandon(&ahead->output);
}

}  // namespace

bool open_document_ahead(DocumentAhead* document, const char* name) {
  document->layout = {MODE_LZW, 0};
  document->failed = false;
  return output_open_temporary(&document->output, name);
}

void place_ahead(DocumentAhead* document, const uint8_t* data, size_t size) {
  if (document->failed) return;
  int fd = fileno(document->output.stream);
  document->failed = !place_payload(&document->layout, data, size, {write_at_descriptor, &fd});
}

int write_document(const char* source_name, const char* destination_name, StorageMode mode) {
  return write_document_ahead(source_name, destination_name, mode, -1, nullptr);
}

int write_document_ahead(const char* source_name, const char* destination_name, StorageMode mode, int payload,
                         DocumentAhead* ahead) {
  std::printf("\nConvert LZW Data [%s] to Quintar Document [%s]", source_name, destination_name);
  FILE* source = payload < 0 ? open_input_file(source_name) : fdopen(payload, "rb");
  if (source == nullptr) {
    std::printf("\n Source Open Fail..");
    discard_ahead(ahead);
    return -1;
  }
  const long measured = file_length(source);
  std::printf("\nREAD %6" PRIu64 " BYTES", static_cast<uint64_t>(measured < 0 ? 0 : measured));

  const uint64_t full_chunks = chunk_count(payload_size) - 1;
  if (payload_size > MAX_PAYLOAD_SIZE) {
    // NumberOfFields and the chunk ids would wrap: the document would be unreadable.
    std::printf("\n Source Too Large..");
    std::fclose(source);
    discard_ahead(ahead);
    return -1;
  }
  // The document never replaces its own source.
  OutputFile output;
  if (same_file(fileno(source), destination_name) ||
      (ahead == nullptr && !output_open(&output, destination_name, OUTPUT_USER_NAMED))) {
    std::printf("\n Destination Open Fail..");
    std::fclose(source);
    discard_ahead(ahead);
    return -1;
  }
  OutputFile* const destination = ahead != nullptr ? &ahead->output : &output;

  std::printf("\n64K FieldData = [%" PRIu32 "..%" PRIu64 "]", METADATA_FIELD_COUNT, full_chunks + METADATA_FIELD_COUNT);
  if (full_chunks > 1)
    std::printf("ERROR : Data Too Large to contain in one record!!\nWill be corrupt data.");

  if (ahead != nullptr) {
    // The payload is in place already; what is left depends on its size.
    int fd = fileno(ahead->output.stream);
    if (ahead->failed || ahead->layout.placed != payload_size ||
        !finish_placed_payload(ahead->layout, unpacked_size, nullptr, {write_at_descriptor, &fd}))
      return fail_and_discard("\n Destination Write Fail..", source, destination);
  } else {
    const DocumentWrite result = write_converted_document(payload_size, unpacked_size, mode, nullptr,
                                                          {read_from_file, source}, file_sink(output.stream));
    if (result == DOCUMENT_SOURCE_FAILED) return fail_and_discard("\n Source Read Fail..", source, destination);
    if (result == DOCUMENT_SINK_FAILED || std::fflush(output.stream) != 0)
      return fail_and_discard("\n Destination Write Fail..", source, destination);
  }

  std::printf("\nWRITE %6" PRIu64 " BYTES", document_size(payload_size));
  std::fclose(source);
  if (!output_commit(destination)) {
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}
