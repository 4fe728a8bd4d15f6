// document_parts: a document's bytes cut into the parts the layout places
// there, without a check, so that a malformed document shows what lies
// before its fault and where that is.
#include <algorithm>
#include <cstdio>

#include "document/layout.h"

namespace {

struct Walk {
  size_t size;
  size_t at = 0;
  std::vector<DocumentPart>* parts;

  // The part of `length` bytes at the walk's place, cut where the bytes end;
  // false when none of it is there.
  bool take(PartKind kind, uint32_t index, uint64_t length) {
    if (at >= size) return false;
    const uint64_t held = std::min<uint64_t>(length, size - at);
    parts->push_back({at, held, kind, index});
    at += static_cast<size_t>(held);
    return held == length;
  }
};

}  // namespace

std::vector<DocumentPart> document_parts(const uint8_t* data, size_t size) {
  std::vector<DocumentPart> parts;
  Walk walk = {size, 0, &parts};
  if (!walk.take(PART_TABLE_NAME, 0, TABLE_NAME_SIZE) || !walk.take(PART_FIELD_INFO_COUNT, 0, 4)) return parts;
  for (uint32_t k = 0; k < BUILTIN_FIELD_COUNT; ++k)
    if (!walk.take(PART_FIELD_INFO, k, FIELD_INFO_SIZE)) return parts;
  if (!walk.take(PART_SECONDARY_KEY, 0, 1) || !walk.take(PART_RECORD_COUNT, 0, 4) ||
      !walk.take(PART_FIELD_COUNT, 0, 1))
    return parts;
  // Each record item where the one before it ends, as long as its own len
  // says; the demonstration document's one item is its field.
  const uint8_t items = data[HEADER_SIZE];
  for (uint32_t i = 0; i < items; ++i) {
    const PartKind kind = items == 1 ? PART_DEMO_FIELD : i < METADATA_FIELD_COUNT ? PART_VALUE : PART_CHUNK;
    const uint64_t len = walk.size - walk.at >= FIELD_DATA_HEAD_SIZE ? read_u32(data + walk.at + 2) : 0;
    if (!walk.take(kind, i, FIELD_DATA_HEAD_SIZE + len)) return parts;
  }
  if (items != 1) walk.take(PART_END, 0, 1);
  walk.take(PART_REST, 0, size - std::min(walk.at, size));
  return parts;
}

std::string part_name(const DocumentPart& part) {
  const char* item = part.kind == PART_VALUE ? FIELD_DEFINITIONS[part.index].name
                     : part.kind == PART_CHUNK ? "CONTENT"
                                               : "demonstration";
  char name[48];
  switch (part.kind) {
    case PART_TABLE_NAME: return "TableName";
    case PART_FIELD_INFO_COUNT: return "NumberofFieldnInfos";
    case PART_FIELD_INFO: std::snprintf(name, sizeof name, "FieldInfo[%u]", part.index); return name;
    case PART_SECONDARY_KEY: return "SecondarKeyField";
    case PART_RECORD_COUNT: return "NumberOfRecords";
    case PART_FIELD_COUNT: return "Record[0] NumberOfFields";
    case PART_VALUE:
    case PART_CHUNK:
    case PART_DEMO_FIELD:
      std::snprintf(name, sizeof name, "Record[0] FieldData[%u] (%s)", part.index, item);
      return name;
    case PART_END: return "trailing zero byte";
    case PART_REST: return "bytes after the document";
  }
  return "";
}
