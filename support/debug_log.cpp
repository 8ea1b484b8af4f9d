#include "support/debug_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "support/bounded_text.h"
#include "support/file_info.h"
#include "support/text_utilities.h"

std::atomic<int> debug_level{1};
std::atomic<int> debug_messages_enabled{1};
std::atomic<int> debug_category_mask{0};

vorn_signal_safe_logfile debug_logfile;

namespace {

constexpr int depth_limit = 25;
// A rotation holds its exclusive lock on the log for one rename; a writer that
// meets it waits this many times this long (50 ms in all) before it writes
// without the shared lock.
constexpr int log_lock_attempts = 50;
constexpr useconds_t log_lock_retry_us = 1000;

// 1 when `fd` is the file now at `path` (not one renamed away since).
bool same_file(int fd, const char *path) {
  struct stat open_file, named;
  return fstat(fd, &open_file) == 0 && lstat(path, &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Guards the names and the opening of the log. Never held while a message is
// written, so the reports made while opening can go through debug_log().
std::mutex log_state_mutex;
char *logfile_path = nullptr;           // heap copy, or null
char *logfile_autoopen_name = nullptr;  // heap copy, or null
std::atomic<int> logfile_failed{0};
// Bytes written by debug_log() since the log was opened, and whether the line
// that ends the run's log was written.
std::atomic<long long> run_bytes{0};
std::atomic<int> budget_spent{0};

void forget_names() {
  std::free(logfile_path);
  logfile_path = nullptr;
  std::free(logfile_autoopen_name);
  logfile_autoopen_name = nullptr;
}

// Replaces one of the two names; refused while the log is open.
void set_name(char **slot, const char *value, const char *refusal) {
  {
    std::lock_guard<std::mutex> hold(log_state_mutex);
    if (debug_logfile.descriptor.load() < 0) {
      forget_names();
      logfile_failed = 0;
      *slot = copy_text(value);
      return;
    }
  }
  debug_message(refusal, 4, module_debug_log);
}

// The message filter: nothing while disabled or when every bit is masked;
// verbose messages (bit 256) need level 3, the others level 1.
bool passes_filter(int category) {
  if (!debug_messages_enabled.load()) return false;
  const int bits = category & ~debug_category_mask.load();
  if (bits == 0) return false;
  return debug_level.load() >= ((bits & 256) ? 3 : 1);
}

}  // namespace

void debug_messages_enable() { debug_messages_enabled = 1; }
void debug_messages_disable() { debug_messages_enabled = 0; }
void set_debug_category_mask(int mask) { debug_category_mask = mask; }

void debug_log(const char *format, ...) {
  if (debug_logfile.descriptor.load() < 0) {
    if (logfile_failed.load()) return;
    vorn_client_check_debug_logfile();
    if (logfile_failed.load() || debug_logfile.descriptor.load() < 0) return;
  }
  char buffer[debug_log_max_message];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const long long length = static_cast<long long>(std::strlen(buffer));
  if (run_bytes.fetch_add(length) + length > debug_log_run_budget) {
    if (budget_spent.exchange(1) == 0) {
      char notice[200];
      std::snprintf(notice, sizeof notice,
                    "Further messages of this run are left out: the debug log reached its budget "
                    "of %lld bytes.\n",
                    debug_log_run_budget);
      debug_logfile.write(notice);
    }
    return;
  }
  debug_logfile.write(buffer);
}

void debug_message(const char *text, int category, int module) {
  (void)module;
  if (passes_filter(category)) debug_log("%s\n", text);
}

void debug_message_about(const char *before, const char *subject, const char *after, int category,
                         int module) {
  if (!passes_filter(category)) return;
  bounded_text text;
  if (before != nullptr) text.append(before);
  if (subject != nullptr) text.append(subject);
  if (after != nullptr) text.append(after);
  debug_message(text.c_str(), category, module);
}

void debug_message_prebuilt(const char *line, int category) {
  if (passes_filter(category) && debug_logfile.descriptor.load() >= 0) debug_logfile.write(line);
}

int vorn_rotate_debug_logfile(const char *path, long long limit) {
  if (path == nullptr) return 0;
  const int fd = vorn_open_regular_file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct stat info;
  int result = 0;
  if (fstat(fd, &info) != 0 || info.st_size <= limit) {
    result = 0;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = debug_log_in_use;
  } else if (!same_file(fd, path)) {
    // Renamed or replaced since it was opened: someone else rotated it.
    result = 0;
  } else {
    std::string old_copy = std::string(path) + ".old";
    result = std::rename(path, old_copy.c_str()) == 0 ? 1 : -1;
  }
  ::close(fd);  // ends the exclusive lock, after the rename
  return result;
}

void vorn_client_set_debug_logfile_name(const char *path) {
  set_name(&logfile_path, path,
           "Error in vorn_client_set_debug_logfile_name(), logfile already open.");
}

void vorn_client_set_autoopen_debug_logfile_name(const char *name) {
  set_name(&logfile_autoopen_name, name,
           "Error in vorn_client_set_autoopen_debug_logfile_name(), logfile already open.");
}

namespace {
// The log cannot carry this one: a link or a FIFO put where the log belongs
// would otherwise leave the player without a word.
void refuse_on_stderr(const char *path) {
  bounded_text line;
  line.append("Error in vorn_client_try_open_debug_logfile(), refusing logfile '");
  line.append(path);
  line.append("': it is a link or not a regular file.\n");
  if (::write(STDERR_FILENO, line.c_str(), std::strlen(line.c_str())) < 0) return;
}
}  // namespace

void vorn_client_try_open_debug_logfile() {
  bounded_text report;
  int category = 256;
  {
    std::lock_guard<std::mutex> hold(log_state_mutex);
    if (debug_logfile.descriptor.load() >= 0) {
      report.assign("Error in vorn_client_try_open_debug_logfile(), logfile already open.");
      category = 4;
    } else if (logfile_path != nullptr) {
      const bool opened = debug_logfile.open_file(logfile_path);
      struct stat planted;
      if (!opened && lstat(logfile_path, &planted) == 0 && !S_ISREG(planted.st_mode))
        refuse_on_stderr(logfile_path);
      run_bytes = 0;
      budget_spent = 0;
      logfile_failed = opened ? 0 : 1;
      report.assign(opened ? "vorn_client_try_open_debug_logfile() opened logfile '"
                           : "vorn_client_try_open_debug_logfile() failed to open logfile '");
      report.append(logfile_path);
      report.append("'");
    } else {
      const bool opened = debug_logfile.open_duplicate(STDOUT_FILENO);
      run_bytes = 0;
      budget_spent = 0;
      logfile_failed = opened ? 0 : 1;
      report.assign(
          opened ? "vorn_client_try_open_debug_logfile() - using STDOUT."
                 : "vorn_client_try_open_debug_logfile() - unable to use STDOUT for log data.");
    }
  }
  debug_message(report.c_str(), category, module_debug_log);
}

int vorn_client_send_debug_log_to_stderr() {
  std::lock_guard<std::mutex> hold(log_state_mutex);
  // Standard error is no file of ours: it is neither rotated nor checked.
  forget_names();
  const int opened = debug_logfile.open_duplicate(STDERR_FILENO);
  run_bytes = 0;
  budget_spent = 0;
  logfile_failed = opened ? 0 : 1;
  return opened;
}

void vorn_client_check_debug_logfile() {
  {
    std::lock_guard<std::mutex> hold(log_state_mutex);
    if (debug_logfile.descriptor.load() >= 0 || logfile_failed.load()) return;
    if (logfile_path == nullptr && logfile_autoopen_name != nullptr) {
      bounded_text path;
      path.append("/tmp/");
      path.append(logfile_autoopen_name);
      logfile_path = copy_text(path.c_str());
    }
  }
  vorn_client_try_open_debug_logfile();
}

void vorn_client_debug_logfile_close() {
  {
    std::lock_guard<std::mutex> hold(log_state_mutex);
    if (debug_logfile.descriptor.load() >= 0) {
      debug_logfile.close();
      forget_names();
      logfile_failed = 0;
      return;
    }
  }
  debug_message("Error in vorn_client_debug_logfile_close(), no logfile open.", 4,
                module_debug_log);
}

int vorn_client_debug_logfile_is_open() { return debug_logfile.descriptor.load() >= 0; }

const char *vorn_client_get_debug_logfile_autoopen_name() { return logfile_autoopen_name; }

const char *vorn_client_get_debug_logfile_path() {
  vorn_client_check_debug_logfile();
  return logfile_path;
}

int vorn_client_get_debug_logfile_failed() {
  vorn_client_check_debug_logfile();
  return logfile_failed.load();
}

int vorn_signal_safe_logfile::open_file(const char *path) {
  close();
  int fd = -1;
  for (int attempt = 0; attempt < log_lock_attempts; ++attempt) {
    // Not close-on-exec: a program the launcher execs keeps writing to the log.
    // Never through a link, and never into a FIFO that would block every write.
    fd = vorn_open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (fd < 0) break;
    // The shared lock tells a rotating launcher that this file is being
    // written; a program exec'ed later keeps it with the descriptor. Refused
    // only while a rotation holds the exclusive lock, for its one rename.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      if (same_file(fd, path)) break;
    } else if (attempt + 1 == log_lock_attempts) {
      break;  // written without the lock rather than not at all
    } else {
      usleep(log_lock_retry_us);
    }
    // Not the file at `path` (a rotation moved it away), or locked: again.
    ::close(fd);
    fd = -1;
  }
  descriptor = fd;
  return fd >= 0 ? 1 : 0;
}

int vorn_signal_safe_logfile::open_duplicate(int fd) {
  close();
  const int copy = ::dup(fd);
  descriptor = copy;
  return copy >= 0 ? 1 : 0;
}

void vorn_signal_safe_logfile::close() {
  const int fd = descriptor.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int vorn_signal_safe_logfile::write(const char *text) {
  const int current = depth.load();
  if (current > depth_limit) return 0;
  if (current == depth_limit) {
    // The report below comes back here (when this is the debug log) and is
    // dropped by the test above.
    depth.fetch_add(1);
    debug_message("Error in vorn_signal_safe_logfile::write(), recursion limiter triggered.", 2,
                  module_signal_safe_log);
    depth.fetch_sub(1);
    return 0;
  }
  depth.fetch_add(1);
  if (text == nullptr) text = "(null)";
  const ssize_t written = ::write(descriptor.load(), text, std::strlen(text));
  if (written >= 0) {
    write_failed = 0;
    depth.fetch_sub(1);
    return 1;
  }
  if (!write_failed.load()) {
    debug_message("Error in vorn_signal_safe_logfile::write(), write failed.", 2,
                  module_signal_safe_log);
    write_failed = 1;
  }
  depth.fetch_sub(1);
  return 0;
}

int vorn_signal_safe_logfile::write_int(int value) {
  char digits[16];
  int pos = static_cast<int>(sizeof digits) - 1;
  digits[pos] = '\0';
  // Work on the magnitude as unsigned so that INT_MIN needs no special case.
  unsigned int magnitude =
      value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  do {
    digits[--pos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--pos] = '-';
  return write(digits + pos);
}
