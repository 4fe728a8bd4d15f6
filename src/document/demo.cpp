// write_demo_document: the smallest document, written and dumped field by
// field in hexadecimal.
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "document/layout.h"

namespace {

constexpr char DEMO_FILE_NAME[] = "DUMMY.QTD";

void dump_bytes(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) std::printf("%02X", p[i]);
}

// Writes one value as stored in a document: integers little-endian.
bool put(FILE* file, const void* bytes, size_t size) { return std::fwrite(bytes, size, 1, file) == 1; }
bool put_u32(FILE* file, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return put(file, bytes, sizeof bytes);
}

}  // namespace

int write_demo_document() {
  static uint8_t content[FIELD_CHUNK_SIZE + 1];
  Document document = {};
  fill_document_header(&document);
  document.Record[0].NumberOfFields = 1;
  std::snprintf(reinterpret_cast<char*>(content), sizeof content, "%s", "TEST");
  document.Record[0].FieldData[0] = {0, TYPE_DEMO, 4, content};

  // The stream is binary: no byte of this document is a line feed, so the
  // bytes are the same as through a text stream.
  FILE* file = std::fopen(DEMO_FILE_NAME, "w+b");
  if (file == nullptr) {
    std::printf("\n Destination Open Fail..");
    return -1;
  }
  bool ok = put(file, document.TableName, TABLE_NAME_SIZE);
  std::printf("\nsize of TableName = %d : 0x", static_cast<int>(TABLE_NAME_SIZE));
  dump_bytes(document.TableName, TABLE_NAME_SIZE);

  ok = put_u32(file, document.NumberofFieldnInfos) && ok;
  std::printf("\nsize of NumberofFieldnInfos = len %dh : 0x", 4);
  std::printf("%04lX", static_cast<unsigned long>(document.NumberofFieldnInfos));
  std::printf("\nDEBUG FieldInfo Struct size check...\n");
  std::printf("\nsize of FieldInfo struct = len %d ", static_cast<int>(FIELD_INFO_SIZE));

  for (uint32_t i = 0; i < document.NumberofFieldnInfos; ++i) {
    const QtdFieldInfo& info = document.FieldInfo[i];
    ok = put(file, &info.id, 1) && put(file, info.name, FIELD_TEXT_SIZE) && put(file, &info.type, 1) && ok;
    std::printf("\n\nFieldInfo[%d] id = len %d : 0x", static_cast<int>(i), 1);
    std::printf("%02X", info.id);
    std::printf("\nFieldInfo[%d] name = len %d : 0x", static_cast<int>(i), static_cast<int>(FIELD_TEXT_SIZE));
    dump_bytes(info.name, FIELD_TEXT_SIZE);
    std::printf("\nFieldInfo[%d] type = len %d : 0x", static_cast<int>(i), 1);
    std::printf("%02X", info.type);
  }

  ok = put(file, &document.SecondarKeyField, 1) && ok;
  std::printf("\n\nSecondarKeyField = len %d : 0x%02X", 1, document.SecondarKeyField);
  std::printf("\n\nDEBUG FieldData Struct size check...RECORD[0]\n");
  ok = put_u32(file, document.NumberOfRecords) && ok;
  std::printf("\nNumberOfRecords = len %d : 0x%08lx", 4, static_cast<unsigned long>(document.NumberOfRecords));

  for (uint32_t r = 0; r < document.NumberOfRecords; ++r) {
    const QtdRecord& record = document.Record[r];
    ok = put(file, &record.NumberOfFields, 1) && ok;
    std::printf("\n\nRecord[%d] NumberOfFields = len %d : 0x%02X", static_cast<int>(r), 1, record.NumberOfFields);
    for (int f = 0; f < record.NumberOfFields; ++f) {
      // Member by member: the content bytes go to the file, never the pointer.
      const QtdFieldData& data = record.FieldData[f];
      ok = put(file, &data.id, 1) && put(file, &data.type, 1) && put_u32(file, data.len) &&
           put(file, data.content, data.len) && ok;
      const int ri = static_cast<int>(r);
      std::printf("\nRecord[%d] FieldData[%d] id = len %d : 0x%02X", ri, f, 1, data.id);
      std::printf("\nRecord[%d] FieldData[%d] type = len %d : 0x%02X", ri, f, 1, data.type);
      std::printf("\nRecord[%d] FieldData[%d] len = len %d : 0x%04X", ri, f, 4, static_cast<unsigned>(data.len));
      std::printf("\nRecord[%d] FieldDatap[%d] content = len %d : 0x", ri, f, static_cast<int>(data.len));
      dump_bytes(data.content, data.len);
      std::printf("[%s]", reinterpret_cast<const char*>(data.content));
    }
  }

  ok = std::fflush(file) == 0 && ok;
  if (!ok) {
    std::printf("\n Destination Write Fail..");
    discard_output_file(file, DEMO_FILE_NAME);
    return -1;
  }
  if (!close_output_file(file, DEMO_FILE_NAME)) {
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}
