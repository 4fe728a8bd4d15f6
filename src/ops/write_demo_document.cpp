// write_demo_document: the demonstration document, written to DUMMY.QTD
// and dumped field by field in hexadecimal.
#include <cstdio>
#include <vector>

#include "file/file.h"
#include "ops/ops.h"

namespace {

constexpr char DEMO_FILE_NAME[] = "DUMMY.QTD";

// Reading through unsigned bytes keeps values from 0x80 up at two digits, with no sign extension:
// 0x0A, 0xFF prints as 0AFF. A size of 0 prints nothing.
void dump_bytes(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) std::printf("%02X", p[i]);
}

// The dump, from memory, in the order of the file.
void print_dump(const DocumentTable& document) {
  std::printf("\nsize of TableName = %d : 0x", static_cast<int>(TABLE_NAME_SIZE));
  dump_bytes(document.TableName, TABLE_NAME_SIZE);
  std::printf("\nsize of NumberofFieldnInfos = len %dh : 0x", 4);
  // Printed as a number, so the host's byte order does not show. Four digits are a minimum: 3
  // gives 0003, 0x12345 gives all five.
  std::printf("%04lX", static_cast<unsigned long>(document.NumberofFieldnInfos));
  std::printf("\nDEBUG FieldInfo Struct size check...\n");
  std::printf("\nsize of FieldInfo struct = len %d ", static_cast<int>(FIELD_INFO_SIZE));
  for (uint32_t i = 0; i < document.NumberofFieldnInfos; ++i) {
    const QtdFieldInfo& info = document.FieldInfo[i];
    std::printf("\n\nFieldInfo[%d] id = len %d : 0x", static_cast<int>(i), 1);
    std::printf("%02X", info.id);
    std::printf("\nFieldInfo[%d] name = len %d : 0x", static_cast<int>(i), static_cast<int>(FIELD_TEXT_SIZE));
    dump_bytes(info.name, FIELD_TEXT_SIZE);
    std::printf("\nFieldInfo[%d] type = len %d : 0x", static_cast<int>(i), 1);
    std::printf("%02X", info.type);
  }
  std::printf("\n\nSecondarKeyField = len %d : 0x%02X", 1, document.SecondarKeyField);
  std::printf("\n\nDEBUG FieldData Struct size check...RECORD[0]\n");
  std::printf("\nNumberOfRecords = len %d : 0x%08lx", 4, static_cast<unsigned long>(document.NumberOfRecords));
  for (uint32_t r = 0; r < document.NumberOfRecords; ++r) {
    const QtdRecord& record = document.Record[r];
    const int ri = static_cast<int>(r);
    std::printf("\n\nRecord[%d] NumberOfFields = len %d : 0x%02X", ri, 1, record.NumberOfFields);
    // The bound is this record's own count, so records may differ in length; one with 0 fields
    // prints its heading alone.
    for (int f = 0; f < record.NumberOfFields; ++f) {
      const QtdFieldData& data = record.FieldData[f];
      std::printf("\nRecord[%d] FieldData[%d] id = len %d : 0x%02X", ri, f, 1, data.id);
      std::printf("\nRecord[%d] FieldData[%d] type = len %d : 0x%02X", ri, f, 1, data.type);
      std::printf("\nRecord[%d] FieldData[%d] len = len %d : 0x%04X", ri, f, 4, static_cast<unsigned>(data.len));
      std::printf("\nRecord[%d] FieldDatap[%d] content = len %d : 0x", ri, f, static_cast<int>(data.len));
      dump_bytes(data.content, data.len);
      // The text form stops at the first zero byte, not at data.len, so content must hold a
      // terminator even though the hexadecimal dump above does not need one.
      std::printf("[%s]", reinterpret_cast<const char*>(data.content));
    }
  }
}

}  // namespace

int write_demo_document() {
  const DocumentTable document = demo_document();

  // The stream is binary: no byte of this document is a line feed, so the
  // bytes are the same as through a text stream.
  // A fixed name: whatever lies there is replaced, never followed.
  OutputFile output;
  if (!output_open(&output, DEMO_FILE_NAME, OUTPUT_FIXED_NAME)) {
    std::printf("\n Destination Open Fail..");
    return -1;
  }
  const std::vector<uint8_t> bytes = serialise_demo_document(document);
  // The buffer is written as a single item, so a result of 1 means every byte was accepted. The
  // flush then brings out errors that buffering would hide until after the commit; it is skipped
  // when the write has already failed.
  const bool written = std::fwrite(bytes.data(), bytes.size(), 1, output.stream) == 1 && std::fflush(output.stream) == 0;
  // Dumped before the result is tested: a failed write still shows the whole dump, followed by its
  // message, while a failed open shows none.
  print_dump(document);
  if (!written) {
    std::printf("\n Destination Write Fail..");
    output_abandon(&output);
    return -1;
  }
  // Reached only with the bytes written and flushed, so a partial document is not committed.
  if (!output_commit(&output)) {
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}
