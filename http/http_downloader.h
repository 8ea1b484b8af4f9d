// vorn_http_downloader: fetches one resource with a single HTTP GET over one
// TCP connection (optionally TLS) and delivers the body into a file or, block
// by block, to a data callback. It follows no redirects, retries nothing, sends
// one request per connection ("Connection: close") and accepts only the
// status 200.
//
// Use: construct; set the callbacks and `callback_user`; set_connection();
// download() once; destroy. download() blocks its thread until the exchange
// ends; the callbacks run in that thread, inside download(). The socket waits
// up to 5 s at a time. The download has no overall time limit, but a transfer
// that moves fewer than `deadline.minimum_bytes` within `deadline.window_ms`
// (a silent server, a slow drip) fails as stalled; a slow but working
// connection is never cut.
//
// Sizes: `expected_size` (a file whose size is known) makes a Content-Length
// that differs from it fail before the first body byte, and a body longer than
// it fail at the first byte past it; `maximum_size` does the same for a body
// larger than a limit. Interim 1xx responses before the answer are skipped
// (at most maximum_interim_responses of them). Once the answer is complete the
// downloader is done with the connection: bytes after it are ignored and the
// connection closed.
//
// Success means the whole response arrived: a close by the server before the
// status line, inside the header section, before a counted body reached its
// Content-Length or before a chunked body's last chunk is a failure. Only a
// body without length or chunking ends at the close, and then successfully.
// In file mode the destination is closed (and its data handed to the system)
// before download() returns, on every path; a response other than 200 never
// creates or empties it.
//
// Ownership: the downloader owns its socket and, during a download, the open
// destination file and a processor on its stack. It never dereferences
// `callback_user`. Threads: one thread at a time.
#ifndef VIRELAN_HTTP_HTTP_DOWNLOADER_H
#define VIRELAN_HTTP_HTTP_DOWNLOADER_H

#include <netinet/in.h>

#include <cstdio>

#include "net/tcp_socket.h"
#include "support/bounded_text.h"

class vorn_http_data_processor_oline;

// A block of body bytes; 0 refuses it (the download then fails).
typedef int (*vorn_download_data_callback)(void *user, const char *data, int length);
// Progress: (0, total) before the first block, then (received, total) after
// every block; total is -1 when the response gave no length. 64-bit: builds
// reach several GiB.
typedef void (*vorn_download_progress_callback)(void *user, long long received, long long total);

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
  static constexpr int block_size = 8192;
  // A server sends at most a 100 Continue and a 103 Early Hints before its
  // answer; more than this is a server that never answers.
  static constexpr int maximum_interim_responses = 8;

  vorn_http_downloader() = default;
  ~vorn_http_downloader();
  vorn_http_downloader(const vorn_http_downloader &) = delete;
  vorn_http_downloader &operator=(const vorn_http_downloader &) = delete;

  // Records the port and TLS choice and resolves `host` (a dotted IPv4 address
  // is taken as it is). 1 when resolved; after a 0, download() fails without
  // connecting.
  int set_connection(const char *host, int port, int use_tls);
  // File mode: the body goes into `destination_file` ("wb": created or emptied
  // only once a 200 arrived). 1 on success, 0 on failure.
  int download(const char *host, const char *path, const char *destination_file);
  // Data-callback mode (or file mode once `destination` is set). `host` is only
  // the "Host:" line; the connection goes where set_connection() said.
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
  sockaddr_in server_address{};
  bounded_text destination;
  FILE *file = nullptr;
  long long expected_total = -1;
  long long bytes_received = 0;
  // -1: unknown. See the file comment.
  long long expected_size = -1;
  long long maximum_size = -1;
  vorn_transfer_deadline deadline;
  vorn_tcp_socket socket;
  vorn_download_data_callback data_callback = nullptr;
  vorn_download_progress_callback progress_callback = nullptr;
  void *callback_user = nullptr;

 private:
  // Closes the destination file; 0 when what was written could not be saved.
  int close_file();
  // The end of the receive phase when the peer closed the connection cleanly.
  int finish_on_close(vorn_http_data_processor_oline &processor);
  // Hands a received block to the processor until the answer is complete: 1
  // to go on, -1 when the processor failed. Bytes after the answer are left.
  int feed_processor(vorn_http_data_processor_oline &processor, const char *data, int length);
  // Counts `moved` bytes towards the deadline's window: 0 once the transfer
  // has stalled (reported).
  int still_moving(long long moved);
  // A Content-Length that the sizes refuse: 0 (reported), else 1.
  int announced_length_acceptable(long long length);

  int server_resolved_ = 0;
  int response_complete_ = 0;
  int interim_responses_ = 0;
  long long window_start_ = 0;
  long long window_bytes_ = 0;
};

#endif  // VIRELAN_HTTP_HTTP_DOWNLOADER_H
