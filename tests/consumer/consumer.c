/* Packs a text into a document with its own metadata, reads the document
 * back and gets the text again, through the installed libqtd. */
#include <qtd.h>
#include <stdio.h>
#include <string.h>

/* Bytes gathered so far, filled from the front. `size` counts the used part and never exceeds the
   array. No null is appended, so readers must go by `size`. */
struct text {
  char bytes[256];
  size_t size;
};

/* Output callback for qtd_document_text, with the struct above as its context. Each call appends
   behind the previous piece, so the text may come in one call or several. */
static int collect(void* context, const void* data, size_t size) {
  struct text* text = context;
  /* Comparing with the room left avoids a sum that could wrap: with 200 bytes held, a piece of 56
     fits and one of 57 returns 0. */
  if (size > sizeof text->bytes - text->size) return 0;
  memcpy(text->bytes + text->size, data, size);
  text->size += size;
  return 1;
}

/* The value the document holds for the field named `name`. */
static const char* value(const qtd_document* document, const char* name) {
  const char* text = qtd_document_value(document, (unsigned)qtd_field_find(name));
  /* Passing NULL to printf's %s would be undefined, so a missing value prints as nothing. */
  return text != NULL ? text : "";
}

int main(void) {
  const char* poem = "the cat sat on the mat, the cat sat on the hat\n";
  const qtd_value values[] = {
      {"DOCNAME", "Poem"}, {"AUTHOR", "A. Writer"}, {"PUBLISHER", "Small Press"}, {"DATE", "202612221200"}};
  void* bytes = NULL;
  size_t size = 0;
  qtd_status status = qtd_document_build(poem, strlen(poem), QTD_STORAGE_LZW, values, sizeof values / sizeof values[0],
                                         NULL, &bytes, &size);
  if (status != QTD_OK) {
    fprintf(stderr, "build: %s\n", qtd_status_text(status));
    return 1;
  }

  char message[256];
  qtd_document* document = NULL;
  status = qtd_document_open(bytes, size, &document, message, sizeof message);
  if (status != QTD_OK) {
    fprintf(stderr, "open: %s: %s\n", qtd_status_text(status), message);
    return 1;
  }
  const qtd_document_info* info = qtd_document_get_info(document);
  struct text text = {{0}, 0};
  const qtd_options options = {sizeof(qtd_options), qtd_available_threads()};
  status = qtd_document_text(document, &options, collect, &text, NULL);
  if (status != QTD_OK) {
    fprintf(stderr, "text: %s\n", qtd_status_text(status));
    return 1;
  }
  printf("libqtd %s: document \"%s\" by %s, %s, storage %s, %llu bytes of text\n", qtd_version_string(),
         value(document, "DOCNAME"), value(document, "AUTHOR"), value(document, "DATE"),
         qtd_storage_name(info->storage), (unsigned long long)info->text_size);
  /* Lengths are compared first, so memcmp stays within the poem. */
  const int same = text.size == strlen(poem) && memcmp(text.bytes, poem, text.size) == 0;
  /* Freed only now because the printf above still reads `info`. */
  qtd_document_free(document);
  qtd_free(bytes);
  return same ? 0 : 1;
}
