// signed_list_check: the update run's proof that the list it fetched is one the
// holder of an update key published, and no older than one this installation
// already accepted. It sits beside the list fetch and changes nothing of it:
// watch() taps the compressed bytes as they arrive (hashing them for the
// prehashed algorithm and keeping a copy for the legacy one), and accept(),
// called after the fetch and before anything of the list is used, fetches
// "<list>.minisig" from the same server and decides.
//
// A list is accepted when all of these hold: the signature file came (200, at
// most signature_file_limit bytes) and parses; its key ID is one of the keys;
// the signature holds over the exact compressed bytes and the global signature
// over the signature and its trusted comment; the trusted comment holds
// "file:<list name>" and "timestamp:<digits>"; that timestamp is not older
// than the one kept in the timestamp file; every entry's digest is a SHA-256
// in lower-case hex. Any failure is reported in one line that says why.
// After an acceptance the timestamp file holds the newest timestamp seen,
// written atomically (a temporary file beside it, then a rename).
//
// Ownership: the check keeps its own copy of the keys; the list it watches
// must outlive watch()..accept(). Threads: the updater thread alone.
#ifndef VIRELAN_UPDATER_SIGNED_LIST_H
#define VIRELAN_UPDATER_SIGNED_LIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/minisign.h"
#include "updater/remote_manifest.h"
#include "updater/update_layout.h"

class signed_list_check {
 public:
  using report_function = void (*)(const char *text);

  // minisign writes a few hundred bytes; room for a long trusted comment, and
  // a hostile server cannot make the launcher hold more.
  static constexpr size_t signature_file_limit = 4096;
  // A legacy ("Ed") signature covers the whole list, so the list is kept in
  // memory while it arrives; past this size the copy is dropped and a legacy
  // signature is refused (the prehashed default needs no copy).
  static constexpr size_t legacy_message_limit = 32u << 20;

  signed_list_check(const std::vector<minisign::public_key> &keys, report_function report);
  signed_list_check(const signed_list_check &) = delete;
  signed_list_check &operator=(const signed_list_check &) = delete;

  // Taps the body of the next fetch of `list`.
  void watch(http_fetch_remote_manifest_data &list);
  // After a successful fetch of `list_path` (whose file name is `list_name`):
  // 1 accepts the list `entries`, 0 refuses it (after one report).
  // `timestamp_path` is the timestamp file.
  int accept(const char *host, int port, const char *list_path, const char *list_name,
             const char *timestamp_path, const ketu_list_entry *entries);

 private:
  static void on_body(void *self, const char *data, int length);
  void refuse(const char *list_name, const std::string &why);

  std::vector<minisign::public_key> keys_;
  report_function report_;
  minisign::prehash digest_;
  std::string copy_;
  bool copy_dropped_ = false;
};

// The newest accepted timestamp from `path`: 1 and *value, 0 when the file is
// missing (no list accepted yet), -1 when it is unreadable or damaged.
int load_list_timestamp(const char *path, uint64_t *value);
// Writes `value` atomically (temporary file `temporary`, flushed, renamed over
// `path`). 1 on success.
int save_list_timestamp(const char *path, const char *temporary, uint64_t value);

#endif  // VIRELAN_UPDATER_SIGNED_LIST_H
