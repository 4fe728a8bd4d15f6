// write_document: wraps a payload file into a converted document.
#include <cinttypes>
#include <cstdio>

#include "file/file.h"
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


}  // namespace

int write_document(const char* source_name, const char* destination_name, StorageMode mode, int payload) {
  std::printf("\nConvert LZW Data [%s] to Quintar Document [%s]", source_name, destination_name);
  FILE* source = payload < 0 ? open_input_file(source_name) : fdopen(payload, "rb");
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
  // The document never replaces its own source.
  OutputFile output;
  if (same_file(fileno(source), destination_name) || !output_open(&output, destination_name, OUTPUT_USER_NAMED)) {
    std::printf("\n Destination Open Fail..");
    std::fclose(source);
    return -1;
  }
  FILE* const destination = output.stream;

  std::printf("\n64K FieldData = [%" PRIu32 "..%" PRIu64 "]", METADATA_FIELD_COUNT, full_chunks + METADATA_FIELD_COUNT);
  if (full_chunks > 1)
    std::printf("ERROR : Data Too Large to contain in one record!!\nWill be corrupt data.");

  const DocumentWrite result = write_converted_document(payload_size, unpacked_size, mode, nullptr,
                                                        {read_from_file, source}, file_sink(destination));
  if (result == DOCUMENT_SOURCE_FAILED) return fail_and_discard("\n Source Read Fail..", source, &output);
  if (result == DOCUMENT_SINK_FAILED || std::fflush(destination) != 0)
    return fail_and_discard("\n Destination Write Fail..", source, &output);

  std::printf("\nWRITE %6" PRIu64 " BYTES", document_size(payload_size));
  std::fclose(source);
  if (!output_commit(&output)) {
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}
