#include "file/file.h"

#include <sys/file.h>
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

bool read_bounded(int fd, uint64_t max_size, std::vector<uint8_t>* bytes, int* mode) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (mode != nullptr) *mode = input_mode(info);
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > max_size) {
    errno = EFBIG;
    return false;
  }
  try {
    if (S_ISREG(info.st_mode)) bytes->reserve(static_cast<size_t>(info.st_size));
    uint8_t block[1 << 16];
    for (;;) {
      const ssize_t got = read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      if (static_cast<uint64_t>(got) > max_size - bytes->size()) {
        errno = EFBIG;
        return false;
      }
      bytes->insert(bytes->end(), block, block + got);
    }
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
