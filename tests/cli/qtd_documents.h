// What the qtd tests expect of pack: the documents of a text, made with the
// reference codec and the layout worked out by hand, where their values
// lie, and the options that give a run the built-in values.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_document.h"
#include "support.h"

// The values every document of these tests is given, so that its bytes are
// the built-in ones of the fixtures.
inline const std::vector<std::string> BUILT_IN_VALUES = {"--docname",   "DUMMY_DOCNAME",   "--author",
                                                         "DUMMY_AUTHOR", "--publisher",    "DUMMY_PUBLISHER",
                                                         "--date",      "199905051010"};
// Those, LZW (the default, auto, stores a short text as TEXT), and the
// short names (notes.txt gives notes.qtd) these fixtures are named for; the
// tests of the defaults name neither.
inline const std::vector<std::string> BUILT_IN = [] {
  std::vector<std::string> all = BUILT_IN_VALUES;
  all.insert(all.end(), {"--storage", "lzw", "--replace-extension"});
  return all;
}();

inline std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The qtd under test: this build's, or another one named in the
// environment (QTD_UNDER_TEST, to see a test fail on an older build).
inline std::string qtd_program() {
  const char* other = std::getenv("QTD_UNDER_TEST");
  return other != nullptr ? other : QTD_BIN;
}

// A run of the qtd under test in `dir`.
inline RunResult qtd(const std::vector<std::string>& args, const std::string& dir, const RunOptions& options = {}) {
  return run_program(qtd_program(), args, dir, options);
}

// The lines of a text, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The names in the directory `path`, in byte order.
inline std::vector<std::string> sorted_dir(const std::string& path) {
  std::vector<std::string> names = list_dir(path);
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string lzw_document(const std::string& text) {
  return expected_document(pack_codes(reference_codes(text)), size_slot(std::to_string(text.size())), true);
}

inline std::string text_document(const std::string& text) {
  return expected_document(text, size_slot(std::to_string(text.size())), false);
}
