// Inside the file-level operations: the document of qtdpack C, opened
// before its payload exists so that it is written while the coder runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "document/document.h"
#include "file/file.h"

struct DocumentAhead {
  OutputFile output;
  PlacedDocument layout;
  bool failed;  // a write failed: the document is reported unwritable at the end
};

// Opens `name`'s pending output without a console line. False, with
// nothing opened, where it cannot be written ahead (a device, FIFO or
// standard stream, or a failure that the document step then reports).
bool open_document_ahead(DocumentAhead* document, const char* name);

// Writes the next payload bytes at their places; after a failure nothing more.
void place_ahead(DocumentAhead* document, const uint8_t* data, size_t size);

// compress_file and write_document with a document written ahead (nullptr:
// without). write_document checks it as it would open it, then writes the
// rest of it and commits it, or discards it.
int compress_file_ahead(const char* source, const char* destination, DocumentAhead* document);
int write_document_ahead(const char* source, const char* destination, StorageMode mode, int payload,
                         DocumentAhead* document);
