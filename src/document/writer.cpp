// write_document: wraps a payload file into a converted document.
#include <cstdio>
#include <memory>

#include "cli/cli.h"
#include "common/files.h"
#include "document/layout.h"

namespace {

// Usable only once both files are open: it closes the source and hands the destination and its
// name to discard_output_file. It returns -1 so that a caller can report, clean up and return in
// one statement.
int fail_and_discard(const char* message, FILE* source, FILE* destination, const char* name) {
  std::printf("%s", message);
  std::fclose(source);
  discard_output_file(destination, name);
  return -1;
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
  std::printf("\nREAD %6lu BYTES", static_cast<unsigned long>(measured < 0 ? 0 : measured));

  // Rounds down, so the document holds full_chunks + 1 chunks: a payload of 2.5 chunk sizes gives
  // 2 full ones and a shorter last one. An exact multiple still gets a last chunk, with no data in
  // it.
  const uint64_t full_chunks = payload_size / FIELD_CHUNK_SIZE;
  if (full_chunks > MAX_FULL_CHUNKS) {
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
  // Opened only after the size check, since "wb" empties an existing destination at once.
  FILE* destination = std::fopen(destination_name, "wb");
  if (destination == nullptr) {
    std::printf("\n Destination Open Fail..");
    std::fclose(source);
    return -1;
  }

  uint8_t head[DOCUMENT_HEAD_SIZE];
  format_document_head(head, payload_size, unpacked_size, mode);
  bool written = std::fwrite(head, sizeof head, 1, destination) == 1;

  std::printf("\n64K FieldData = [%d..%d]", static_cast<int>(METADATA_FIELD_COUNT),
              static_cast<int>(full_chunks + METADATA_FIELD_COUNT));
  // Only a warning: the document is still written in full.
  if (full_chunks > 1)
    std::printf("ERROR : Data Too Large to contain in one record!!\nWill be corrupt data.");

  // Every chunk passes through this one buffer, so memory does not grow
  // with the payload.
  const std::unique_ptr<uint8_t[]> chunk(new uint8_t[FIELD_DATA_HEAD_SIZE + FIELD_CHUNK_SIZE]);
  for (uint64_t i = 0; i <= full_chunks && written; ++i) {
    const uint32_t len = format_chunk_head(chunk.get(), i, payload_size, mode);
    // The head already written states the payload size, so a source that yields fewer bytes than
    // planned ends the conversion.
    if (std::fread(chunk.get() + FIELD_DATA_HEAD_SIZE, 1, len, source) != len)
      return fail_and_discard("\n Source Read Fail..", source, destination, destination_name);
    written = std::fwrite(chunk.get(), FIELD_DATA_HEAD_SIZE + len, 1, destination) == 1;
  }
  // One zero byte ends the document. fputc returns the byte it wrote, so 0 means success here and
  // EOF failure. The flush brings out errors of buffered writes while the destination can still be
  // discarded.
  written = written && std::fputc(0, destination) == 0 && std::fflush(destination) == 0;
  if (!written)
    return fail_and_discard("\n Destination Write Fail..", source, destination, destination_name);

  const uint64_t length = DOCUMENT_HEAD_SIZE + FIELD_DATA_HEAD_SIZE * (full_chunks + 1) + payload_size + 1;
  std::printf("\nWRITE %6lu BYTES", static_cast<unsigned long>(length));
  std::fclose(source);
  // Both streams are finished with by now, so a failure here returns directly instead of going
  // through fail_and_discard.
  if (!close_output_file(destination, destination_name)) {
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}
