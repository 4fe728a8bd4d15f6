// write_document: wraps a payload file into a converted document.
#include <cinttypes>
#include <cstdio>

#include "file/file.h"
#include "ops/ops.h"

namespace {

int fail_and_discard(const char* message, FILE* source, FILE* destination, const char* name) {
  std::printf("%s", message);
  std::fclose(source);
  discard_output_file(destination, name);
  return -1;
}

bool read_from_file(void* file, uint8_t* data, size_t size) {
  return std::fread(data, 1, size, static_cast<FILE*>(file)) == size;
}

}  // namespace

int write_document(const char* source_name, const char* destination_name, StorageMode mode) {
  std::printf("\nConvert LZW Data [%s] to Quintar Document [%s]", source_name, destination_name);
  FILE* source = open_input_file(source_name);
  if (source == nullptr) {
    std::printf("\n Source Open Fail..");
    return -1;
  }
  const long measured = file_length(source);
  std::printf("\nREAD %6" PRIu64 " BYTES", static_cast<uint64_t>(measured < 0 ? 0 : measured));

  const uint64_t full_chunks = payload_size / FIELD_CHUNK_SIZE;
  if (payload_size > MAX_PAYLOAD_SIZE) {
    // NumberOfFields and the chunk ids would wrap: the document would be unreadable.
    std::printf("\n Source Too Large..");
    std::fclose(source);
    return -1;
  }
  // "wb" on the source itself would empty it before it is read.
  if (is_same_file(source, destination_name)) {
    std::printf("\n Destination Open Fail..");
    std::fclose(source);
    return -1;
  }
  FILE* destination = std::fopen(destination_name, "wb");
  if (destination == nullptr) {
    std::printf("\n Destination Open Fail..");
    std::fclose(source);
    return -1;
  }

  std::printf("\n64K FieldData = [%" PRIu32 "..%" PRIu64 "]", METADATA_FIELD_COUNT, full_chunks + METADATA_FIELD_COUNT);
  if (full_chunks > 1)
    std::printf("ERROR : Data Too Large to contain in one record!!\nWill be corrupt data.");

  const DocumentWrite result = write_converted_document(payload_size, unpacked_size, mode, nullptr,
                                                        {read_from_file, source}, file_sink(destination));
  if (result == DOCUMENT_SOURCE_FAILED)
    return fail_and_discard("\n Source Read Fail..", source, destination, destination_name);
  if (result == DOCUMENT_SINK_FAILED || std::fflush(destination) != 0)
    return fail_and_discard("\n Destination Write Fail..", source, destination, destination_name);

  std::printf("\nWRITE %6" PRIu64 " BYTES", document_size(payload_size));
  std::fclose(source);
  if (!close_output_file(destination, destination_name)) {
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}
