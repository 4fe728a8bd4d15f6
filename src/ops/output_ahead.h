// Inside the file-level operations: the document of qtdpack C, opened
// before its payload exists so that it is written while the coder runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "document/document.h"
#include "file/file.h"
#include "ops/ops.h"

// The document's pending output and where its payload has got to.
struct OutputAhead {
  OutputFile output;
  PayloadPlacement layout;
  bool failed;  // a write failed: the document is reported unwritable at the end
  // Where the placed bytes are gathered into large writes; nullptr where
  // it could not be had (each piece is written alone).
  std::unique_ptr<uint8_t[]> staging;
};

// Opens `name`'s pending output without a console line. False, with
// nothing opened, where it cannot be written ahead (a device, FIFO or
// standard stream, or a failure that the document step then reports).
bool open_output_ahead(OutputAhead* document, const char* name);

// Writes the next payload bytes at their places; after a failure nothing more.
void place_ahead(OutputAhead* document, const uint8_t* data, size_t size);

// Where the document step takes its payload from.
struct PayloadFile {
  const char* name;  // what the console calls it
  int payload = -1;  // a descriptor to read it from, taken over; -1: the file `name` is opened
};

// The two steps of compress_to_document. compress_file compresses into the
// stream file, placing the stream in `document` as well unless it is
// nullptr, and sets *payload to a descriptor open on the stream file it
// wrote; it returns 0 or a stop line's status. write_document_ahead is
// write_document with the payload read from `source` or, with a document
// written ahead, taken as placed: it checks that document as it would open
// its destination, then writes the rest of it and commits it, or discards
// it.
int compress_file(RunContext* run, const char* source, const char* destination, OutputAhead* document,
                  int* payload);
int write_document_ahead(const RunContext& run, const PayloadFile& source, const char* destination, StorageMode mode,
                         OutputAhead* document);
