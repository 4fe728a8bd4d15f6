// The demonstration document: the smallest document there is.
#include "document/layout.h"

DocumentTable demo_document() {
  static const uint8_t content[] = "TEST";
  DocumentTable document = {};
  fill_document_header(&document);
  document.Record[0].NumberOfFields = 1;
  document.Record[0].FieldData[0] = {0, TYPE_DEMO, sizeof content - 1, content};
  return document;
}

// The header of every document, then the records, each FieldData member by
// member (the content bytes, never the pointer), and no trailing zero byte.
std::vector<uint8_t> serialise_demo_document(const DocumentTable& document) {
  std::vector<uint8_t> bytes(HEADER_SIZE);
  format_header(bytes.data(), document);
  for (uint32_t r = 0; r < document.NumberOfRecords; ++r) {
    const QtdRecord& record = document.Record[r];
    bytes.push_back(record.NumberOfFields);
    for (int f = 0; f < record.NumberOfFields; ++f) {
      const QtdFieldData& data = record.FieldData[f];
      uint8_t head[FIELD_DATA_HEAD_SIZE];
      format_field_head(head, data.id, data.type, data.len);
      bytes.insert(bytes.end(), head, head + sizeof head);
      bytes.insert(bytes.end(), data.content, data.content + data.len);
    }
  }
  return bytes;
}
