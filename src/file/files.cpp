#include "file/file.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdio_ext.h>
#include <unistd.h>

FILE* open_input_file(const char* name) {
  FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

long file_length(FILE* file) {
  const long length = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  std::rewind(file);
  return length;
}

namespace {

// Asks for huge pages under the 2 MiB pages that `block` covers, so that
// a large file is read into a few pages rather than thousands.
void advise_huge_pages(void* block, size_t size) {
  constexpr uintptr_t HUGE_PAGE = 2u << 20;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // advice only
}

// The first read of what is not a regular file.
constexpr size_t FIRST_READ = size_t{1} << 16;

}  // namespace

bool read_bounded(int fd, uint64_t max_size, std::vector<uint8_t>* bytes, int* mode, const struct stat* known) {
  struct stat info;
  if (known != nullptr) info = *known;
  else if (fstat(fd, &info) != 0) return false;
  if (mode != nullptr) *mode = input_mode(info);
  const bool regular = S_ISREG(info.st_mode);
  if (regular && static_cast<uint64_t>(info.st_size) > max_size) {
    errno = EFBIG;
    return false;
  }
  try {
    // Straight into `bytes`: a regular file in one read of its length and
    // a byte more (a short read is its end, so one that grew is read on),
    // anything else in reads that double, never past max_size + 1 bytes.
    const uint64_t most = max_size + 1;
    uint64_t want = std::min<uint64_t>(regular ? static_cast<uint64_t>(info.st_size) + 1 : FIRST_READ, most);
    size_t have = 0;
    bytes->clear();
    for (;;) {
      if (bytes->size() < want) {
        // The advice before the first touch of the pages.
        bytes->reserve(static_cast<size_t>(want));
        advise_huge_pages(bytes->data(), bytes->capacity());
        bytes->resize(static_cast<size_t>(want));
      }
      const ssize_t got = read(fd, bytes->data() + have, static_cast<size_t>(want) - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      have += static_cast<size_t>(got);
      if (have > max_size) {
        errno = EFBIG;
        return false;
      }
      if (got == 0 || (regular && have < want)) break;
      if (have == want) want = std::min(2 * want, most);
    }
    bytes->resize(have);
    return true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

bool lock_file(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno == ENOLCK || errno == EOPNOTSUPP) return true;
    if (errno != EINTR) return false;
  }
  return true;
}

bool close_standard_output() {
  // Both states are taken before fclose, after which the stream may not be used.
  const bool pending = __fpending(stdout) != 0;
  const bool failed_before = std::ferror(stdout) != 0;
  errno = 0;
  const bool close_failed = std::fclose(stdout) != 0;
  if (!failed_before && !close_failed) return true;
  // Nothing was written to a standard output that was never open.
  if (!failed_before && !pending && errno == EBADF) return true;
  if (!close_failed) errno = 0;
  return false;
}

bool write_all_at(int fd, uint64_t offset, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size != 0) {
    // pwrite may take only part: if 4 of 10 bytes go out, the next round writes 6 at offset + 4.
    const ssize_t wrote = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    bytes += wrote;
    size -= static_cast<size_t>(wrote);
    offset += static_cast<uint64_t>(wrote);
  }
  return true;
}
