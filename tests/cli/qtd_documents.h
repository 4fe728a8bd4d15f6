// What the qtd tests expect of pack: the documents of a text, made with the
// reference codec and the layout worked out by hand, and the values that
// give a run the built-in ones.
#pragma once

#include <string>
#include <vector>

#include "expected_document.h"
#include "support.h"

// The values every document of these tests is given, so that its bytes are
// the built-in ones of the fixtures.
inline const std::vector<std::string> BUILT_IN = {"--docname",   "DUMMY_DOCNAME",   "--author", "DUMMY_AUTHOR",
                                                  "--publisher", "DUMMY_PUBLISHER", "--date",   "199905051010"};

inline std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string lzw_document(const std::string& text) {
  return expected_document(pack_codes(reference_codes(text)), size_slot(std::to_string(text.size())), true);
}

inline std::string text_document(const std::string& text) {
  return expected_document(text, size_slot(std::to_string(text.size())), false);
}
