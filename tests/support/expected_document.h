// Converted documents worked out by hand from the layout table: header,
// eight descriptors, seven metadata items, the chunks and a zero byte.
#pragma once

#include <cstdint>
#include <string>

inline std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

inline std::string padded(const std::string& text, size_t width) { return text + std::string(width - text.size(), '\0'); }

// Offsets of the metadata values of a converted document: 214 bytes of
// header and field count, 27 for each item before (id, type, length and
// 21 bytes of value), and the 6 of the item's own id, type and length.
inline constexpr size_t DOCNAME_AT = 214 + 2 * 27 + 6;
inline constexpr size_t AUTHOR_AT = DOCNAME_AT + 27;
inline constexpr size_t PUBLISHER_AT = AUTHOR_AT + 27;
inline constexpr size_t DATE_AT = PUBLISHER_AT + 27;
inline constexpr size_t SIZEUNPACK_AT = DATE_AT + 27;

// `document` with the 21-byte value slot at `at` holding `value`.
inline std::string with_slot(std::string document, size_t at, const std::string& value) {
  return document.replace(at, 21, padded(value, 21));
}

inline std::string expected_header() {
  std::string h = padded("QUINTAR_DOCUMENT", 20) + le32(8);
  const char* names[] = {"VERSION", "MODE", "DOCNAME", "AUTHOR", "PUBLISHER", "DATE", "SIZEUNPACK", "CONTENT"};
  for (int i = 0; i < 8; ++i) {
    h += static_cast<char>(i);
    h += padded(names[i], 21);
    h += '\x02';
  }
  return h + "\xFF" + le32(1);
}

// `size_slot` is the 21 bytes of SIZEUNPACK, `lzw` selects MODE "LZW" and
// type 3 for the full chunks.
inline std::string expected_document(const std::string& payload, const std::string& size_slot, bool lzw) {
  const size_t full = payload.size() / 65535;
  std::string d = expected_header();
  d += static_cast<char>(full + 8);
  const std::string values[7] = {padded("0.1 ALPHA", 21),      padded(lzw ? "LZW" : "TEXT", 21),
                                 padded("DUMMY_DOCNAME", 21),  padded("DUMMY_AUTHOR", 21),
                                 padded("DUMMY_PUBLISHER", 21), padded("199905051010", 21), size_slot};
  for (int i = 0; i < 7; ++i) {
    d += static_cast<char>(i);
    d += '\x02';
    d += le32(21);
    d += values[i];
  }
  for (size_t k = 0; k <= full; ++k) {
    const bool last = k == full;
    const size_t len = last ? payload.size() % 65535 : 65535;
    d += static_cast<char>(7 + k);
    d += lzw && !last ? '\x03' : '\x02';
    d += le32(static_cast<uint32_t>(len));
    d += payload.substr(k * 65535, len);
  }
  return d + std::string(1, '\0');
}

// The 224 bytes of the demonstration document: the header of every
// document, NumberOfFields 1, one field (id 0, type 0, len 4) and "TEST".
inline std::string expected_demo_document() {
  return expected_header() + "\x01" + std::string("\x00\x00", 2) + le32(4) + "TEST";
}

// SIZEUNPACK for a count: its digits written over "500000".
inline std::string size_slot(const std::string& digits) {
  std::string slot = padded("500000", 21);
  slot.replace(0, digits.size() + 1, digits + std::string(1, '\0'));
  return slot;
}
