/*
 * Checks a fetched update list against a minisign signature fetched from the list's path plus
 * ".minisig". While the list streams in, on_body feeds every compressed byte to digest_, to a
 * SHA-256 and to a bounded copy. accept() then verifies the signature with the known keys and
 * checks, in order, the trusted comment's file name and timestamp, the local clock, the timestamp
 * record and each entry's digest. A list that passes is recorded as "timestamp digest" in the
 * timestamp file. watch() must be called before the list's fetch, and accept() after it;
 * take_newer_signature only works once a signature has been accepted.
 */
#include "updater/signed_list.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/http_downloader.h"
#include "support/atomic_file.h"
#include "support/directories.h"
#include "support/file_info.h"
#include "support/text_utilities.h"
#include "updater/remote_manifest.h"
#include "updater/sha256_text.h"
#include "updater/transfer.h"

namespace {

// Decimal digits of a 64-bit timestamp; a longer one cannot be a time.
constexpr size_t timestamp_digits_limit = 19;
// The timestamp file holds one number, a blank, a SHA-256 in hex and a line
// feed, with room to spare.
constexpr size_t timestamp_file_limit = 128;

// Accepts only 1 to 19 decimal digits, with no sign or blanks; 19 nines is below 2^64, so the sum
// cannot overflow. For example "0042" gives 42, and "" or "4 2" gives false.
bool parse_timestamp(const std::string &text, uint64_t *value) {
  if (text.empty() || text.size() > timestamp_digits_limit) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Collects the signature file's body. too_large tells fetch_signature that the size limit, not the
// network, ended the download.
struct signature_download {
  std::string body;
  bool too_large = false;

  static int on_data(void *self, const char *data, int length) {
    auto *d = static_cast<signature_download *>(self);
    // The test runs before appending, so the body never passes signature_file_limit; returning 0
    // refuses the block.
    if (d->body.size() + static_cast<size_t>(length) > signed_list_check::signature_file_limit) {
      d->too_large = true;
      return 0;
    }
    d->body.append(data, static_cast<size_t>(length));
    return 1;
  }
};

}  // namespace

// When the context cannot be made or initialised, list_sha256_ stays null; the list's SHA-256 then
// comes out empty, and newer_than_record refuses the list.
signed_list_check::signed_list_check(const std::vector<minisign::public_key> &keys,
                                     report_function report)
    : keys_(keys), report_(report), list_sha256_(EVP_MD_CTX_new()) {
  if (list_sha256_ != nullptr && EVP_DigestInit_ex(list_sha256_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(list_sha256_);
    list_sha256_ = nullptr;
  }
}

signed_list_check::~signed_list_check() { EVP_MD_CTX_free(list_sha256_); }

// This must come before the list's fetch or read_kept, so that the tap sees every body byte from
// the first one.
void signed_list_check::watch(http_fetch_remote_manifest_data &list) {
  list.body_tap = on_body;
  list.body_tap_user = this;
}

// A failed SHA-256 update drops that context for good, which later refuses the list. The copy is
// kept only up to legacy_message_limit; past that it is dropped and stays dropped.
void signed_list_check::on_body(void *self, const char *data, int length) {
  auto *c = static_cast<signed_list_check *>(self);
  if (length <= 0) return;
  c->digest_.update(data, static_cast<size_t>(length));
  if (c->list_sha256_ != nullptr &&
      EVP_DigestUpdate(c->list_sha256_, data, static_cast<size_t>(length)) != 1) {
    EVP_MD_CTX_free(c->list_sha256_);
    c->list_sha256_ = nullptr;
  }
  if (c->copy_dropped_) return;
  if (c->copy_.size() + static_cast<size_t>(length) > legacy_message_limit) {
    c->copy_dropped_ = true;
    // Swapping with an empty string gives back the copy's memory, which clear() would keep.
    std::string().swap(c->copy_);
    return;
  }
  c->copy_.append(data, static_cast<size_t>(length));
}

// Silent when report_ is null; take_newer_signature relies on this to keep its refusals out of the
// log.
void signed_list_check::refuse(const char *list_name, const std::string &why) {
  std::string text = std::string("Update list '") + list_name + "' refused: " + why + ".";
  if (report_ != nullptr) report_(text.c_str());
}

// Returns 1 only when the signature could be fetched and accept_signature took it.
int signed_list_check::accept(const char *host, int port, const char *list_path,
                              const char *list_name, const char *timestamp_path,
                              const ketu_list_entry *entries) {
  std::string signature;
  if (!fetch_signature(host, port, list_path, list_name, &signature)) return 0;
  return accept_signature(signature, list_name, timestamp_path, entries);
}

int signed_list_check::accept_signature(const std::string &signature, const char *list_name,
                                        const char *timestamp_path,
                                        const ketu_list_entry *entries) {
  // The list's digests are made once: a second signature may be checked
  // against the same bytes (take_newer_signature).
  if (!digests_finished_) {
    have_digest_ = digest_.finish(list_prehash_);
    list_digest_ = finish_list_sha256();
    digests_finished_ = true;
  }
  const std::string &list_digest = list_digest_;

  minisign::signature_file sig;
  const minisign::public_key *signer = nullptr;
  // When digest_ could not be finished, the prehash is passed as null.
  if (!verify(list_name, signature, have_digest_ ? list_prehash_ : nullptr, &sig, &signer))
    return 0;
  uint64_t timestamp = 0;
  if (!read_trusted_comment(list_name, sig, &timestamp)) return 0;
  if (!not_ahead_of_clock(list_name, timestamp)) return 0;
  list_record newest;
  // The result is 1 when read, 0 when there is no file, and -1 when the file is damaged (newest is
  // then reset).
  const int loaded = load_record(timestamp_path, &newest);
  if (!newer_than_record(list_name, timestamp, list_digest, newest)) return 0;
  if (!entries_carry_sha256(list_name, entries)) return 0;

  if (report_ != nullptr) {
    std::string text = std::string("Update list '") + list_name + "' signed by key " +
                       minisign::key_id_text(signer->id) + " at " + std::to_string(timestamp) +
                       ": signature accepted.";
    report_(text.c_str());
  }
  // The record is rewritten for a later timestamp, after a missing or damaged file, or over a
  // record without a digest. Record "100 <d>" with the same list at 100 is left as it is; record
  // "100" becomes "100 <d>".
  if (timestamp > newest.timestamp || loaded != 1 || newest.digest.empty()) {
    list_record accepted;
    accepted.timestamp = timestamp;
    accepted.digest = list_digest;
    save_record(timestamp_path, accepted);
  }
  // take_newer_signature keeps these, so it can compare against a later signature and put them
  // back.
  accepted_timestamp_ = timestamp;
  signature_ = signature;
  return 1;
}

bool signed_list_check::take_newer_signature(const char *host, int port, const char *list_path,
                                             const char *list_name, const char *timestamp_path,
                                             const ketu_list_entry *entries,
                                             const vorn_transfer_deadline &deadline) {
  // Only after an accepted signature: a zero timestamp means nothing has been accepted yet.
  if (accepted_timestamp_ == 0) return false;
  const std::string kept = signature_;
  const uint64_t kept_timestamp = accepted_timestamp_;
  // One attempt, and no refusal in the log: the kept signature stands.
  transfer_runner *const runner = transfers;
  const report_function report = report_;
  // With no runner, fetch_signature makes a single attempt under `deadline`. With no report_,
  // refusals stay out of the log.
  transfers = nullptr;
  report_ = nullptr;
  std::string current;
  const bool taken = fetch_signature(host, port, list_path, list_name, &current, deadline) &&
                     current != kept &&
                     accept_signature(current, list_name, timestamp_path, entries) &&
                     accepted_timestamp_ > kept_timestamp;
  // The runner and the reporter are restored on every path, before anything returns.
  transfers = runner;
  report_ = report;
  if (!taken) {
    signature_ = kept;
    accepted_timestamp_ = kept_timestamp;
    return false;
  }
  if (report_ != nullptr) {
    const std::string text = std::string("Update list '") + list_name + "' signed again at " +
                             std::to_string(accepted_timestamp_) +
                             ": the newer signature is accepted and kept.";
    report_(text.c_str());
  }
  return true;
}

// The context is freed whether or not it finished, so this runs once per list (digests_finished_
// guards it). Failure gives "".
std::string signed_list_check::finish_list_sha256() {
  char hex[sha256_hex_size + 1];
  const bool ok = list_sha256_ != nullptr && finish_sha256_hex(list_sha256_, hex);
  EVP_MD_CTX_free(list_sha256_);
  list_sha256_ = nullptr;
  return ok ? std::string(hex) : std::string();
}

bool signed_list_check::fetch_signature(const char *host, int port, const char *list_path,
                                        const char *list_name, std::string *signature,
                                        const vorn_transfer_deadline &lone_deadline) {
  const std::string signature_path = std::string(list_path) + ".minisig";
  signature_download download;
  // The attempt number is not used. Each call is one whole download with its own downloader.
  auto attempt = [&](int, const vorn_transfer_deadline &deadline) {
    // Resets the body and too_large, so a retry never appends to an earlier attempt's partial
    // body.
    download = signature_download();
    vorn_http_downloader downloader;
    downloader.data_callback = signature_download::on_data;
    downloader.callback_user = &download;
    downloader.deadline = deadline;
    downloader.set_connection(host, port, use_tls);
    transfer_runner::outcome result;
    if (!downloader.download(host, signature_path.c_str())) {
      const bool network = downloader.failure == vorn_http_downloader::failed_network;
      // A download stopped by the size limit counts as a bad answer, not a network failure,
      // whatever the downloader reports. Only network failures carry Retry-After for the runner.
      result.failure = download.too_large ? transfer_failure::answer
                       : network          ? transfer_failure::network
                                          : transfer_failure::answer;
      result.retry_after_seconds = downloader.retry_after_seconds;
    }
    return result;
  };
  const bool fetched =
      transfers != nullptr
          ? transfers->perform((std::string(list_name) + ".minisig").c_str(), attempt)
          : attempt(1, lone_deadline).failure == transfer_failure::none;
  // Checked before `fetched`, so an oversized file is reported as such rather than as unfetchable.
  // It reflects the last attempt only.
  if (download.too_large) {
    refuse(list_name,
           "its signature file is larger than " + std::to_string(signature_file_limit) + " bytes");
    return false;
  }
  if (!fetched) {
    refuse(list_name, "its signature file '" + signature_path + "' could not be fetched");
    return false;
  }
  *signature = std::move(download.body);
  return true;
}

bool signed_list_check::verify(const char *list_name, const std::string &signature,
                               const uint8_t *digest, minisign::signature_file *sig,
                               const minisign::public_key **signer) {
  if (!minisign::parse_signature_file(signature.data(), signature.size(), sig)) {
    refuse(list_name, minisign::status_text(minisign::status::malformed_signature));
    return false;
  }
  // The bounded copy is offered only while it is whole; once it is dropped, a null pointer and
  // size 0 go instead.
  const minisign::status s = minisign::verify(
      *sig, keys_, digest, copy_dropped_ ? nullptr : copy_.data(), copy_.size(), signer);
  if (s == minisign::status::unknown_key) {
    // The message adds the signature's key ID, so the log shows which unknown key signed it.
    refuse(list_name, std::string(minisign::status_text(s)) + " (key ID " +
                          minisign::key_id_text(sig->key_id) + ")");
    return false;
  }
  if (s != minisign::status::ok) {
    refuse(list_name, minisign::status_text(s));
    return false;
  }
  return true;
}

bool signed_list_check::read_trusted_comment(const char *list_name,
                                             const minisign::signature_file &sig,
                                             uint64_t *timestamp) {
  // The signature is the key holder's word on the trusted comment: it must
  // name this list, and when it was made.
  std::string file;
  if (!minisign::trusted_comment_field(sig.trusted_comment, "file:", &file)) {
    refuse(list_name, "its trusted comment names no file");
    return false;
  }
  // An exact, case-sensitive comparison with the name the caller gave.
  if (file != list_name) {
    refuse(list_name, "its signature was made for the file '" + file + "'");
    return false;
  }
  std::string timestamp_text;
  // A missing field and a field that is not 1 to 19 digits get the same refusal.
  if (!minisign::trusted_comment_field(sig.trusted_comment, "timestamp:", &timestamp_text) ||
      !parse_timestamp(timestamp_text, timestamp)) {
    refuse(list_name, "its trusted comment holds no timestamp");
    return false;
  }
  return true;
}

int signed_list_check::load_record(const char *timestamp_path, list_record *newest) {
  const int loaded = load_list_record(timestamp_path, newest);
  if (loaded < 0) {
    // A damaged record must not lock the player out: it is rewritten from
    // the next list accepted.
    std::string text = std::string("The timestamp file '") + timestamp_path +
                       "' is damaged; the newest accepted list is not known.";
    if (report_ != nullptr) report_(text.c_str());
    *newest = list_record();
  }
  // -1 is passed through, so accept_signature rewrites a damaged record with the list it accepts.
  return loaded;
}

bool signed_list_check::not_ahead_of_clock(const char *list_name, uint64_t timestamp) {
  const std::time_t now = std::time(nullptr);
  // When time() fails (a negative result), the clock is not used to refuse. With now 1000 and
  // tolerance T, 1000+T passes and 1001+T is refused.
  if (now < 0 || timestamp <= static_cast<uint64_t>(now) + future_tolerance_s) return true;
  refuse(list_name, "it was signed at " + std::to_string(timestamp) +
                        ", more than 10 minutes ahead of this computer's clock (" +
                        std::to_string(static_cast<long long>(now)) + ")");
  return false;
}

bool signed_list_check::newer_than_record(const char *list_name, uint64_t timestamp,
                                          const std::string &list_digest,
                                          const list_record &newest) {
  // An equal timestamp is allowed here; same-timestamp lists are then decided by their digests
  // below.
  if (timestamp < newest.timestamp) {
    refuse(list_name, "it was signed at " + std::to_string(timestamp) +
                          ", before the newest list accepted here (" +
                          std::to_string(newest.timestamp) + ")");
    return false;
  }
  if (list_digest.empty()) {
    refuse(list_name, "its SHA-256 could not be computed");
    return false;
  }
  // A record without a digest was written before digests were kept; that
  // version accepted any list of its timestamp, and refusing one now would
  // refuse the list every such player accepted last until the publisher signs
  // again. So the first list of that timestamp is accepted as it was and its
  // digest recorded: from then on only that list has the timestamp.
  if (timestamp == newest.timestamp && !newest.digest.empty() && list_digest != newest.digest) {
    refuse(list_name, "it was signed at " + std::to_string(timestamp) +
                          ", as the list accepted here, but its SHA-256 is " + list_digest +
                          ", not " + newest.digest);
    return false;
  }
  return true;
}

bool signed_list_check::entries_carry_sha256(const char *list_name,
                                             const ketu_list_entry *entries) {
  // Walks the linked list to its null end. A null `entries` passes, and every entry must be packed
  // 64-digit hex.
  for (const ketu_list_entry *e = entries; e != nullptr; e = e->next) {
    if (!e->digest_is_sha256_hex()) {
      refuse(list_name, std::string("the entry '") + e->name() +
                            "' has a digest that is not a lower-case hex SHA-256");
      return false;
    }
  }
  return true;
}

void signed_list_check::save_record(const char *timestamp_path, const list_record &accepted) {
  std::string path(timestamp_path);
  const size_t slash = path.rfind('/');
  // The temporary file goes into the record's own directory, so the atomic replacement stays
  // inside one directory. A path with no slash uses the bare temporary name.
  const std::string temporary =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
      list_timestamp_temporary;
  // A failed save is only reported; the list is still accepted.
  if (!save_list_record(timestamp_path, temporary.c_str(), accepted) && report_ != nullptr) {
    std::string text =
        std::string("Unable to record the update list's timestamp in '") + timestamp_path + "'.";
    report_(text.c_str());
  }
}

int load_list_record(const char *path, list_record *record) {
  // Only a regular file: a FIFO in its place would hold the updater for good.
  int fd = vorn_open_regular_file(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // One byte more than the limit is read, so an oversized file fills the buffer and is then
  // refused as damaged.
  char buffer[timestamp_file_limit + 1];
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof buffer) break;
  }
  ::close(fd);
  if (used > timestamp_file_limit) return -1;
  std::string text(buffer, used);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t blank = text.find(' ');
  list_record read;
  // Without a blank, the record is the old form, a timestamp with an empty digest. With one,
  // everything after the first blank must be exactly 64 lower-case hex digits.
  if (blank != std::string::npos) {
    read.digest = text.substr(blank + 1);
    if (!is_sha256_hex(read.digest.data(), read.digest.size())) return -1;
    text.resize(blank);
  }
  if (!parse_timestamp(text, &read.timestamp)) return -1;
  *record = read;
  return 1;
}

int save_list_record(const char *path, const char *temporary, const list_record &record) {
  // Directories are made with mode 0700 before the atomic write, and the file gets mode 0600.
  if (!vorn_recursive_mkdir(path, 0700, nullptr)) return 0;
  std::string text = std::to_string(record.timestamp);
  // An empty digest writes the old one-number form, which load_list_record reads back with an
  // empty digest.
  if (!record.digest.empty()) text += " " + record.digest;
  text += "\n";
  return vorn_atomic_write_file(path, text.data(), text.size(), 0600, temporary) ? 1 : 0;
}

int load_list_timestamp(const char *path, uint64_t *value) {
  list_record record;
  const int loaded = load_list_record(path, &record);
  // `value` is written only when a record was read; on 0 or -1 it keeps what the caller had.
  if (loaded == 1) *value = record.timestamp;
  return loaded;
}

// Writes a record without a digest; a later accept at the same timestamp then fills the digest in.
int save_list_timestamp(const char *path, const char *temporary, uint64_t value) {
  list_record record;
  record.timestamp = value;
  return save_list_record(path, temporary, record);
}
