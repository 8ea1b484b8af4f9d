// vorn_atomic_file: replaces a file so that its name always holds either the
// old version or the whole new one, after a crash or a power loss as well.
//
// The new version is written to a temporary file in the target's directory (so
// that the final rename is one step on one file system) and becomes the file
// in commit(): the bytes are flushed, fsync'ed, the temporary is renamed over
// the target and the directory is fsync'ed so that the rename itself is on
// disk. Any failure, and an abandon() or the destructor before commit(),
// removes the temporary and leaves the target as it was.
//
// The temporary is always a file this call created (O_CREAT | O_EXCL, or
// mkostemp for a name pattern), never opened through a symbolic link, and
// checked to be a regular file of this user with a single name, so that
// nothing planted under its name (a link to another file, a hard link, a
// FIFO) is followed or written. The rename replaces whatever is under the
// target's name, so a symbolic link there is replaced, not written through.
//
// Edge rules:
// - write() collects bytes in a buffer, so a failure may surface only in a
//   later write() or in commit(). The first failure is kept: every write()
//   after it and commit() return false, so a caller may write many pieces and
//   check commit() alone.
// - On false, errno tells the first failure.
// - A failed fsync of the directory after the rename does not fail commit():
//   the name already gives the new file, and the old one cannot come back.
//
// An object writes one file at a time, owns the temporary's descriptor and
// name while it does, and belongs to one thread; objects writing different
// files may run on any threads.
#ifndef VIRELAN_SUPPORT_ATOMIC_FILE_H
#define VIRELAN_SUPPORT_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

class vorn_atomic_file {
 public:
  // Bytes collected before they go to the file: large enough that a manifest
  // of 100,000 short lines costs about a hundred write calls.
  static constexpr std::size_t buffer_size = 64 * 1024;

  vorn_atomic_file() = default;
  // Abandons a version that was not committed.
  ~vorn_atomic_file();
  vorn_atomic_file(const vorn_atomic_file &) = delete;
  vorn_atomic_file &operator=(const vorn_atomic_file &) = delete;

  // Starts a new version of `path`, whose permission bits will be `mode`
  // exactly, whatever the umask. `temporary` names the temporary file:
  // - null: `path` + ".XXXXXX";
  // - a name ending in "XXXXXX": a pattern, those six characters made unique;
  // - any other name: fixed. A file left under it by a writer that was killed
  //   (or planted there) is removed first, so the caller must make sure that
  //   no other writer uses that name at the same time.
  // A bare name is placed in `path`'s directory; a name with a directory part
  // must have the same directory part as `path` (EINVAL otherwise). false when
  // the temporary cannot be created. A version already begun is abandoned.
  bool begin(const char *path, mode_t mode, const char *temporary = nullptr);

  // Appends `length` bytes to the new version. false once anything has failed,
  // and when nothing was begun.
  bool write(const void *data, std::size_t length);

  // Hands the collected bytes to the file. Needed only before using
  // descriptor() after write().
  bool flush();

  // The temporary's descriptor, open for reading and writing, or -1 when
  // nothing was begun: for a caller that writes through another layer (zlib)
  // or reads back what it wrote. It stays owned by this object; do not close
  // it, and flush() between write() and direct use.
  int descriptor() const { return fd_; }

  // The temporary's path while a version is being written, "" otherwise.
  const char *temporary_path() const { return temporary_.c_str(); }

  // Makes the new version the file (see above). true when `path` names the
  // complete new file; on false the temporary is gone and `path` is as it
  // was. Either way nothing is begun afterwards.
  bool commit();

  // Drops the new version: closes and removes the temporary. errno is kept.
  // Nothing to do when nothing was begun.
  void abandon();

 private:
  bool fail();
  bool write_through(const char *bytes, std::size_t length);
  bool create_temporary(mode_t mode, bool pattern);

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  // errno of the first failure; 0 while all went well.
  int error_ = 0;
  // Null when it could not be allocated: writes then go straight to the file.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// `length` bytes of `data` as the new contents of `path`: begin(), write()
// and commit() in one call, with the same arguments and results.
bool vorn_atomic_write_file(const char *path, const void *data, std::size_t length, mode_t mode,
                            const char *temporary = nullptr);

#endif  // VIRELAN_SUPPORT_ATOMIC_FILE_H
