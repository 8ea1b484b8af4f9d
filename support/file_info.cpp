/*
 * Answers questions about paths with stat() and lstat(), and opens files only when they turn out
 * to be regular files. A null or unreachable path makes the queries return 0 instead of reporting
 * anything. vorn_open_regular_file is the opener, and vorn_fopen_regular_for_reading wraps its
 * descriptor in a stdio stream.
 */
#include "support/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/debug_log.h"

int vorn_filename_get_file_info(const char *path, vorn_file_info *info) {
  if (info == nullptr) {
    debug_message("Error in vorn_filename_get_file_info(), NULL dest.", 4, module_helpers);
    return 0;
  }
  struct stat st;
  // A null path or a failed stat leaves *info unchanged.
  if (path == nullptr || stat(path, &st) != 0) return 0;
  info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
  info->is_regular_file = S_ISREG(st.st_mode) ? 1 : 0;
  info->size = static_cast<std::int64_t>(st.st_size);
  info->modification_time = static_cast<std::int64_t>(st.st_mtime);
  return 1;
}

int vorn_file_exists(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

int vorn_is_directory(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int vorn_is_regular_file(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Checks each directory component of `relative` below `base` with lstat, which does not follow
// links; base itself is not checked. Example: base "/a" with relative "b//c/f" checks /a/b and
// then /a/b/c, never f. Returns 0 on a link or on an lstat error other than ENOENT.
int vorn_directory_part_has_no_link(const char *base, const char *relative) {
  if (base == nullptr || relative == nullptr) return 0;
  std::string path(base);
  const char *p = relative;
  for (;;) {
    while (*p == '/') ++p;
    const char *slash = std::strchr(p, '/');
    // The last component is the file itself, not part of its directory.
    if (slash == nullptr) return 1;
    path += '/';
    path.append(p, static_cast<size_t>(slash - p));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 1 : 0;
    if (S_ISLNK(st.st_mode)) return 0;
    // Nothing can be reached below a file that is not a directory: writing
    // there fails on its own.
    if (!S_ISDIR(st.st_mode)) return 1;
    p = slash + 1;
  }
}

int vorn_open_regular_file(const char *path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting, as it would on a FIFO with no writer, before fstat can
  // reject the file.
  const int fd = ::open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st;
  // Testing the open descriptor rather than the path means the file that was checked is the file
  // that is returned.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Nonblocking mode is cleared again unless the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

std::FILE *vorn_fopen_regular_for_reading(const char *path) {
  const int fd = vorn_open_regular_file(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::FILE *file = fdopen(fd, "rb");
  // When fdopen fails, the descriptor is closed here, because no stream owns it.
  if (file == nullptr) ::close(fd);
  return file;
}

char *vorn_get_current_directory(char *buffer, int size) {
  if (buffer == nullptr || size <= 0) return nullptr;
  // getcwd returns null when the path does not fit in `size` bytes.
  return getcwd(buffer, static_cast<size_t>(size));
}

int vorn_change_directory(const char *path) { return chdir(path); }

int vorn_remove_file(const char *path) { return unlink(path); }
