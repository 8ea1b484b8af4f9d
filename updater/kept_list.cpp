/*
 * Keeps the last accepted update list on disk, with its record and optional signature, and reads
 * it back for a conditional request. ask_conditionally() loads the record and checks that the copy
 * (and signature) exist for the same source. watch() splices on_body into the list's body tap, so
 * each fetched block is written to a temporary and hashed before it is passed on. keep() then
 * commits the bytes, the signature and the record, in that order; abandon() and discard() drop
 * them instead. read_into() feeds the copy through the list's own reader via next_block(), hashing
 * as it reads, and refuses it when the digest differs from the record's.
 */
#include "updater/kept_list.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/directories.h"
#include "support/file_info.h"
#include "updater/sha256_text.h"
#include "updater/signed_list.h"
#include "updater/update_layout.h"

namespace {

// The record's fields, in the order they are written.
constexpr const char *source_field = "source";
constexpr const char *sha256_field = "sha256";
constexpr const char *etag_field = "etag";
constexpr const char *last_modified_field = "last-modified";

// A value the record can hold and a request may carry: no control character.
bool recordable(const std::string &value) {
  // The cast keeps bytes of 0x80 and above (UTF-8) acceptable; as a signed char they would be
  // negative and refused.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Up to `limit` + 1 bytes of the regular file `path`: 1, 0 when it is missing,
// -1 when it cannot be read.
int read_small_file(const char *path, std::size_t limit, std::string *text) {
  const int fd = vorn_open_regular_file(path, O_RDONLY | O_CLOEXEC, 0);
  // A missing file (ENOENT) returns 0, apart from any other open failure, so callers can treat "no
  // record yet" differently from "broken".
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  text->clear();
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    // Reading stops once the text passes the limit, so the caller sees an oversized file by its
    // length without reading all of it.
    if (text->size() > limit) break;
  }
  ::close(fd);
  return 1;
}

// Returns null when allocation or initialisation fails, freeing a half-made context; callers treat
// null as "no digest possible".
evp_md_ctx_st *new_sha256() {
  evp_md_ctx_st *context = EVP_MD_CTX_new();
  if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
  return context;
}

}  // namespace

int load_kept_list_record(const char *path, kept_list_record *record) {
  std::string text;
  const int read = read_small_file(path, kept_list::record_file_limit, &text);
  if (read <= 0) return read;
  // The whole file must fit the limit, be non-empty and end in a newline, so that every line, the
  // last included, is terminated.
  if (text.size() > kept_list::record_file_limit || text.empty() || text.back() != '\n') return -1;
  kept_list_record loaded;
  std::string *const fields[] = {&loaded.source, &loaded.sha256, &loaded.etag,
                                 &loaded.last_modified};
  const char *const names[] = {source_field, sha256_field, etag_field, last_modified_field};
  std::size_t at = 0;
  // The four lines must come in the fixed order, each starting with its name and a space. For
  // example, "etag abc" gives etag "abc", and "etag " gives an empty etag. A bare "etag" is
  // refused by the size test.
  for (int i = 0; i < 4; ++i) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return -1;
    const std::string line = text.substr(at, end - at);
    const std::size_t name_length = std::strlen(names[i]);
    if (line.compare(0, name_length, names[i]) != 0 || line.size() <= name_length ||
        line[name_length] != ' ')
      return -1;
    *fields[i] = line.substr(name_length + 1);
    if (!recordable(*fields[i])) return -1;
    at = end + 1;
  }
  // Anything after the fourth line is refused. The source must be non-empty, the digest must be
  // SHA-256 hex, and at least one validator must be present.
  if (at != text.size() || loaded.source.empty() ||
      !is_sha256_hex(loaded.sha256.data(), loaded.sha256.size()) ||
      (loaded.etag.empty() && loaded.last_modified.empty()))
    return -1;
  *record = loaded;
  return 1;
}

int save_kept_list_record(const char *path, const char *temporary, const kept_list_record &record) {
  const std::string *const values[] = {&record.source, &record.sha256, &record.etag,
                                       &record.last_modified};
  for (const std::string *value : values)
    if (!recordable(*value)) return 0;
  const std::string text = std::string(source_field) + " " + record.source + "\n" + sha256_field +
                           " " + record.sha256 + "\n" + etag_field + " " + record.etag + "\n" +
                           last_modified_field + " " + record.last_modified + "\n";
  // This is the same limit the loader applies, so whatever is saved can be loaded again.
  if (text.size() > kept_list::record_file_limit) return 0;
  return vorn_atomic_write_file(path, text.data(), text.size(), 0600, temporary) ? 1 : 0;
}

kept_list::kept_list(const char *directory, report_function report)
    : directory_(directory != nullptr ? directory : ""), report_(report) {}

kept_list::~kept_list() {
  abandon();
  if (read_fd_ >= 0) ::close(read_fd_);
}

std::string kept_list::path_of(const char *name) const { return directory_ + "/" + name; }

bool kept_list::ask_conditionally(const std::string &source_url, bool signed_list) {
  // record_ is cleared first, so that after a false return both validator getters give empty
  // strings.
  record_ = kept_list_record();
  kept_list_record loaded;
  const int read = load_kept_list_record(path_of(kept_record_file).c_str(), &loaded);
  // Only a damaged record is reported; a missing one (read 0) falls through silently.
  if (read < 0 && report_ != nullptr)
    report_(("The record of the kept update list '" + path_of(kept_record_file) +
             "' is damaged; the list is fetched whole.")
                .c_str());
  // Validators from another source's record are never sent to this one.
  if (read != 1 || loaded.source != source_url) return false;
  vorn_file_info info;
  if (!vorn_filename_get_file_info(path_of(kept_list_file).c_str(), &info) || !info.is_regular_file)
    return false;
  if (signed_list && (!vorn_filename_get_file_info(path_of(kept_signature_file).c_str(), &info) ||
                      !info.is_regular_file))
    return false;
  record_ = loaded;
  return true;
}

void kept_list::watch(http_fetch_remote_manifest_data &list) {
  abandon();
  // The tap already on the list is saved, so on_body can chain to it and the signature check still
  // sees every block.
  next_tap_ = list.body_tap;
  next_tap_user_ = list.body_tap_user;
  list.body_tap = on_body;
  list.body_tap_user = this;
  sha256_ = new_sha256();
  // A first start fetches the list before the pass makes the directory.
  copying_ = sha256_ != nullptr &&
             vorn_recursive_mkdir(path_of(kept_list_file).c_str(), 0700, nullptr) &&
             copy_.begin(path_of(kept_list_file).c_str(), 0600, kept_list_temporary);
}

void kept_list::on_body(void *self, const char *data, int length) {
  auto *k = static_cast<kept_list *>(self);
  if (k->copying_ && length > 0) {
    // A failed write is kept by the file and surfaces at commit().
    k->copy_.write(data, static_cast<std::size_t>(length));
    // A digest failure stops copying; keep() then finds copying_ false and drops the copy.
    if (EVP_DigestUpdate(k->sha256_, data, static_cast<std::size_t>(length)) != 1)
      k->copying_ = false;
  }
  // The chained tap is called whether or not copying is on, so the signature check never depends
  // on the copy.
  if (k->next_tap_ != nullptr) k->next_tap_(k->next_tap_user_, data, length);
}

int kept_list::next_block(void *self, char *buffer, int room) {
  auto *k = static_cast<kept_list *>(self);
  for (;;) {
    // Reads are retried on EINTR; 0 marks the end. Each block is hashed before it is returned, so
    // the digest covers exactly the bytes the parser consumed.
    const ssize_t n = ::read(k->read_fd_, buffer, static_cast<std::size_t>(room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n > 0 && EVP_DigestUpdate(k->sha256_, buffer, static_cast<std::size_t>(n)) != 1) return -1;
    return static_cast<int>(n);
  }
}

int kept_list::read_into(http_fetch_remote_manifest_data &list, std::string *signature) {
  const std::string path = path_of(kept_list_file);
  auto refuse = [&](const char *why) {
    if (report_ != nullptr)
      report_(
          ("The kept update list '" + path + "' " + why + "; the list is fetched whole.").c_str());
    list.clear();
    return -1;
  };
  // The signature is read before the copy, so a copy without its signature is refused without
  // being parsed.
  if (signature != nullptr && !read_signature(signature))
    return refuse("has no readable signature beside it");
  read_fd_ = vorn_open_regular_file(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (read_fd_ < 0) return refuse("cannot be read");
  struct stat info;
  // The size comes from fstat on the opened descriptor, the same file that is then read.
  if (fstat(read_fd_, &info) != 0 ||
      info.st_size > http_fetch_remote_manifest_data::maximum_compressed_bytes) {
    ::close(read_fd_);
    read_fd_ = -1;
    return refuse("is larger than a list may be");
  }
  // Any context left from a watched fetch is freed before a fresh one is started for this read.
  EVP_MD_CTX_free(sha256_);
  sha256_ = new_sha256();
  const int count = sha256_ != nullptr ? list.read_kept(next_block, this) : -1;
  ::close(read_fd_);
  read_fd_ = -1;
  char hex[sha256_hex_size + 1];
  const bool digested = sha256_ != nullptr && finish_sha256_hex(sha256_, hex);
  EVP_MD_CTX_free(sha256_);
  sha256_ = nullptr;
  // The digest is compared before anything of the list is used.
  if (!digested || record_.sha256 != hex) return refuse("is not the list that was kept");
  if (count < 0) return refuse("does not read as a list");
  return count;
}

bool kept_list::read_signature(std::string *signature) {
  return read_small_file(path_of(kept_signature_file).c_str(),
                         signed_list_check::signature_file_limit, signature) == 1 &&
         signature->size() <= signed_list_check::signature_file_limit;
}

void kept_list::keep(const std::string &source_url, const http_fetch_remote_manifest_data &list,
                     const std::string *signature) {
  kept_list_record record;
  record.source = source_url;
  record.etag = list.etag;
  record.last_modified = list.last_modified;
  char hex[sha256_hex_size + 1];
  // The digest is trusted only while copying_ is still true, i.e. every block was written and
  // hashed.
  const bool digested = copying_ && finish_sha256_hex(sha256_, hex);
  if (digested) record.sha256 = hex;
  // Without a validator the copy could never be asked about.
  if (!digested || (record.etag.empty() && record.last_modified.empty())) {
    abandon();
    discard();
    return;
  }
  copying_ = false;
  EVP_MD_CTX_free(sha256_);
  sha256_ = nullptr;
  // A signature kept by a run with keys says nothing of this list.
  if (signature == nullptr) ::unlink(path_of(kept_signature_file).c_str());
  // The conditions short-circuit: a failed commit skips the signature and the record, and a failed
  // signature skips the record.
  const bool kept =
      copy_.commit() &&
      (signature == nullptr ||
       vorn_atomic_write_file(path_of(kept_signature_file).c_str(), signature->data(),
                              signature->size(), 0600, kept_signature_temporary)) &&
      save_kept_list_record(path_of(kept_record_file).c_str(), kept_record_temporary, record);
  if (kept) return;
  if (report_ != nullptr)
    report_(("Unable to keep a copy of the update list in '" + directory_ +
             "'; the next start fetches it whole.")
                .c_str());
  // After a failed write everything is removed, record first, so no half-kept copy is ever asked
  // about.
  discard();
}

void kept_list::replace_signature(const std::string &signature) {
  if (vorn_atomic_write_file(path_of(kept_signature_file).c_str(), signature.data(),
                             signature.size(), 0600, kept_signature_temporary))
    return;
  // The old signature still holds for the copy; the next start checks it.
  if (report_ != nullptr)
    report_(
        ("Unable to keep the newer signature of the update list in '" + directory_ + "'.").c_str());
}

void kept_list::abandon() {
  // Also run at the start of watch() and by the destructor, so a temporary begun but never kept is
  // dropped. EVP_MD_CTX_free accepts null.
  copy_.abandon();
  copying_ = false;
  EVP_MD_CTX_free(sha256_);
  sha256_ = nullptr;
}

void kept_list::discard() {
  // The record first: without it nothing else is used.
  for (const char *name : {kept_record_file, kept_signature_file, kept_list_file})
    ::unlink(path_of(name).c_str());
}
