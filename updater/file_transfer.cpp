#include "updater/file_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "http/http_downloader.h"
#include "support/atomic_file.h"
#include "updater/sha256_text.h"
#include "updater/update_layout.h"
#include "updater/updater_text.h"

// The refusal of list names knows these two by name (update_layout.h).
static_assert(update_layout_detail::joins(resume_record_name, download_file_name,
                                          file_transfer::resume_record_suffix));
static_assert(update_layout_detail::joins(resume_record_temporary_name, resume_record_name,
                                          ".tmp"));

namespace {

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

// The record's first line. Records of the first kind name no validator: the
// bytes they describe are never resumed.
constexpr const char *record_heading = "virelan resume record 2\n";

// The entry part of a record: everything but the validator line.
std::string record_entry_text(const ketu_file_entry &entry) {
  char size[32];
  std::snprintf(size, sizeof size, "%lld\n", static_cast<long long>(entry.size));
  std::string out = record_heading;
  out += size;
  out += entry.hash != nullptr ? entry.hash : "";
  out += "\n";
  out += entry.name;
  out += "\n";
  return out;
}

// Reads a record (at most resume_record_limit bytes) into `out`; false when
// there is none to read, or a file too large to be one.
bool read_record(const char *path, std::string *out) {
  const int fd = open_own_file(path, O_RDONLY);
  if (fd < 0) return false;
  char buffer[512];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out->size() + static_cast<size_t>(n) > file_transfer::resume_record_limit) {
      ::close(fd);
      return n == 0;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

transfer_failure failure_of(int kind) {
  switch (kind) {
    case vorn_http_downloader::failed_nothing:
      return transfer_failure::none;
    case vorn_http_downloader::failed_network:
      return transfer_failure::network;
    case vorn_http_downloader::failed_range:
      return transfer_failure::restart;
    case vorn_http_downloader::failed_local:
      return transfer_failure::local;
    // A refused certificate among them: it stays refused on another try of
    // this source, so it counts as the source's answer, not the network's.
    default:
      return transfer_failure::answer;
  }
}

}  // namespace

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

std::string file_transfer::record_path(const char *temp_path, bool temporary) {
  std::string out = temp_path;
  out += resume_record_suffix;
  if (temporary) out += ".tmp";
  return out;
}

file_transfer::file_transfer(const char *temp_path, const ketu_file_entry &entry, bool check_sha256)
    : temp_path_(temp_path), entry_(entry), check_sha256_(check_sha256) {}

file_transfer::~file_transfer() { EVP_MD_CTX_free(digest_); }

void file_transfer::report(const char *text) const {
  if (message != nullptr) message(message_user, text);
}

long long file_transfer::held_bytes() const {
  const int fd = open_own_file(temp_path_, O_RDONLY);
  if (fd < 0) return 0;
  struct stat info;
  const long long have = fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
  ::close(fd);
  return have;
}

long long file_transfer::partial_size() const {
  const long long have = held_bytes();
  // A complete file is fetched again: asking for the bytes after its end
  // gets a 416, and its check already failed once.
  return have > 0 && have < entry_.size ? have : 0;
}

void file_transfer::empty_temp_file() {
  // Emptied rather than removed: the file stays as the updater made it. Never
  // through a link: only our own file is cut.
  const int fd = open_own_file(temp_path_, O_WRONLY);
  if (fd < 0) {
    if (errno != ENOENT) {
      std::string text =
          std::string("Unable to empty temporary download file '") + temp_path_ + "'.";
      report(text.c_str());
    }
    return;
  }
  if (ftruncate(fd, 0) != 0) {
    std::string text = std::string("Unable to empty temporary download file '") + temp_path_ + "'.";
    report(text.c_str());
  }
  ::close(fd);
}

void file_transfer::discard_partial() {
  const std::string record = record_path(temp_path_);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    std::string text = "Unable to remove resume record '" + record + "'.";
    report(text.c_str());
  }
  empty_temp_file();
  resume_from_ = 0;
  validator_.clear();
}

void file_transfer::write_record(const char *validator) {
  const std::string record = record_path(temp_path_);
  const std::string text = record_entry_text(entry_) + validator + "\n";
  // On disk before it counts: a record that names the wrong bytes would
  // splice two files.
  if (!vorn_atomic_write_file(record.c_str(), text.data(), text.size(), 0600,
                              record_path(temp_path_, true).c_str())) {
    std::string line = "Unable to write resume record '" + record +
                       "'; an interrupted download will start again from the beginning.";
    report(line.c_str());
  }
}

void file_transfer::prepare_resume() {
  std::string found;
  const bool have_record = read_record(record_path(temp_path_).c_str(), &found);
  const std::string expected = record_entry_text(entry_);
  const bool ours = have_record && found.size() > expected.size() + 1 &&
                    found.compare(0, expected.size(), expected) == 0 && found.back() == '\n';
  // The validator line: one line, as the record was written.
  const std::string validator =
      ours ? found.substr(expected.size(), found.size() - expected.size() - 1) : "";
  const long long have = partial_size();
  if (!validator.empty() && validator.find('\n') == std::string::npos && have > 0) {
    resume_from_ = have;
    validator_ = validator;
    char text[64];
    std::snprintf(text, sizeof text, "' from byte %lld of %lld.", have,
                  static_cast<long long>(entry_.size));
    report((std::string("Resuming download of file '") + entry_.name + text).c_str());
    return;
  }
  if (have_record && !ours && held_bytes() > 0) {
    // Whatever the temporary file holds belongs to another entry (or an older
    // build of this one).
    report((std::string("Discarding an interrupted download that does not belong to file '") +
            entry_.name + "'.")
               .c_str());
  }
  discard_partial();
}

int file_transfer::on_answer(void *self, long long offset) {
  auto *t = static_cast<file_transfer *>(self);
  if (offset > 0) return 1;  // the rest of the bytes the record names
  // The whole file from byte 0: whatever was held is gone, and the record
  // names these bytes only when they can be resumed against a validator and
  // come at the entry's listed size.
  const vorn_http_downloader &d = *t->downloader_;
  const char *validator = resume_validator(d.etag, d.last_modified);
  t->resume_from_ = 0;
  t->validator_.clear();
  if (validator[0] != '\0' && d.expected_total == t->entry_.size) {
    t->write_record(validator);
    t->validator_ = validator;
  } else {
    ::unlink(record_path(t->temp_path_).c_str());
  }
  return 1;
}

void file_transfer::on_progress(void *self, long long received, long long total) {
  auto *t = static_cast<file_transfer *>(self);
  t->runner_->note_progress(received);
  if (t->progress != nullptr) t->progress(t->progress_user, received, total);
}

int file_transfer::digest_file_prefix(long long end) {
  const int fd = open_own_file(temp_path_, O_RDONLY);
  if (fd < 0) return 0;
  const long long n = digest_range(digest_, fd, hashed_to_, end);
  ::close(fd);
  if (n != end - hashed_to_) return 0;
  hashed_to_ = end;
  return 1;
}

void file_transfer::on_block(void *self, long long offset, const char *data, int length) {
  auto *t = static_cast<file_transfer *>(self);
  if (t->digest_ == nullptr || !t->digest_ok_) return;
  if (offset < t->hashed_to_) {
    // The body started over (a 200 answered the range): so does the digest.
    t->digest_ok_ = EVP_DigestInit_ex(t->digest_, EVP_sha256(), nullptr) == 1;
    t->hashed_to_ = 0;
  }
  // The bytes already on disk before a resumed body, hashed once.
  if (t->digest_ok_ && offset > t->hashed_to_) t->digest_ok_ = t->digest_file_prefix(offset);
  if (t->digest_ok_)
    t->digest_ok_ = EVP_DigestUpdate(t->digest_, data, static_cast<size_t>(length)) == 1;
  if (t->digest_ok_) t->hashed_to_ += length;
}

transfer_runner::outcome file_transfer::attempt(transfer_runner &runner,
                                                const update_source &source,
                                                const char *server_path,
                                                const vorn_transfer_deadline &deadline) {
  digest_ok_ = digest_ != nullptr && EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) == 1;
  hashed_to_ = 0;
  vorn_http_downloader downloader;
  downloader_ = &downloader;
  runner_ = &runner;
  downloader.progress_callback = on_progress;
  downloader.file_tap = on_block;
  downloader.answer_callback = on_answer;
  downloader.callback_user = this;
  const char *host = source.host.c_str();
  downloader.set_connection(host, source.port, source.tls ? 1 : 0);
  downloader.verbose = verbose ? 1 : 0;
  downloader.deadline = deadline;
  // The listed size bounds the body: a server cannot send more than it.
  downloader.expected_size = entry_.size;
  downloader.resume_from = resume_from_;
  downloader.if_range = validator_.c_str();
  if (verbose) {
    std::string text = std::string("Starting download of file '") + server_path + "'.";
    report(text.c_str());
  }
  transfer_runner::outcome result;
  if (!downloader.download(host, server_path, temp_path_)) {
    result.failure = failure_of(downloader.failure);
    result.retry_after_seconds = downloader.retry_after_seconds;
  }
  downloader_ = nullptr;
  if (result.failure == transfer_failure::restart) {
    // The server did not give the rest as asked: once more, the whole file.
    std::string text =
        std::string("Restarting download of file '") + entry_.name + "' from the beginning.";
    report(text.c_str());
    discard_partial();
  } else if (result.failure == transfer_failure::network) {
    // The next attempt asks for what is still missing, when it may.
    resume_from_ = validator_.empty() ? 0 : partial_size();
  }
  return result;
}

bool file_transfer::fetch(transfer_runner &runner, const update_source &source,
                          const char *server_path) {
  prepare_resume();
  if (check_sha256_ && digest_ == nullptr) digest_ = EVP_MD_CTX_new();
  return runner.perform(entry_.name, [&](int, const vorn_transfer_deadline &deadline) {
    return attempt(runner, source, server_path, deadline);
  });
}

void file_transfer::keep_or_discard(bool cut_by_network) {
  // What a network cut left is kept, with its record, for the next attempt
  // or run to resume; anything the server or the checks refused is gone.
  if (!cut_by_network || validator_.empty()) discard_partial();
}

void file_transfer::installed() { ::unlink(record_path(temp_path_).c_str()); }

bool file_transfer::verify() {
  int fd = open_own_file(temp_path_, O_RDONLY);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char text[120];
  if (ok && info.st_size != static_cast<off_t>(entry_.size)) {
    std::snprintf(text, sizeof text, "' arrived with %lld bytes instead of the %d the list gives.",
                  static_cast<long long>(info.st_size), static_cast<int>(entry_.size));
    report((std::string("File '") + entry_.name + text).c_str());
    ok = false;
  }
  // A signed list vouches for the digest, not only the size: a same-size
  // substitute from a proxy or mirror must not take the file's name.
  if (ok && check_sha256_) {
    char received[sha256_hex_size + 1];
    // The digest taken while the file was written covers it when it saw
    // every byte; otherwise the file is read back.
    const bool streamed = digest_ != nullptr && digest_ok_ &&
                          hashed_to_ == static_cast<long long>(info.st_size) &&
                          finish_sha256_hex(digest_, received);
    if (!streamed && !sha256_hex_of(fd, received)) {
      report(
          (std::string("File '") + entry_.name + "' could not be read back to check its SHA-256.")
              .c_str());
      ok = false;
    } else if (entry_.hash == nullptr || std::strcmp(received, entry_.hash) != 0) {
      std::string line = std::string("File '") + entry_.name + "' arrived with SHA-256 " +
                         received + " instead of the " + (entry_.hash ? entry_.hash : "") +
                         " the list gives.";
      report(line.c_str());
      ok = false;
    }
    digest_ok_ = false;
  }
  // On disk before it takes the file's name: a power loss must not leave an
  // empty or partial executable there.
  if (ok && fsync(fd) != 0) ok = false;
  ::close(fd);
  return ok;
}
