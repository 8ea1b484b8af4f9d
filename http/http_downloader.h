// vorn_http_downloader: fetches one resource with HTTP GET over TCP
// (optionally TLS) and delivers the body into a file or, block by block, to a
// data callback. It retries nothing (the updater decides about another
// attempt from `failure`), sends one request per connection ("Connection:
// close") and accepts only the status 200, 206 for a resumed file, or 304 to
// a conditional request (see Conditional).
//
// Redirects: a 301, 302, 303, 307 or 308 with a Location (absolute, "//host",
// "/path" or relative, http_url.h) is followed on a new connection, at most
// redirect_limit times per download(); a step from HTTPS down to plain HTTP
// is refused. Nothing of a redirect's body is kept. Each download() starts
// again at the URL it is given, so a resumed download asks the original
// address, not a signed edge address that may have expired. With `verbose`
// each hop is logged (edge addresses may carry access tokens, so not
// otherwise).
//
// Use: construct; set the callbacks and `callback_user`; set_connection();
// download() once; destroy. download() blocks its thread until the exchange
// ends; the callbacks run in that thread, inside download(). The socket waits
// up to 5 s at a time. The download has no overall time limit, but a transfer
// that moves fewer than `deadline.minimum_bytes` within `deadline.window_ms`
// (a silent server, a slow drip) fails as stalled; a slow but working
// connection is never cut.
//
// Connect: set_connection() resolves every address of the host (or of the
// proxy) in both families; download() races them as happy eyeballs do
// (IPv6 first, the next address after 250 ms without an answer or at once
// after a refusal, the first connection wins; net/connect_race.h), all of it
// within connect_timeout_ms, and starts TLS on the winner only.
//
// Speed: the body is read in blocks of block_size bytes (one heap buffer per
// download; the updater thread's stack may be small), the socket is read
// first and polled only when nothing is there, and file mode writes each block
// with write(2) straight from that buffer: no stdio buffer, no copy.
//
// Sizes: `expected_size` (a file whose size is known) makes a Content-Length
// that differs from it fail before the first body byte, and a body longer than
// it fail at the first byte past it; `maximum_size` does the same for a body
// larger than a limit. Interim 1xx responses before the answer are skipped
// (at most maximum_interim_responses of them). Once the answer is complete the
// downloader is done with the connection: bytes after it are ignored and the
// connection closed.
//
// Resume (file mode, `resume_from` > 0 and `expected_size` known): the
// request carries "Range: bytes=N-". A 206 whose Content-Range is exactly
// "bytes N-(size-1)/size" is appended after the first N bytes of the
// destination; a 200 is taken as the whole body from byte 0 (the destination
// is emptied first); any other 206 and a 416 fail with `failure` =
// failed_range, the destination untouched, so the caller can start over.
// Progress counts whole-file bytes: a resumed download reports (N, size)
// before its first block.
//
// Conditional (answer_rule.h): with `if_none_match` and/or
// `if_modified_since` set, the request carries those fields (a value with a
// control character is never sent, as for If-Range). A 304 to it is its own
// outcome: download() returns 1 with `not_modified` set, no body was read,
// no progress reported and no destination created or touched. A 304 to a
// request without a condition fails as failed_answer.
//
// Proxy: set_connection() asks vorn_proxy_from_environment() (http_proxy.h)
// unless `proxy_from_environment` was cleared; a plain request through a
// proxy connects to the proxy and sends its request line in absolute form.
// TLS connections never use it.
//
// TLS: set_connection() hands its host to the socket, which verifies the
// server's certificate for that host (tcp_socket.h, tls_client.h); a refused
// certificate fails the download as failed_certificate, with one log line
// that names the reason and the host.
//
// The destination is opened without following a link, never truncated when
// it is not a regular file of this user with one name (so a planted link,
// FIFO or hard link is refused), and a response other than 200/206 (a 304
// included) never creates or empties it.
//
// Success means the whole response arrived: a close by the server before the
// status line, inside the header section, before a counted body reached its
// Content-Length or before a chunked body's last chunk is a failure. Only a
// body without length or chunking ends at the close, and then successfully;
// an answer with a transfer coding other than chunked fails before its first
// body byte (the processor refuses it), so it never creates a file.
// In file mode the destination is closed before download() returns, on every
// path.
//
// Ownership: the downloader owns its socket, its block buffer and, during a
// download, the open destination file and a processor on its stack. It never
// dereferences `callback_user`. Threads: one thread at a time.
#ifndef VIRELAN_HTTP_HTTP_DOWNLOADER_H
#define VIRELAN_HTTP_HTTP_DOWNLOADER_H

#include <netinet/in.h>

#include <memory>
#include <string>

#include "http/answer_rule.h"
#include "http/http_proxy.h"
#include "http/http_url.h"
#include "net/tcp_socket.h"
#include "support/bounded_text.h"

class vorn_http_data_processor_oline;

// A block of body bytes; 0 refuses it (the download then fails).
typedef int (*vorn_download_data_callback)(void *user, const char *data, int length);
// Progress: (0, total) before the first block, then (received, total) after
// every block; total is -1 when the response gave no length. A resumed
// download counts from where it resumed: (N, size) first. 64-bit: builds
// reach several GiB.
typedef void (*vorn_download_progress_callback)(void *user, long long received, long long total);
// An answer was accepted and its body starts at `offset` of the file (0: the
// whole file; N: the rest after a resume), before any byte is written; the
// answer's status and validators are in the downloader. 0 refuses it: the
// download fails as failed_local and nothing is written.
typedef int (*vorn_download_answer_callback)(void *user, long long offset);
// File mode: a block that has reached the destination, with its offset in the
// file. An offset of 0 after other blocks means the body started over.
typedef void (*vorn_download_file_tap)(void *user, long long offset, const char *data, int length);

// When a transfer counts as stalled, and the clock that measures it. Tests
// shorten the window and the waits and drive the clock.
struct vorn_transfer_deadline {
  // Milliseconds from a steady clock.
  using clock_function = long long (*)();
  static long long steady_clock_ms();

  clock_function clock = steady_clock_ms;
  // A minute: longer than any pause of a working server or a congested link,
  // short enough that a player whose server went silent still gets the game.
  long long window_ms = 60000;
  // 1 KiB a minute is far below any working connection and far above a drip
  // meant to hold the launcher.
  long long minimum_bytes = 1024;
  // The socket's wait for one read or write (5000 ms in a shipped launcher).
  int wait_ms = 5000;
};

class vorn_http_downloader {
 public:
  static constexpr int connect_timeout_ms = 5000;
  // Read size. Measured on loopback (512 MiB from nginx): 256 KiB beats
  // 64 KiB by about a tenth to disk; 1 MiB is faster again but adds its size
  // to the process (peak RSS 5.7 MB against 4.9 MB), and the launcher should
  // stay well under curl's 11 MB.
  static constexpr int block_size = 256 * 1024;

  // What a failed download() failed on; the updater tries again only after a
  // network failure.
  enum failure_kind {
    failed_nothing = 0,
    // Connect refused or timed out, reset, stall, close before the end.
    failed_network,
    // The server's answer: a status, a malformed message, a size refused.
    failed_answer,
    // A resumed download's Range was not answered as asked (416, another
    // Content-Range): nothing was written; start over from byte 0.
    failed_range,
    // This side: the destination cannot be opened or written, bad arguments.
    failed_local,
    // TLS: the server's certificate was refused (expired, untrusted, for
    // another host, ...), or no trusted authorities were found to check it
    // against. The same server answers the same way: not worth another try.
    failed_certificate,
  };
  // A server sends at most a 100 Continue and a 103 Early Hints before its
  // answer; more than this is a server that never answers.
  static constexpr int maximum_interim_responses = 8;
  // A CDN sends one hop to its edge, a moved folder one more; five is ample,
  // and a loop ends after five wasted requests.
  static constexpr int redirect_limit = 5;

  vorn_http_downloader() = default;
  ~vorn_http_downloader();
  vorn_http_downloader(const vorn_http_downloader &) = delete;
  vorn_http_downloader &operator=(const vorn_http_downloader &) = delete;

  // Records the port and TLS choice and resolves `host` into
  // `server_addresses` (a dotted IPv4 or an IPv6 address, bracketed or not, is
  // taken as it is); with TLS, `host` is also the name the certificate must be
  // for. 1 when resolved; after a 0, download() fails without connecting.
  int set_connection(const char *host, int port, int use_tls);
  // File mode: the body goes into `destination_file` (created or emptied only
  // once a 200 arrived; appended to after an accepted 206). 1 on success, 0 on
  // failure.
  int download(const char *host, const char *path, const char *destination_file);
  // Data-callback mode (or file mode once `destination` is set). `host` is only
  // the "Host:" line (an IPv6 address is bracketed there, and ":port" added
  // when the port is not the scheme's own); the connection goes where
  // set_connection() said.
  int download(const char *host, const char *path);

  // The processor's handlers (public for the processor's plain-function hooks).
  static void callback_close_connection(vorn_http_data_processor_oline *p, void *self);
  static int callback_message_received(vorn_http_data_processor_oline *p, void *self);
  static int callback_content_data_received(vorn_http_data_processor_oline *p, void *self,
                                            const char *data, int length);
  static int callback_message_complete(vorn_http_data_processor_oline *p, void *self);
  static int callback_content_body_get_tx_data(vorn_http_data_processor_oline *p, void *self,
                                               char *buffer, int maximum);

  int use_tls = 0;
  int port = 0;
  // The server's (or the proxy's) addresses in the order they are tried.
  vorn_network_address_list server_addresses;
  bounded_text destination;
  // The open destination during a file download, else -1.
  int file = -1;
  long long expected_total = -1;
  long long bytes_received = 0;
  // -1: unknown. See the file comment.
  long long expected_size = -1;
  long long maximum_size = -1;
  // File mode: bytes of the destination already received (see Resume above).
  long long resume_from = 0;
  // Set by download(): failed_nothing after success.
  int failure = failed_nothing;
  // Optional, file mode.
  vorn_download_file_tap file_tap = nullptr;
  // Optional.
  vorn_download_answer_callback answer_callback = nullptr;
  // Resume: the validator of the answer the held bytes came from, sent as
  // If-Range (null or empty: none; see answer_rule.h). A value with a control
  // character is never sent: the download then asks for the whole file.
  const char *if_range = nullptr;
  // A copy's validators, sent as If-None-Match and If-Modified-Since (null or
  // empty: not sent; a value with a control character is never sent).
  const char *if_none_match = nullptr;
  const char *if_modified_since = nullptr;
  // Set by download(): 1 when the answer was a 304 to the condition asked.
  int not_modified = 0;
  // The last answer's status (0 before one) and validators ("" when it gave
  // none), set whatever the outcome; and the Retry-After in seconds of a
  // 502/503/504 answer (-1: none, or another answer), which the download
  // fails as failed_network.
  int status = 0;
  char etag[128] = {};
  char last_modified[64] = {};
  long long retry_after_seconds = -1;
  // Redirects followed by the last download(); with `verbose` each is logged.
  int redirects = 0;
  int verbose = 0;
  // Cleared before set_connection() to ignore the proxy variables (our own tools).
  int proxy_from_environment = 1;
  vorn_proxy_choice proxy;
  vorn_transfer_deadline deadline;
  vorn_tcp_socket socket;
  vorn_download_data_callback data_callback = nullptr;
  vorn_download_progress_callback progress_callback = nullptr;
  void *callback_user = nullptr;

 private:
  // Closes the destination file; 0 when what was written could not be saved.
  int close_file();
  // Opens the destination for a body that starts at `offset` (0: emptied).
  // 0 when it cannot be opened or is not ours to write (reported).
  int open_destination(long long offset);
  // What read_answer() is asked about the answer `p`.
  answer_facts facts_of(const vorn_http_data_processor_oline &p) const;
  static void copy_validators(vorn_http_downloader &d, const vorn_http_data_processor_oline &p);
  // An accepted answer's body starts at `offset` of the file: tells the
  // owner, opens the destination (file mode). 0 when that failed (reported).
  int begin_body(long long offset);
  // Reports why the answer `p` is refused and fails the download with `kind`.
  void refuse_answer(const vorn_http_data_processor_oline &p, const char *why, failure_kind kind);
  // The download without the checks of the file-mode entry: one exchange per
  // URL, following redirects.
  int exchange(const char *host, const char *path);
  // One request and its answer, in its steps: ready, connected, the request
  // sent, the answer received, the end. A redirect leaves redirected_ set.
  int exchange_once(const char *host, const char *path);
  // After a redirect from `url`: the next URL, connected to (set_connection).
  // 0 when it may not be followed (reported, failed).
  int follow_redirect(http_url *url);
  // A destination, a resolved address and the block buffer: 1, else 0
  // (reported, failed).
  int ready_to_exchange();
  // Connects to the server or the proxy: 1, else 0 (reported, failed).
  int connect_to_server();
  // The request's target (the whole URL through a proxy) and its extra lines
  // (Range and If-Range for a resume, the conditions, the proxy's
  // credentials).
  void request_lines(const char *host, const char *path, bounded_text *target,
                     bounded_text *extra_lines);
  // Points `processor` at this downloader and clears the last answer's state.
  void prepare_processor(vorn_http_data_processor_oline &processor, const char *extra_lines);
  // Writes the whole request: -1 when it went out, 0 when it failed.
  int send_request(vorn_http_data_processor_oline &processor);
  // Reads the answer to its end: 1 when it is complete, 0 when it failed.
  int receive_answer(vorn_http_data_processor_oline &processor);
  // A read that failed mid-answer: reported, failed, a file-mode body that
  // cannot be whole is deleted.
  void read_failed();
  // Closes the file and the connection; the download's result.
  int end_exchange(int result);
  // Records why the download failed (the first reason counts).
  void fail(failure_kind kind) {
    if (failure == failed_nothing) failure = kind;
  }
  // The body could not be written to the file: reported, failed; 0.
  int fail_to_write();
  // The end of the receive phase when the peer closed the connection cleanly.
  int finish_on_close(vorn_http_data_processor_oline &processor);
  // Hands a received block to the processor until the answer is complete: 1
  // to go on, -1 when the processor failed. Bytes after the answer are left.
  int feed_processor(vorn_http_data_processor_oline &processor, const char *data, int length);
  // Counts `moved` bytes towards the deadline's window: 0 once the transfer
  // has stalled (reported).
  int still_moving(long long moved);
  // The socket's next wait: deadline.wait_ms, or less when the window ends
  // sooner, so a stall is found when the window ends, not up to a wait later.
  int next_wait_ms() const;
  // A Content-Length that the sizes refuse: 0 (reported), else 1.
  int announced_length_acceptable(long long length);

  // After a refused status: the log line that names the proxy, if one is used.
  void report_proxy_status(int status);

  int server_resolved_ = 0;
  int redirected_ = 0;
  std::string redirect_location_;
  long long content_length_ = -1;
  int range_asked_ = 0;
  int conditional_asked_ = 0;
  int first_block_ = 1;
  std::unique_ptr<char[]> buffer_;
  int response_complete_ = 0;
  int interim_responses_ = 0;
  long long window_start_ = 0;
  long long window_bytes_ = 0;
};

#endif  // VIRELAN_HTTP_HTTP_DOWNLOADER_H
