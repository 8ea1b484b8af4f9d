// signed_list_check: the update run's proof that the list it fetched is one the
// holder of an update key published, and no older than one this installation
// already accepted. It sits beside the list fetch and changes nothing of it:
// watch() taps the compressed bytes as they arrive (hashing them for the
// prehashed algorithm and keeping a copy for the legacy one), and accept(),
// called after the fetch and before anything of the list is used, fetches
// "<list>.minisig" from the same server and decides. A list read from the copy
// kept on this computer (kept_list.h) is tapped the same way and decided by
// accept_signature() on the kept signature, by the same rules: an unchanged
// list has the same timestamp and digest, which the record already allows.
//
// A list is accepted when all of these hold: the signature file came (200, at
// most signature_file_limit bytes) and parses; its key ID is one of the keys;
// the signature holds over the exact compressed bytes and the global signature
// over the signature and its trusted comment; the trusted comment holds
// "file:<list name>" and "timestamp:<digits>"; that timestamp is at most
// future_tolerance_s ahead of this computer's clock (a list signed "in the
// future" would, once accepted, refuse every honest list until that time
// came) and not older
// than the one kept in the timestamp file, and when it is the same, the list is
// the same (the SHA-256 of its signed bytes is the one kept beside it); every
// entry's digest is a SHA-256 in lower-case hex. Any failure is reported in
// one line that says why. After an acceptance the timestamp file holds the
// newest timestamp seen and that list's SHA-256, written atomically (a
// temporary file beside it, then a rename).
//
// Ownership: the check keeps its own copy of the keys; the list it watches
// must outlive watch()..accept(). Threads: the updater thread alone.
#ifndef VIRELAN_UPDATER_SIGNED_LIST_H
#define VIRELAN_UPDATER_SIGNED_LIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "updater/minisign.h"
#include "updater/remote_manifest.h"
#include "updater/update_layout.h"

struct evp_md_ctx_st;

// What the timestamp file records of the newest accepted list: its signed
// timestamp and the SHA-256 of its signed bytes in lower-case hex. The file is
// one line, "<timestamp> <digest>"; a record written before the digest was kept
// holds the timestamp alone and loads with an empty digest.
struct list_record {
  uint64_t timestamp = 0;
  std::string digest;
};

class signed_list_check {
 public:
  using report_function = void (*)(const char *text);

  // minisign writes a few hundred bytes; room for a long trusted comment, and
  // a hostile server cannot make the launcher hold more.
  static constexpr size_t signature_file_limit = 4096;
  // How far a list's signed time may be ahead of this computer's clock: more
  // than any honest drift between a publisher's and a player's clocks.
  static constexpr uint64_t future_tolerance_s = 600;
  // A legacy ("Ed") signature covers the whole list, so the list is kept in
  // memory while it arrives; past this size the copy is dropped and a legacy
  // signature is refused (the prehashed default needs no copy).
  static constexpr size_t legacy_message_limit = 32u << 20;

  signed_list_check(const std::vector<minisign::public_key> &keys, report_function report);
  ~signed_list_check();
  signed_list_check(const signed_list_check &) = delete;
  signed_list_check &operator=(const signed_list_check &) = delete;

  // The run's transfers: the signature file is tried under the same policy as
  // the list. Null: one attempt.
  class transfer_runner *transfers = nullptr;
  // The signature file comes from where the list came: over TLS when it did.
  int use_tls = 0;

  // Taps the body of the next fetch of `list`.
  void watch(http_fetch_remote_manifest_data &list);
  // After a successful fetch of `list_path` (whose file name is `list_name`):
  // 1 accepts the list `entries`, 0 refuses it (after one report).
  // `timestamp_path` is the timestamp file.
  int accept(const char *host, int port, const char *list_path, const char *list_name,
             const char *timestamp_path, const ketu_list_entry *entries);
  // The signed timestamp of the list accept() last accepted; 0 before that.
  uint64_t accepted_timestamp() const { return accepted_timestamp_; }
  // accept() with the signature file's text given instead of fetched.
  int accept_signature(const std::string &signature, const char *list_name,
                       const char *timestamp_path, const ketu_list_entry *entries);
  // The signature file of the last accepted list ("" before one).
  const std::string &signature() const { return signature_; }
  // After a list read from the kept copy was accepted on its kept signature:
  // asks the source for the signature file once more (one attempt), and when
  // it differs, holds for the same bytes and is newer (a publisher re-signs
  // an unchanged list, whose validators then stay the same), accepts it as
  // accept() would, reports it and gives true; signature() is then the new
  // file. Otherwise nothing changes and nothing is reported: the kept
  // signature stands.
  // `deadline` bounds that attempt.
  bool take_newer_signature(const char *host, int port, const char *list_path,
                            const char *list_name, const char *timestamp_path,
                            const ketu_list_entry *entries, const vorn_transfer_deadline &deadline);

 private:
  static void on_body(void *self, const char *data, int length);
  void refuse(const char *list_name, const std::string &why);

  // The steps of accept(); each refuses with one report and returns false.
  // The SHA-256 of the list's bytes in hex, or "" when it failed.
  std::string finish_list_sha256();
  // Under `transfers` when set, else one attempt with `lone_deadline`.
  bool fetch_signature(const char *host, int port, const char *list_path, const char *list_name,
                       std::string *signature,
                       const vorn_transfer_deadline &lone_deadline = vorn_transfer_deadline());
  // `digest`: the list's prehash, or null when it could not be made.
  bool verify(const char *list_name, const std::string &signature, const uint8_t *digest,
              minisign::signature_file *sig, const minisign::public_key **signer);
  bool read_trusted_comment(const char *list_name, const minisign::signature_file &sig,
                            uint64_t *timestamp);
  // load_list_record(), reporting a damaged record, which then counts as none.
  int load_record(const char *timestamp_path, list_record *newest);
  bool not_ahead_of_clock(const char *list_name, uint64_t timestamp);
  bool newer_than_record(const char *list_name, uint64_t timestamp, const std::string &list_digest,
                         const list_record &newest);
  bool entries_carry_sha256(const char *list_name, const ketu_list_entry *entries);
  void save_record(const char *timestamp_path, const list_record &accepted);

  std::vector<minisign::public_key> keys_;
  report_function report_;
  minisign::prehash digest_;
  // SHA-256 of the same bytes: what the timestamp file records of the list.
  evp_md_ctx_st *list_sha256_;
  std::string copy_;
  bool copy_dropped_ = false;
  uint64_t accepted_timestamp_ = 0;
  std::string signature_;
  // The list's prehash and SHA-256 once its bytes were all seen.
  bool digests_finished_ = false;
  bool have_digest_ = false;
  uint8_t list_prehash_[minisign::prehash_size] = {};
  std::string list_digest_;
};

// The record in `path`: 1 and *record, 0 when the file is missing (no list
// accepted yet), -1 when it is unreadable or damaged.
int load_list_record(const char *path, list_record *record);
// Writes `record` atomically (vorn_atomic_file, mode 0600, through the fixed
// temporary name `temporary` in `path`'s directory, whatever is left under that
// name removed first); an empty digest writes the timestamp alone. 1 on
// success.
int save_list_record(const char *path, const char *temporary, const list_record &record);
// The timestamp of the record alone, as load_list_record() and
// save_list_record() without a digest.
int load_list_timestamp(const char *path, uint64_t *value);
int save_list_timestamp(const char *path, const char *temporary, uint64_t value);

#endif  // VIRELAN_UPDATER_SIGNED_LIST_H
