// http_fetch_remote_manifest_data: downloads the update server's compressed
// file list, inflates it as it arrives (gzip or zlib, recognised by its
// header), cuts the text into lines and parses each into a ketu_list_entry.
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
// Two threads: during fetch() the caller's thread receives and inflates while
// a parser thread of the fetch's own cuts the inflated text into entries, so
// that inflating and parsing overlap on two cores. They meet only at a small
// queue of text blocks, handed over in order; the parser thread ends before
// fetch() returns, and everything it built is the caller's from then on. Where
// no thread can be started the caller's thread parses, with the same result.
//
// Memory: each entry is one compact record (ketu_list_entry) carved out of one
// arena per list (a few allocations per thousand entries), with its digest and
// name inside it and a hex digest kept as bytes, so a list costs less than its
// text. The entries are the arena's: nothing may free them one by one, and
// they go with the next fetch, clear() or the object. Code that keeps or
// changes an entry takes a ketu_file_entry copy (make_file_entry).
//
// Limits, checked while the list streams in so that a bomb costs at most a
// block's work beyond them: the compressed size, the inflated size and the
// number of entries (see the constants). Memory grows with the entries kept,
// never with what is refused.
//
// A copy of the list kept on this computer (kept_list.h) is read by
// read_kept() through the same steps and limits as a fetched body: the body
// tap sees its bytes, the same inflating, parsing and verdicts follow.
// Conditional fetch: with `if_none_match` / `if_modified_since` set, a 304
// makes fetch() return not_modified with the list empty; the caller then
// reads its copy. After any fetch, `etag` and `last_modified` hold the
// answer's validators ("" when it gave none).
//
// Ownership: the object owns its entries until the next fetch or its
// destruction; callers may keep pointers to them while it lives. Threads: one
// thread (the updater thread) uses the object; the parser thread is internal.
#ifndef VIRELAN_UPDATER_REMOTE_MANIFEST_H
#define VIRELAN_UPDATER_REMOTE_MANIFEST_H

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "support/bounded_text.h"
#include "support/text_arena.h"
#include "updater/file_manifest.h"

// One entry of the server's list, as the fetch keeps it: a 16-byte header
// followed by the digest and the NUL-terminated name. A digest of lower-case
// hex digits of even length up to 128 (every SHA-256 and SHA-512 digest) is
// kept as bytes, two digits a byte, and given back as the same text; any
// other digest is kept as its text. Made only by
// http_fetch_remote_manifest_data, in its arena; read by the thread that owns
// the list.
struct ketu_list_entry {
  ketu_list_entry *next;
  int32_t size;
  uint16_t digest_length;  // characters of the digest's text
  uint8_t digest_packed;   // 1: the digest is kept as bytes

  // Bytes the digest takes after the header.
  size_t digest_bytes() const { return digest_packed ? digest_length / 2u : digest_length; }
  const char *name() const { return reinterpret_cast<const char *>(this + 1) + digest_bytes(); }
  // Writes the digest's text and a NUL to `out`, which holds at least
  // digest_length + 1 characters.
  void digest_text(char *out) const;
  // The digest's text.
  std::string digest() const;
  // 1 when the digest is 64 lower-case hex digits (a SHA-256 digest).
  int digest_is_sha256_hex() const { return digest_packed && digest_length == 64; }
  // A heap copy as a manifest entry (its `next` null), for code that keeps or
  // changes it; null when memory ran out. The caller deletes it.
  ketu_file_entry *make_file_entry() const;
};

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
  // entries, about 90 MB in memory): beyond it a list is a flood, and a
  // flood of the shortest entries stops below the memory of that real list.
  static constexpr int maximum_entries = 1500000;
  // Room for that many lines of 256 bytes (ours are about 110); a bomb is cut
  // off here after a second or two of inflating, with no memory held.
  static constexpr long long maximum_inflated_bytes = 512LL << 20;
  // Our lists shrink at least 2:1 under gzip (hex digests, similar names).
  static constexpr long long maximum_compressed_bytes = 256LL << 20;
  // fetch()'s result for a 304 to a conditional request.
  static constexpr int not_modified = -2;
  // Gives the next block of a kept body into `buffer` (at most `room`
  // bytes): its length, 0 at the end, -1 when it cannot be read.
  using body_source = int (*)(void *user, char *buffer, int room);

  http_fetch_remote_manifest_data();
  ~http_fetch_remote_manifest_data();
  http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
  http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

  // Downloads `path` and fills the list: the number of entries, -1 on
  // failure, or not_modified (a 304 to the condition asked); the list is
  // empty but for the first.
  int fetch(const char *host, int port, int use_tls, const char *path);
  // Reads a body kept on this computer from `source` as fetch() reads a
  // downloaded one (at most maximum_compressed_bytes of it): the number of
  // entries, or -1 (the list is then empty).
  int read_kept(body_source source, void *user);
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
  // Bytes the entries hold (the arena's blocks).
  size_t bytes_held() const { return arena_.bytes_held(); }
  // 1 when the name of a line just read (`fields`, parsed from the `length`
  // bytes of `text`) may be installed; otherwise reports the refusal and
  // counts it in `refused_names`.
  int accept_name(const manifest_line_fields &fields, const char *text, int length);

  bounded_text line;
  ketu_list_entry *head = nullptr;
  ketu_list_entry **tail = &head;
  int count = 0;
  // Entries of the last fetch dropped because of their names (not in `count`).
  int refused_names = 0;
  // The last fetch's directive lines (list_directives.h), in the list's
  // order: at most list_directive_limits::maximum_lines, and
  // `directives_overflowed` when the list held more. Written by the parser
  // during a fetch, read by the caller after it.
  std::vector<std::string> directive_lines;
  int directives_overflowed = 0;
  z_stream stream{};
  void *progress_user = nullptr;
  remote_manifest_progress_callback progress_callback = nullptr;
  // Optional; set before fetch().
  remote_manifest_body_tap body_tap = nullptr;
  void *body_tap_user = nullptr;
  // When the download counts as stalled (tests shorten and drive it).
  vorn_transfer_deadline deadline;
  // Set by a fetch that failed through the network (worth another try), with
  // the server's Retry-After in seconds (-1: none).
  int network_failure = 0;
  long long retry_after_seconds = -1;
  // Optional, set before fetch(): the kept copy's validators, asked as
  // If-None-Match and If-Modified-Since (the caller keeps the texts).
  const char *if_none_match = nullptr;
  const char *if_modified_since = nullptr;
  // The last fetch's answer's validators ("" when it gave none).
  char etag[128] = {};
  char last_modified[64] = {};

 private:
  // Inflates the block in `stream`; 1 to go on, 0 to refuse the body.
  int inflate_block();
  // Hands inflated text to the parser (the parser thread, or this thread when
  // there is none): 1 to go on, 0 once the list was refused.
  int deliver_text(const char *text, int length);
  // Makes an entry of a complete line of `length` bytes (without its line
  // feed; a NUL byte inside is kept in the count); 0 when the line refuses
  // the list (reported). A refused name drops only its line.
  int take_line(const char *text, int length);
  // Keeps a directive line (or counts it past the limit).
  void keep_directive(const char *text, int length);
  // The arena's record of a parsed line; null when memory ran out.
  ketu_list_entry *make_entry(const manifest_line_fields &fields);
  // After the end of a gzip member: starts the next one. 0 when nothing more
  // is to be read from the body.
  int start_next_member();
  // The steps around a body, fetched or kept: readies the inflater and the
  // parser (0 when that failed), and after the body (`ok`: it was all
  // received) gives the list's count or -1.
  int begin_body();
  int end_body(int ok);

  int stream_ended_ = 0;
  int inflate_failed_ = 0;
  int gzip_ = 0;          // the body began with a gzip header
  int members_ = 0;       // gzip members read to their end
  int rest_ignored_ = 0;  // the bytes after the last member are ignored
  // A syntax error or a limit refused the list; set by either thread.
  std::atomic<int> list_refused_{0};
  long long inflated_bytes_ = 0;
  long long body_bytes_ = 0;
  text_arena arena_;
  // The text blocks between the two threads (remote_manifest.cpp); present
  // during a fetch.
  class text_queue;
  std::unique_ptr<text_queue> queue_;
  // The inflated text when this thread parses itself (on the heap: the
  // updater thread's stack is small).
  std::unique_ptr<char[]> own_block_;
};

#endif  // VIRELAN_UPDATER_REMOTE_MANIFEST_H
