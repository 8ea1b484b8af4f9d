#include "updater/file_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "support/bounded_text.h"
#include "support/directories.h"
#include "support/file_info.h"
#include "support/text_utilities.h"
#include "support/threads.h"
#include "updater/remote_manifest.h"
#include "updater/sha256_text.h"
#include "updater/update_layout.h"
#include "updater/updater_text.h"

namespace {

void replace(char **field, const char *text) {
  std::free(*field);
  *field = copy_text(text);
}

// Read size when bytes already on disk are hashed (a resumed prefix, or the
// whole file when the streamed digest missed a block): large reads keep the
// hash, not the system calls, the cost.
constexpr size_t digest_read_block = 256 * 1024;

// Hashes bytes [from, to) of `fd` (to the end when it comes first) into
// `context`; the number of bytes hashed, or -1 when they cannot be read.
long long digest_range(EVP_MD_CTX *context, int fd, long long from, long long to) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[digest_read_block]);
  if (buffer == nullptr) return -1;
  long long offset = from;
  while (offset < to) {
    const long long want = to - offset < static_cast<long long>(digest_read_block)
                               ? to - offset
                               : static_cast<long long>(digest_read_block);
    ssize_t n = ::pread(fd, buffer.get(), static_cast<size_t>(want), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    if (EVP_DigestUpdate(context, buffer.get(), static_cast<size_t>(n)) != 1) return -1;
    offset += n;
  }
  return offset - from;
}

// The SHA-256 of the whole file behind `fd`, read from its start, as
// lower-case hex. 0 when it cannot be read.
int sha256_hex_of(int fd, char hex[sha256_hex_size + 1]) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  int ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
           digest_range(context, fd, 0, LLONG_MAX) >= 0 && finish_sha256_hex(context, hex);
  EVP_MD_CTX_free(context);
  return ok;
}

// Opens `path` without following a link and without blocking on a FIFO; -1
// unless it is a regular file of this user with a single name, so that no
// file planted under our name (a link to the player's documents, a hard link,
// a FIFO) is ever read, cut or written.
int open_own_file(const char *path, int flags) {
  const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Creates the temporary file's directories and proves the file usable, without
// emptying it (it may hold an interrupted download). Something else under its
// name (a link, a FIFO) is removed, never followed, and a new file made.
int temp_file_usable(const char *path) {
  if (!vorn_recursive_mkdir(path, 0700, nullptr)) return 0;
  int fd = open_own_file(path, O_WRONLY | O_CREAT);
  if (fd < 0) {
    if (::unlink(path) != 0 && errno != ENOENT) return 0;
    fd = open_own_file(path, O_WRONLY | O_CREAT | O_EXCL);
  }
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

// The resume record of `entry`, as written and as compared.
void record_text(bounded_text &out, const ketu_file_entry *entry) {
  char size[32];
  std::snprintf(size, sizeof size, "%lld\n", static_cast<long long>(entry->size));
  out.clear();
  out.append("virelan resume record 1\n");
  out.append(size);
  out.append(entry->hash != nullptr ? entry->hash : "");
  out.append("\n");
  out.append(entry->name);
  out.append("\n");
}

// Reads a resume record (at most resume_record_limit bytes) into `out`; 0 when
// there is none to read, or a file too large to be one.
int read_record(const char *path, std::string *out) {
  const int fd = open_own_file(path, O_RDONLY);
  if (fd < 0) return 0;
  char buffer[512];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out->size() + static_cast<size_t>(n) > ketu_file_updater::resume_record_limit) {
      ::close(fd);
      return n == 0;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Writes `text` to `path` through `temporary` and a rename, on disk before it
// counts: a record that names the wrong entry would splice two files.
int write_record(const char *path, const char *temporary, const bounded_text &text) {
  if (::unlink(temporary) != 0 && errno != ENOENT) return 0;
  const int fd = open_own_file(temporary, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return 0;
  int ok = 1;
  for (int written = 0; ok && written < text.length;) {
    ssize_t n = ::write(fd, text.c_str() + written, static_cast<size_t>(text.length - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = 0;
    if (n > 0) written += static_cast<int>(n);
  }
  if (ok && fsync(fd) != 0) ok = 0;
  if (::close(fd) != 0) ok = 0;
  if (ok && std::rename(temporary, path) != 0) ok = 0;
  if (!ok) ::unlink(temporary);
  return ok;
}

}  // namespace

std::time_t ketu_file_updater::default_clock() { return std::time(nullptr); }

ketu_file_updater::~ketu_file_updater() {
  std::free(manifest_path);
  std::free(temp_path);
  std::free(destination_path);
  ketu_free_entry_list(exclude_list);
  EVP_MD_CTX_free(digest_);
}

void ketu_file_updater::report(const char *text) {
  if (message_callback != nullptr) message_callback(user_data, text);
}

void ketu_file_updater::report_about(const char *before, const char *subject, const char *after) {
  bounded_text text;
  text.append(before);
  text.append(subject);
  text.append(after);
  report(text.c_str());
}

int ketu_file_updater::set_destination_path(const char *path) {
  replace(&destination_path, path);
  if (destination_path == nullptr) return 0;
  return vorn_create_and_check_writeable_directory(destination_path, 0700, nullptr);
}

int ketu_file_updater::set_temp_file(const char *path) {
  replace(&temp_path, path);
  if (temp_path == nullptr) return 0;
  return temp_file_usable(temp_path);
}

int ketu_file_updater::load_manifest(const char *path) {
  replace(&manifest_path, path);
  int count = manifest.load_file(path);
  if (count < 0) return 0;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Loaded %d entries from current manifest file '", count);
    report_about(text, path, "'.");
  }
  entries_loaded = count;
  int kept = manifest.prune_missing(destination_path);
  if (kept != count && verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.", kept);
    report(text);
  }
  entries_kept = kept;
  return 1;
}

int ketu_file_updater::compare_entry(const ketu_file_entry *remote) {
  const ketu_file_entry *local = manifest.find_entry(remote->name);
  if (local != nullptr) {
    if (local->size == remote->size && local->hash != nullptr && remote->hash != nullptr &&
        std::strcmp(local->hash, remote->hash) == 0)
      return 0;
    if (verbose) {
      char text[1024];
      std::snprintf(text, sizeof text, "Expected %8d, ", static_cast<int>(remote->size));
      report_about(text, remote->hash, "");
      std::snprintf(text, sizeof text, "Previous %8d, ", static_cast<int>(local->size));
      bounded_text line;
      line.append(text);
      line.append(local->hash);
      line.append(" - file '");
      line.append(remote->name);
      line.append("'");
      report(line.c_str());
    }
    return 1;
  }
  if (verbose) report_about("File '", remote->name, "' missing, should update.");
  return 1;
}

int ketu_file_updater::needs_update(const ketu_file_entry *remote) {
  if (compare_entry(remote) == 0) return 0;
  if (filter_callback != nullptr) return filter_callback(remote->name, remote);
  return 1;
}

int ketu_file_updater::download_entry(const char *host, const char *root, const char *name) {
  vorn_http_downloader downloader;
  downloader.progress_callback = on_download_progress;
  downloader.file_tap = on_file_block;
  downloader.callback_user = this;
  downloader.set_connection(host, port, 0);
  downloader.deadline = deadline;
  downloader.expected_size = expected_size_;
  downloader.resume_from = resume_from_;
  bounded_text request;
  request.append(root);
  request.append("/");
  request.append(name[0] == '/' ? name + 1 : name);
  if (verbose) report_about("Starting download of file '", request.c_str(), "'.");
  const int result = downloader.download(host, request.c_str(), temp_path);
  last_failure_ = downloader.failure;
  return result;
}

// The refusal of list names knows these two by name (update_layout.h).
static_assert(update_layout_detail::joins(resume_record_name, download_file_name,
                                          ketu_file_updater::resume_record_suffix));
static_assert(update_layout_detail::joins(resume_record_temporary_name, resume_record_name,
                                          ".tmp"));

void ketu_file_updater::record_path(bounded_text &out, bool temporary) const {
  out.clear();
  out.append(temp_path);
  out.append(resume_record_suffix);
  if (temporary) out.append(".tmp");
}

long long ketu_file_updater::partial_size(long long size) {
  const int fd = open_own_file(temp_path, O_RDONLY);
  if (fd < 0) return 0;
  struct stat info;
  const long long have = fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
  ::close(fd);
  // A complete file is fetched again: asking for the bytes after its end
  // gets a 416, and its check already failed once.
  return have > 0 && have < size ? have : 0;
}

void ketu_file_updater::discard_partial() {
  bounded_text record;
  record_path(record, false);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    report_about("Unable to remove resume record '", record.c_str(), "'.");
  empty_temp_file();
}

long long ketu_file_updater::prepare_resume(const ketu_file_entry *entry) {
  bounded_text record, expected;
  record_path(record, false);
  record_text(expected, entry);
  std::string found;
  const bool have_record = read_record(record.c_str(), &found);
  if (have_record && found == expected.c_str()) {
    const long long have = partial_size(entry->size);
    if (have > 0) {
      char text[1024];
      std::snprintf(text, sizeof text, "' from byte %lld of %lld.", have,
                    static_cast<long long>(entry->size));
      report_about("Resuming download of file '", entry->name, text);
      return have;
    }
  } else if (have_record && partial_size(LLONG_MAX) > 0) {
    // Whatever the temporary file holds belongs to another entry (or an older
    // build of this one).
    report_about("Discarding an interrupted download that does not belong to file '", entry->name,
                 "'.");
  }
  start_from_zero(entry);
  return 0;
}

void ketu_file_updater::start_from_zero(const ketu_file_entry *entry) {
  bounded_text record, temporary, expected;
  record_path(record, false);
  record_path(temporary, true);
  record_text(expected, entry);
  // The old record goes first and the new one is written only once the file
  // is empty: a record never names bytes of another entry.
  discard_partial();
  if (!write_record(record.c_str(), temporary.c_str(), expected))
    report_about("Unable to write resume record '", record.c_str(),
                 "'; an interrupted download will start again from the beginning.");
}

int ketu_file_updater::digest_file_prefix(long long end) {
  const int fd = open_own_file(temp_path, O_RDONLY);
  if (fd < 0) return 0;
  const long long n = digest_range(digest_, fd, hashed_to_, end);
  ::close(fd);
  if (n != end - hashed_to_) return 0;
  hashed_to_ = end;
  return 1;
}

void ketu_file_updater::on_file_block(void *self, long long offset, const char *data, int length) {
  auto *u = static_cast<ketu_file_updater *>(self);
  if (u->digest_ == nullptr || !u->digest_ok_) return;
  if (offset < u->hashed_to_) {
    // The body started over (a 200 answered the range): so does the digest.
    u->digest_ok_ = EVP_DigestInit_ex(u->digest_, EVP_sha256(), nullptr) == 1;
    u->hashed_to_ = 0;
  }
  // The bytes already on disk before a resumed body, hashed once.
  if (u->digest_ok_ && offset > u->hashed_to_) u->digest_ok_ = u->digest_file_prefix(offset);
  if (u->digest_ok_)
    u->digest_ok_ = EVP_DigestUpdate(u->digest_, data, static_cast<size_t>(length)) == 1;
  if (u->digest_ok_) u->hashed_to_ += length;
}

int ketu_file_updater::fetch_entry(const char *host, const char *root,
                                   const ketu_file_entry *entry) {
  resume_from_ = prepare_resume(entry);
  if (check_sha256 && digest_ == nullptr) digest_ = EVP_MD_CTX_new();
  bool restarted = false;
  int pause_ms = first_retry_pause_ms;
  for (int attempt = 1;; ++attempt) {
    digest_ok_ = digest_ != nullptr && EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) == 1;
    hashed_to_ = 0;
    if (download_entry(host, root, entry->name)) return 1;
    if (last_failure_ == vorn_http_downloader::failed_range && !restarted) {
      // The server did not give the rest as asked: once more, the whole file.
      report_about("Restarting download of file '", entry->name, "' from the beginning.");
      restarted = true;
      start_from_zero(entry);
      resume_from_ = 0;
      --attempt;
      continue;
    }
    if (last_failure_ != vorn_http_downloader::failed_network || attempt >= download_attempts)
      return 0;
    char text[1024];
    std::snprintf(text, sizeof text, "' in %d s (attempt %d of %d).", pause_ms / 1000, attempt + 1,
                  download_attempts);
    report_about("Retrying download of file '", entry->name, text);
    (sleep_ms != nullptr ? sleep_ms : vorn_sleep_ms)(pause_ms);
    pause_ms *= 2;
    resume_from_ = partial_size(entry->size);
  }
}

void ketu_file_updater::empty_temp_file() {
  // Emptied rather than removed: the file stays as set_temp_file() made it.
  // Never through a link: only our own file is cut.
  if (temp_path == nullptr) return;
  const int fd = open_own_file(temp_path, O_WRONLY);
  if (fd < 0) {
    if (errno != ENOENT) report_about("Unable to empty temporary download file '", temp_path, "'.");
    return;
  }
  if (ftruncate(fd, 0) != 0)
    report_about("Unable to empty temporary download file '", temp_path, "'.");
  ::close(fd);
}

int ketu_file_updater::verify_download(const ketu_file_entry *entry) {
  int fd = open_own_file(temp_path, O_RDONLY);
  if (fd < 0) return 0;
  struct stat info;
  int ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok && info.st_size != static_cast<off_t>(entry->size)) {
    char text[1024];
    std::snprintf(text, sizeof text, "' arrived with %lld bytes instead of the %d the list gives.",
                  static_cast<long long>(info.st_size), static_cast<int>(entry->size));
    report_about("File '", entry->name, text);
    ok = 0;
  }
  // A signed list vouches for the digest, not only the size: a same-size
  // substitute from a proxy or mirror must not take the file's name.
  if (ok && check_sha256) {
    char received[sha256_hex_size + 1];
    // The digest taken while the file was written covers it when it saw
    // every byte; otherwise the file is read back.
    const bool streamed = digest_ != nullptr && digest_ok_ &&
                          hashed_to_ == static_cast<long long>(info.st_size) &&
                          finish_sha256_hex(digest_, received);
    if (!streamed && !sha256_hex_of(fd, received)) {
      report_about("File '", entry->name, "' could not be read back to check its SHA-256.");
      ok = 0;
    } else if (entry->hash == nullptr || std::strcmp(received, entry->hash) != 0) {
      bounded_text line;
      line.append("File '");
      line.append(entry->name);
      line.append("' arrived with SHA-256 ");
      line.append(received);
      line.append(" instead of the ");
      line.append(entry->hash);
      line.append(" the list gives.");
      report(line.c_str());
      ok = 0;
    }
    digest_ok_ = 0;
  }
  // On disk before it takes the file's name: a power loss must not leave an
  // empty or partial executable there.
  if (ok && fsync(fd) != 0) ok = 0;
  ::close(fd);
  return ok;
}

int ketu_file_updater::update_files(const char *host, const char *root,
                                    const vorn_pointer_array &entries) {
  if (temp_path == nullptr) {
    report("No temporary download filename set.");
    return 1;
  }
  if (!temp_file_usable(temp_path)) {
    report("Temporary file unwriteable.");
    return 5;
  }
  if (destination_path == nullptr) {
    report("No destination path set to store downloaded files.");
    return 2;
  }
  if (!vorn_create_and_check_writeable_directory(destination_path, 0700, nullptr)) {
    report("Download base path appears to be unwriteable.");
    return 5;
  }
  for (int i = 0; i < entries.count; ++i)
    total_bytes += static_cast<const ketu_file_entry *>(entries.slots[i])->size;
  files_to_update = entries.count;
  manifest_dirty = 0;
  last_save_time = clock();

  for (int i = 0; i < entries.count && !bailed_out; ++i) {
    const ketu_file_entry *entry = static_cast<const ketu_file_entry *>(entries.slots[i]);
    if (!ketu_is_safe_name(entry->name)) {
      report_about("Unable to update file '", entry->name, "' - unsafe file name.");
      ++other_failures;
      continue;
    }
    bounded_text target;
    updater_text::file_path(target, destination_path, entry->name);
    if (verbose) report_about("Updating file '", entry->name, "'.");
    // A link among the name's directories would take the file, and the boot
    // after it, outside the destination; the directories are created only
    // where nothing stands yet.
    if (!vorn_directory_part_has_no_link(destination_path, entry->name)) {
      report_about("Unable to update file '", entry->name,
                   "' - a directory of its name is a link.");
      ++other_failures;
      continue;
    }
    if (!vorn_recursive_mkdir(target.c_str(), 0700, nullptr)) {
      report_about("Unable to update file '", entry->name, "' - cannot create directory.");
      ++other_failures;
      continue;
    }
    // The listed size bounds the body: a server cannot send more than it.
    expected_size_ = entry->size;
    int downloaded = fetch_entry(host, root, entry);
    expected_size_ = -1;
    resume_from_ = 0;
    completed_bytes += entry->size;
    if (verbose) {
      char text[1024];
      std::snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", completed_bytes,
                    total_bytes);
      report(text);
    }
    const bool cut_by_network =
        !downloaded && last_failure_ == vorn_http_downloader::failed_network;
    if (downloaded && !verify_download(entry)) downloaded = 0;
    // A manifest that could not be saved during the download: nothing more
    // is installed that it could not record.
    if (bailed_out) break;
    if (!downloaded) {
      report_about("Unable to update file '", entry->name, "' - download failed.");
      ++download_failures;
      // What a network cut left is kept, with its record, for the next run
      // to resume; anything the server or the checks refused is gone.
      if (!cut_by_network) discard_partial();
    } else if (!vorn_is_regular_file(target.c_str()) && ::unlink(target.c_str()) != 0 &&
               errno != ENOENT) {
      // A regular file is replaced by the rename itself, in one step, so the
      // old build stays in place until the new one is; anything else in the
      // way (a link, a directory) is removed first.
      report_about("Unable to update file '", entry->name, "' - cannot remove old version.");
      ++other_failures;
    } else if (!vorn_directory_part_has_no_link(destination_path, entry->name) ||
               std::rename(temp_path, target.c_str()) != 0) {
      report_about("Unable to update file '", entry->name, "' - cannot write new version.");
      ++other_failures;
    } else {
      bounded_text record;
      record_path(record, false);
      ::unlink(record.c_str());
      manifest.merge_entry(entry);
      ++files_updated;
      manifest_dirty = 1;
      updated_bytes += entry->size;
      report_progress();
    }
    if (file_delay_ms > 0) vorn_sleep_ms(file_delay_ms);
  }
  save_on_completion();
  return bailed_out ? 6 : 0;
}

void ketu_file_updater::on_download_progress(void *self, long long received, long long total) {
  auto *u = static_cast<ketu_file_updater *>(self);
  if (u->byte_progress_callback != nullptr)
    u->byte_progress_callback(u->user_data, received, total);
  if (received != total) {
    u->current_bytes = received;
    u->report_progress();
  } else {
    u->current_bytes = 0;
  }
}

void ketu_file_updater::report_progress() {
  save_if_due();
  done_bytes = completed_bytes + current_bytes;
  if (percent_callback != nullptr) percent_callback(user_data, done_bytes, total_bytes);
}

void ketu_file_updater::save_or_bail_out() {
  if (!manifest.save_file(manifest_path)) {
    report("Error - unable to save manifest file.  Bailing out.");
    bailed_out = 1;
    return;
  }
  manifest_dirty = 0;
}

void ketu_file_updater::save_if_due() {
  std::time_t now = clock();
  if (bailed_out) return;
  if (manifest_dirty) {
    if (last_save_time + 10 >= now) return;
    if (verbose) report("Saving file manifest.");
    save_or_bail_out();
  }
  last_save_time = now;
}

void ketu_file_updater::save_on_completion() {
  if (!manifest_dirty || bailed_out) return;
  if (verbose) report("Saving file manifest due to completion.");
  save_or_bail_out();
  last_save_time = clock();
}

int ketu_file_updater::load_exclude_manifest(const char *path) {
  int count = ketu_load_name_list(path, &exclude_list);
  if (count < 0) return 0;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Loaded %d entries from current exclude manifest file '",
                  count);
    report_about(text, path, "'.");
  }
  return 1;
}

int ketu_file_updater::is_excluded(const ketu_file_entry *entry) {
  for (const ketu_file_entry *e = exclude_list; e != nullptr; e = e->next)
    if (entry->name != nullptr && std::strcmp(e->name, entry->name) == 0) return 1;
  return 0;
}

namespace {
int forward_list_progress(void *user, long long received, long long total) {
  auto *u = static_cast<ketu_file_updater *>(user);
  if (u->byte_progress_callback != nullptr)
    u->byte_progress_callback(u->user_data, received, total);
  return 0;
}
}  // namespace

int ketu_file_updater::run(const char *host, const char *root, const char *list_name) {
  if (manifest_path == nullptr) {
    report("No manifest filename set.");
    return 3;
  }
  if (temp_path == nullptr) {
    report("No temporary download filename set.");
    return 1;
  }
  if (destination_path == nullptr) {
    report("No destination path set to store downloaded files.");
    return 2;
  }
  http_fetch_remote_manifest_data list;
  list.progress_callback = forward_list_progress;
  list.progress_user = this;
  list.deadline = deadline;
  bounded_text list_path;
  list_path.append(root);
  list_path.append("/");
  list_path.append(list_name);
  int count = list.fetch(host, port, 0, list_path.c_str());
  if (count < 0) {
    report_about("Error fetching update file '", list_name,
                 "' from remote server, aborting update.");
    return 4;
  }
  remote_entries = count;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Retrieved %d records from remote server.", count);
    report(text);
  }
  // The chosen entries, as manifest entries the pass may keep (owned here).
  vorn_pointer_array chosen;
  std::vector<std::unique_ptr<ketu_file_entry>> fetched;
  for (const ketu_list_entry *listed = list.head; listed != nullptr; listed = listed->next) {
    std::unique_ptr<ketu_file_entry> e(listed->make_file_entry());
    if (e == nullptr) {
      report("Out of memory while choosing the files to update, aborting update.");
      return 4;
    }
    if (is_excluded(e.get())) {
      report_about("Skipping file '", e->name, "'.");
      ++files_skipped;
    } else if (needs_update(e.get())) {
      chosen.append(e.get());
      fetched.push_back(std::move(e));
    }
  }
  files_to_update = chosen.count;
  if (chosen.count == 0) {
    if (verbose) report("Everything appears to be up to date already.");
    return 0;
  }
  if (chosen.count == 1) {
    report("One file to update.");
  } else {
    char text[1024];
    std::snprintf(text, sizeof text, "%d files to update.", chosen.count);
    report(text);
  }
  return update_files(host, root, chosen);
}
