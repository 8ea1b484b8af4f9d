// File information and thin file-system wrappers.
//
// vorn_filename_get_file_info() fills a vorn_file_info from stat() (symbolic
// links followed). Sizes and times are 64-bit on every target, so files over
// 2 GiB and dates after 2038 come out right on 32-bit x86 too. The other
// helpers answer yes/no questions about a path, or pass straight through to the
// system with its own results. All are stateless and callable from any thread.
#ifndef VIRELAN_SUPPORT_FILE_INFO_H
#define VIRELAN_SUPPORT_FILE_INFO_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

struct vorn_file_info {
  int is_directory;                // 0 or 1
  int is_regular_file;             // 0 or 1; both 0 for devices, sockets, pipes
  std::int64_t size;               // bytes
  std::int64_t modification_time;  // seconds since 1970-01-01 UTC
};

// 1 when the path could be examined and `info` was filled; otherwise 0 and
// `info` is untouched. A null `info` is reported.
int vorn_filename_get_file_info(const char *path, vorn_file_info *info);
// 1 when the path can be examined.
int vorn_file_exists(const char *path);
// 1 when the path can be examined and is a directory.
int vorn_is_directory(const char *path);
// 1 when the path can be examined and is a regular file.
int vorn_is_regular_file(const char *path);

// 0 when a directory that `relative` names below `base` (any of its
// components but the last) is a symbolic link, so that a file written or
// started by that name could land outside `base`; otherwise 1. Components that
// do not exist yet, and anything below a file that is not a directory, count
// as sound: the directory maker creates the former, nothing can be written
// below the latter. Links are never followed.
int vorn_directory_part_has_no_link(const char *base, const char *relative);

// Opens `path` with `flags` (and `mode` when it creates the file) only when it
// is a regular file, so that a FIFO, device or directory planted in its place
// neither blocks the caller nor receives what was meant for a file: the open
// does not wait (O_NONBLOCK, cleared again once the file is known to be
// regular). Callers that write add O_NOFOLLOW, so a link is never written
// through. The descriptor, or -1 with errno set (EINVAL for a file of another
// kind). Close-on-exec only when `flags` asks for it.
int vorn_open_regular_file(const char *path, int flags, mode_t mode);
// A C stream for reading on vorn_open_regular_file(path, O_RDONLY |
// O_CLOEXEC), or null.
std::FILE *vorn_fopen_regular_for_reading(const char *path);

// getcwd() into the caller's buffer: the buffer, or null on failure.
char *vorn_get_current_directory(char *buffer, int size);
// chdir(): 0 on success, -1 on failure.
int vorn_change_directory(const char *path);
// unlink(): 0 on success, -1 on failure.
int vorn_remove_file(const char *path);

#endif  // VIRELAN_SUPPORT_FILE_INFO_H
