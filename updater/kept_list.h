// kept_list: the last accepted update list, kept in the executables directory
// so that the next run can ask the server whether it changed (RFC 9110
// section 13.1) and, on a 304, read the list from here instead of fetching
// tens of megabytes again.
//
// What is kept (names in update_layout.h, each written atomically through
// vorn_atomic_file and a fixed temporary beside it): the list's compressed
// bytes exactly as received, its signature file when the run has update keys,
// and a record of the answer's validators (ETag, Last-Modified), the base URL
// of the source that served it and the SHA-256 of the kept bytes. The copy is
// never larger than a list the fetch accepts (remote_manifest.h's
// maximum_compressed_bytes), and it is written only after the list was
// accepted: fetched whole, parsed and, with keys, its signature accepted. A
// list whose answer named no validator could never be asked about: it is not
// kept, and an older copy is dropped.
//
// Trust: the copy is used only for a request to the source named in its
// record (validators belong to the server that gave them), and only when its
// bytes still have the recorded SHA-256; it is read through the same parser
// and limits as a fetched list, and with keys its kept signature is checked
// again exactly as a fetched one. A copy that fails any of this is dropped and
// the list fetched whole.
//
// The order of the writes (the bytes, the signature, the record last) means
// that a run cut short in between leaves a record whose SHA-256 names the
// previous bytes: that copy is never used.
//
// Ownership: the object owns its temporary while a fetch is watched; the list
// it watches must outlive watch()..keep()/abandon(). Threads: the updater
// thread alone.
#ifndef VIRELAN_UPDATER_KEPT_LIST_H
#define VIRELAN_UPDATER_KEPT_LIST_H

#include <cstddef>
#include <memory>
#include <string>

#include "support/atomic_file.h"
#include "updater/remote_manifest.h"

struct evp_md_ctx_st;

// The record beside the copy: one "<field> <value>" line each for "source",
// "sha256", "etag" and "last-modified" (the validators may be empty, not
// both). Values hold no control character.
struct kept_list_record {
  std::string source;
  std::string sha256;
  std::string etag;
  std::string last_modified;
};

// The record in `path`: 1 and *record, 0 when the file is missing, -1 when it
// is unreadable or malformed.
int load_kept_list_record(const char *path, kept_list_record *record);
// Writes `record` atomically (mode 0600, through the fixed temporary
// `temporary` beside it). 1 on success, 0 when it could not be written or a
// value cannot be recorded.
int save_kept_list_record(const char *path, const char *temporary, const kept_list_record &record);

class kept_list {
 public:
  using report_function = void (*)(const char *text);

  // The record holds a URL (its host and folder are bounded by
  // update_source_limits), a digest and two validators of at most 128 and 64
  // characters: far below this.
  static constexpr std::size_t record_file_limit = 4096;

  // `directory` is the executables directory.
  kept_list(const char *directory, report_function report);
  ~kept_list();
  kept_list(const kept_list &) = delete;
  kept_list &operator=(const kept_list &) = delete;

  // Whether the next request for the list from the source `source_url` may be
  // conditional: a whole record of that source with a validator, the copy
  // there and, with `signed_list`, its signature. When true, if_none_match()
  // and if_modified_since() give the validators ("" for one not kept).
  bool ask_conditionally(const std::string &source_url, bool signed_list);
  const char *if_none_match() const { return record_.etag.c_str(); }
  const char *if_modified_since() const { return record_.last_modified.c_str(); }

  // Copies the body of the next fetch of `list` into a temporary beside the
  // copy, and hands every block on to the tap already set on `list` (the
  // signature check's). A temporary that cannot be made only means that
  // this list is not kept.
  void watch(http_fetch_remote_manifest_data &list);

  // Reads the copy into `list` (whose body tap sees its bytes, as a fetch's):
  // the number of entries, or -1 when the copy is missing, unreadable or
  // refused by the parser, or its bytes are not those recorded (reported;
  // the list is then empty). With `signature` non-null, the kept signature
  // (at most signed_list_check::signature_file_limit bytes) is read into it.
  int read_into(http_fetch_remote_manifest_data &list, std::string *signature);

  // The watched list was accepted from `source_url`: its bytes become the
  // copy, with `signature` (null: none) and a record of the list's
  // validators. A failed write is reported; the next run then asks
  // unconditionally.
  void keep(const std::string &source_url, const http_fetch_remote_manifest_data &list,
            const std::string *signature);
  // The kept copy was accepted on a newer signature file (re-signed on the
  // server, the same bytes): it replaces the kept one. A failed write is
  // reported; the old signature still holds for the copy.
  void replace_signature(const std::string &signature);
  // Drops the watched body (the list was not accepted).
  void abandon();
  // Removes the copy, its signature and its record.
  void discard();

 private:
  static void on_body(void *self, const char *data, int length);
  static int next_block(void *self, char *buffer, int room);
  std::string path_of(const char *name) const;
  bool read_signature(std::string *signature);

  const std::string directory_;
  report_function report_;
  // The record read by ask_conditionally().
  kept_list_record record_;
  // While a fetch is watched: the new copy, its SHA-256 so far, and the tap
  // it passes the blocks on to.
  vorn_atomic_file copy_;
  bool copying_ = false;
  evp_md_ctx_st *sha256_ = nullptr;
  remote_manifest_body_tap next_tap_ = nullptr;
  void *next_tap_user_ = nullptr;
  // While the copy is read.
  int read_fd_ = -1;
};

#endif  // VIRELAN_UPDATER_KEPT_LIST_H
