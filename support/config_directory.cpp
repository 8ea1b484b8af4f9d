#include "support/config_directory.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/bounded_text.h"
#include "support/debug_log.h"
#include "support/directories.h"
#include "support/text_utilities.h"

namespace {


// Heap copy of the chosen directory. A replaced path is never freed: a caller
// may still hold it.
std::atomic<char *> config_directory_path{nullptr};

void report_refusal(const char *path, const char *reason) {
  bounded_text tail;
  tail.append("': ");
  tail.append(reason);
  debug_message_about("Error in vorn_client_set_up_config_directory(), refusing config directory '",
                      path, tail.c_str(), 16, module_config_directory);
}

// Why the directory that holds `path` would let someone else swap `path` for
// a directory of their own after it was checked, or null when it would not:
// it must belong to this user or root, and others (or a group not the user's
// own) may write to it only with the sticky bit set, as on /tmp.
const char *parent_refusal(const char *path, char *reason, size_t size) {
  bounded_text parent;
  parent.append(path);
  char *slash = std::strrchr(parent.text, '/');
  if (slash == nullptr) {
    parent.assign(".");
  } else {
    slash[slash == parent.text ? 1 : 0] = '\0';
  }
  struct stat info;
  if (stat(parent.c_str(), &info) != 0) return nullptr;  // the mkdir would have failed
  const uid_t me = geteuid();
  if (info.st_uid != me && info.st_uid != 0) {
    // A path longer than the reason holds is cut, never the reason's end.
    std::snprintf(reason, size, "its parent '%.300s' is owned by another user (uid %u).",
                  parent.c_str(), static_cast<unsigned>(info.st_uid));
    return reason;
  }
  const bool others_write =
      (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != getegid());
  if (others_write && (info.st_mode & S_ISVTX) == 0) {
    std::snprintf(reason, size,
                  "its parent '%.300s' is writable by others without the sticky bit (mode %04o).",
                  parent.c_str(), static_cast<unsigned>(info.st_mode & 07777));
    return reason;
  }
  return nullptr;
}

// Creates the candidate if needed, then checks that it is private and writeable.
int check_candidate(const char *candidate) {
  bounded_text line;
  line.append("Checking config directory: ");
  line.append(candidate);
  // Create first and judge afterwards, so that nobody can slip a directory of
  // their own in between the check and its use.
  bounded_text directory;
  directory.append(candidate);
  directory.append("/");
  int ok = vorn_recursive_mkdir(directory.c_str(), 0700, nullptr);
  char reason[400];
  if (ok && parent_refusal(candidate, reason, sizeof reason) != nullptr) {
    report_refusal(candidate, reason);
    ok = 0;
  }
  if (ok) ok = vorn_directory_is_private(candidate);
  if (ok) ok = vorn_create_and_check_writeable_directory(candidate, 0700, nullptr);
  if (!ok) line.append(" [FAIL]");
  debug_message(line.c_str(), 256, module_config_directory);
  return ok;
}

}  // namespace

namespace {

// Why `path` is no directory for programs to be run from, or null when it
// is one; the reason is written into `reason`. An own link is accepted only
// when `own_link_allowed`.
const char *private_directory_refusal(const char *path, bool own_link_allowed, char *reason,
                                      size_t size) {
  const uid_t me = geteuid();
  struct stat link_info;
  struct stat info;
  if (lstat(path, &link_info) != 0 || stat(path, &info) != 0) {
    std::snprintf(reason, size, "it cannot be examined (%s).", std::strerror(errno));
    return reason;
  }
  if (S_ISLNK(link_info.st_mode) && (link_info.st_uid != me || !own_link_allowed)) {
    std::snprintf(reason, size, "it is a link%s (uid %u).",
                  link_info.st_uid != me ? " owned by another user" : "",
                  static_cast<unsigned>(link_info.st_uid));
    return reason;
  }
  if (!S_ISDIR(info.st_mode)) {
    std::snprintf(reason, size, "it is not a directory.");
    return reason;
  }
  if (info.st_uid != me) {
    std::snprintf(reason, size, "it is owned by another user (uid %u).",
                  static_cast<unsigned>(info.st_uid));
    return reason;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    std::snprintf(reason, size, "it is writable by group or others (mode %04o).",
                  static_cast<unsigned>(info.st_mode & 07777));
    return reason;
  }
  return nullptr;
}

}  // namespace

int vorn_directory_is_private(const char *path) {
  struct stat info;
  // A missing or non-directory candidate is no refusal worth a report.
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  char reason[200];
  if (private_directory_refusal(path, true, reason, sizeof reason) == nullptr) return 1;
  report_refusal(path, reason);
  return 0;
}

int vorn_executables_directory_is_private(const char *path) {
  char reason[200];
  if (path == nullptr) return 0;
  if (private_directory_refusal(path, false, reason, sizeof reason) == nullptr) return 1;
  bounded_text tail;
  tail.append("': ");
  tail.append(reason);
  debug_message_about("Error in vorn_executables_directory_is_private(), refusing directory '",
                      path, tail.c_str(), 16, module_config_directory);
  return 0;
}

int vorn_client_set_up_config_directory(const char *base_name) {
  if (base_name == nullptr) return 0;
  const char *old_path = config_directory_path.load();
  if (old_path != nullptr) {
    debug_message(
        "Error in vorn_client_set_up_config_directory(), attempt to change config directory path "
        "after initial configuration.",
        4, module_config_directory);
    bounded_text details;
    details.append("Old path '");
    details.append(old_path);
    details.append("', new base name '");
    details.append(base_name);
    details.append("'");
    debug_message(details.c_str(), 256, module_config_directory);
  }

  // An empty HOME names no directory; taken literally it would put the
  // directory at the file system's root.
  const char *home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    debug_message(
        "Error in vorn_client_set_up_config_directory(), unable to fetch home directory - please "
        "set HOME environment variable and restart.",
        4, module_config_directory);
    return 0;
  }

  bounded_text candidates[4];
  candidates[0].append(home);
  candidates[0].append("/.");
  candidates[0].append(base_name);
  candidates[1].append(".");
  candidates[1].append(base_name);
  candidates[2].append("/tmp/");
  candidates[2].append(base_name);
  candidates[3].append(base_name);

  for (const bounded_text &candidate : candidates) {
    if (!check_candidate(candidate.c_str())) continue;
    char *copy = copy_text(candidate.c_str());
    if (copy == nullptr) break;
    config_directory_path = copy;
    debug_message_about("vorn_client_set_up_config_directory() - got final config directory '",
                        copy, "'", 256, module_config_directory);
    return 1;
  }
  debug_message(
      "vorn_client_set_up_config_directory() - Giving up.  Cannot create config directory.", 16,
      module_config_directory);
  return 0;
}

const char *vorn_client_get_config_directory() { return config_directory_path.load(); }

int vorn_client_cd_to_config_directory() {
  const char *path = config_directory_path.load();
  if (path == nullptr) return 0;
  if (chdir(path) == 0) return 1;
  const char *report = nullptr;
  switch (errno) {
    case EACCES:
      report = "Error in vorn_client_cd_to_config_directory(), failed due to access permissions.";
      break;
    case ENOTDIR:
      report = "Error in vorn_client_cd_to_config_directory(), target path is not a directory.";
      break;
    case ENOENT:
      report = "Error in vorn_client_cd_to_config_directory(), target path does not exist.";
      break;
    default:
      break;
  }
  if (report != nullptr) debug_message(report, 4, module_config_directory);
  return 0;
}
