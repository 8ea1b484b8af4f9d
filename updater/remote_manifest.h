// http_fetch_remote_manifest_data: downloads the update server's compressed
// file list, inflates it as it arrives (gzip or zlib, recognised by its
// header), cuts the text into lines and parses each into a ketu_file_entry.
// The list is never held whole: between blocks only the current, incomplete
// line is kept. The result is the entries in the order of the server's lines.
//
// A fetch succeeds only when the compressed stream reached its end: a list cut
// short (a truncated upload, a server that closed early) is refused rather
// than taken as a shorter list. A syntax error anywhere, the last line
// included, empties the list and fails the fetch: a list that does not read
// as a whole, well-formed list is never taken for an empty one. A gzip list
// of several members (what `cat a.gz b.gz` makes) is read whole, as `gzip -dc`
// reads it; bytes after the last member that do not begin another are
// ignored. A list compressed twice (a gzip list served again with
// "Content-Encoding: gzip") is refused.
//
// Limits, checked while the list streams in so that a bomb costs at most a
// block's work beyond them: the compressed size, the inflated size and the
// number of entries (see the constants). Memory grows with the entries kept,
// never with what is refused.
//
// Ownership: the object owns its entries until the next fetch or its
// destruction; callers may keep pointers to them while it lives. Threads: one
// thread (the updater thread).
#ifndef VIRELAN_UPDATER_REMOTE_MANIFEST_H
#define VIRELAN_UPDATER_REMOTE_MANIFEST_H

#include <zlib.h>

#include "http/http_downloader.h"
#include "support/bounded_text.h"
#include "updater/file_manifest.h"

// Told of the list download's progress (received, total; total -1 when the
// server gave no length). The result is handed back to the downloader, which
// ignores it.
// Sees every block of the body exactly as received, before it is inflated
// (the signature check hashes the compressed bytes through it).
typedef void (*remote_manifest_body_tap)(void *user, const char *data, int length);
typedef int (*remote_manifest_progress_callback)(void *user, long long received, long long total);

class http_fetch_remote_manifest_data {
 public:
  // Half as much again as the largest list we publish or benchmark (1,000,000
  // entries, about 170 MB in memory): beyond it a list is a flood, and a
  // flood of the shortest entries stops below the memory of that real list.
  static constexpr int maximum_entries = 1500000;
  // Room for that many lines of 256 bytes (ours are about 110); a bomb is cut
  // off here after a second or two of inflating, with no memory held.
  static constexpr long long maximum_inflated_bytes = 512LL << 20;
  // Our lists shrink at least 2:1 under gzip (hex digests, similar names).
  static constexpr long long maximum_compressed_bytes = 256LL << 20;

  http_fetch_remote_manifest_data() = default;
  ~http_fetch_remote_manifest_data();
  http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
  http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

  // Downloads `path` and fills the list: the number of entries, or -1 on
  // failure (the list is then empty).
  int fetch(const char *host, int port, int use_tls, const char *path);
  // The downloader's data callback: inflates one block of the body. 1 accepts.
  static int download_data_callback(void *self, const char *data, int length);
  // The downloader's progress callback: completes a last line without a line
  // feed once everything announced has arrived, then forwards.
  static void progress_forwarder(void *self, long long received, long long total);
  // Adds inflated bytes to the line splitter; 1 normally, 0 after a syntax
  // error (the list is then emptied).
  int feed_text(const char *text, int length);
  // Empties the list.
  void clear();

  bounded_text line;
  ketu_file_entry *head = nullptr;
  ketu_file_entry **tail = &head;
  int count = 0;
  z_stream stream{};
  void *progress_user = nullptr;
  remote_manifest_progress_callback progress_callback = nullptr;
  // Optional; set before fetch().
  remote_manifest_body_tap body_tap = nullptr;
  void *body_tap_user = nullptr;
  // When the download counts as stalled (tests shorten and drive it).
  vorn_transfer_deadline deadline;
  // Set by a fetch that failed through the network (worth another try).
  int network_failure = 0;

 private:
  // Inflates the block in `stream`; 1 to go on, 0 to refuse the body.
  int inflate_block();
  // After the end of a gzip member: starts the next one. 0 when nothing more
  // is to be read from the body.
  int start_next_member();

  int stream_ended_ = 0;
  int inflate_failed_ = 0;
  int gzip_ = 0;          // the body began with a gzip header
  int members_ = 0;       // gzip members read to their end
  int rest_ignored_ = 0;  // the bytes after the last member are ignored
  int list_refused_ = 0;  // a syntax error or a limit refused the list
  long long inflated_bytes_ = 0;
  long long body_bytes_ = 0;
};

#endif  // VIRELAN_UPDATER_REMOTE_MANIFEST_H
