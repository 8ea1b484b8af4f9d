/*
 * Writes a new version of a file into a temporary beside it and renames it over the target only
 * after the bytes are flushed and fsync'ed. begin() checks the path, works out the temporary's
 * name and creates it; write() gathers bytes in the buffer or sends large pieces straight on;
 * commit() flushes, fsyncs, closes, renames and syncs the directory. error_ keeps the first errno,
 * so every later write() and commit() fail with it. abandon() closes and unlinks whatever is still
 * owned and is used by the destructor and by failed begins and commits.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// What mkostemp replaces at the end of a name pattern.
constexpr char pattern_suffix[] = "XXXXXX";
constexpr std::size_t pattern_suffix_length = sizeof pattern_suffix - 1;

bool ends_with_pattern(const std::string &name) {
  const std::size_t n = pattern_suffix_length;
  // The size test comes first, so compare() is never given a start before the name; "a.XXXXXX"
  // matches, "XXXXX" does not.
  return name.size() >= n && name.compare(name.size() - n, n, pattern_suffix) == 0;
}

// The directory part of `path` with its final separator ("" for a bare name).
std::string directory_part(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  // "/d/a/f" gives "/d/a/", "f" gives "", "/f" gives "/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The temporary's full name for `path`, or "" when `temporary` would leave
// the target's directory or names nothing.
std::string temporary_name(const std::string &path, const char *temporary) {
  // No name given: always a pattern beside the target, such as "/d/f.XXXXXX".
  if (temporary == nullptr) return path + "." + pattern_suffix;
  const std::string directory = directory_part(path);
  std::string name(temporary);
  if (name.find('/') == std::string::npos) {
    // A bare "t" for "/d/f" becomes "/d/t", keeping the rename within one directory.
    name.insert(0, directory);
  } else if (directory_part(name) != directory) {
    // "/e/t" for "/d/f" is refused: its directory part differs.
    return std::string();
  }
  // Refused when the name is only the directory or is the target itself, which create_temporary
  // would otherwise unlink.
  if (name.size() == directory.size() || name == path) return std::string();
  return name;
}

// Makes the rename in the directory of `path` durable.
void sync_directory_of(const std::string &path) {
  std::string directory = directory_part(path);
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

vorn_atomic_file::~vorn_atomic_file() { abandon(); }

bool vorn_atomic_file::begin(const char *path, mode_t mode, const char *temporary) {
  abandon();
  error_ = 0;
  used_ = 0;
  // A trailing '/' names a directory, not a file; path[0] is checked first, so strlen() - 1 never
  // underflows.
  if (path == nullptr || path[0] == '\0' || path[std::strlen(path) - 1] == '/') {
    errno = EINVAL;
    return false;
  }
  std::string target(path);
  std::string name = temporary_name(target, temporary);
  if (name.empty()) {
    errno = EINVAL;
    return false;
  }
  // Allocated once and kept for later begins; when allocation fails, writes go straight to the
  // file.
  if (buffer_ == nullptr) buffer_.reset(new (std::nothrow) char[buffer_size]);
  temporary_ = std::move(name);
  if (!create_temporary(mode, ends_with_pattern(temporary_))) return false;
  // path_ is set only after success, so a failed begin leaves nothing begun.
  path_ = std::move(target);
  return true;
}

bool vorn_atomic_file::create_temporary(mode_t mode, bool pattern) {
  int fd;
  if (pattern) {
    // mkostemp rewrites the six X's inside temporary_, which then holds the real name that commit
    // renames.
    fd = mkostemp(&temporary_[0], O_CLOEXEC);
  } else {
    // Whatever is left under the fixed name goes; unlink never follows a link.
    if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
      temporary_.clear();
      return false;
    }
    fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    // Not ours to remove: another writer may have made it meanwhile.
    temporary_.clear();
    return false;
  }
  fd_ = fd;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    abandon();
    return false;
  }
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid()) {
    abandon();
    errno = EPERM;
    return false;
  }
  // The file is created 0600; fchmod gives `mode` exactly, with no umask applied.
  if (fchmod(fd, mode) != 0) {
    abandon();
    return false;
  }
  return true;
}

bool vorn_atomic_file::fail() {
  // Only the first failure is stored; a zero errno is kept as EIO, so error_ never stays 0 after a
  // failure.
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  errno = error_;
  return false;
}

bool vorn_atomic_file::write_through(const char *bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd_, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) {
      errno = EIO;
      return fail();
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool vorn_atomic_file::write(const void *data, std::size_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (error_ != 0) return fail();
  if (length == 0) return true;
  const char *bytes = static_cast<const char *>(data);
  // With used_ at 60,000, a 5,000-byte piece still fits in the 65,536 bytes and is only copied.
  if (buffer_ != nullptr && length <= buffer_size - used_) {
    std::memcpy(buffer_.get() + used_, bytes, length);
    used_ += length;
    return true;
  }
  if (!flush()) return false;
  // After the flush the buffer is empty; a piece of buffer_size or more skips it.
  if (buffer_ != nullptr && length < buffer_size) {
    std::memcpy(buffer_.get(), bytes, length);
    used_ = length;
    return true;
  }
  return write_through(bytes, length);
}

bool vorn_atomic_file::flush() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (error_ != 0) return fail();
  const std::size_t pending = used_;
  // Cleared before writing, so a failed write is not sent again; the failure stays in error_.
  used_ = 0;
  return pending == 0 || write_through(buffer_.get(), pending);
}

bool vorn_atomic_file::commit() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // On disk before it takes the name, so that a crash leaves one whole
  // version or the other.
  if (flush() && fsync(fd_) != 0) fail();
  const int fd = fd_;
  // Cleared before close, so abandon() does not close the descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0) fail();
  if (error_ == 0 && std::rename(temporary_.c_str(), path_.c_str()) != 0) fail();
  if (error_ != 0) {
    abandon();
    errno = error_;
    return false;
  }
  temporary_.clear();
  sync_directory_of(path_);
  path_.clear();
  return true;
}

void vorn_atomic_file::abandon() {
  // close and unlink may change errno, which callers read to learn the first failure.
  const int saved = errno;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  path_.clear();
  used_ = 0;
  errno = saved;
}

bool vorn_atomic_write_file(const char *path, const void *data, std::size_t length, mode_t mode,
                            const char *temporary) {
  vorn_atomic_file file;
  if (!file.begin(path, mode, temporary)) return false;
  // The result is left to commit(), which fails with any error write() stored.
  file.write(data, length);
  return file.commit();
}
