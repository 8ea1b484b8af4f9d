// vorn_tcp_socket: a TCP client connection over IPv4 or IPv6, non-blocking
// underneath and optionally wrapped in TLS, with operations that return at
// once or wait up to a timeout. The HTTP downloader owns one per download.
//
// Connects: to one address (start_nonblocking_connect, blocking_connect), or
// to the first of a resolved list that answers (blocking_connect with a list:
// happy eyeballs, connect_race.h), the TLS handshake then running on that
// connection alone. When more than one address was tried, the one connected
// is named in one verbose line of the debug log.
//
// States (callers test single bits): 1 unconnected, 2 TCP connect in progress,
// 4 TLS handshake in progress, 8 connected.
//
// The four transfer operations return the count of bytes moved (a write may
// move fewer than asked); 0 when nothing moved now and the connection is still
// usable (no data yet, TLS needs more traffic, the time ran out, or an empty
// buffer was passed); -1 when the connection is over. After -1 the socket is
// closed and `read_error` (reads) or `last_error` (writes) says why: for a read,
// 0 means the peer closed in an orderly way. A call on a socket that is not
// connected only sets the error field to -44 and returns -1.
//
// blocking_read() reads first and waits only when nothing is there yet.
// Waits use poll(), so any descriptor number works. Nothing is allocated per
// read, write or wait.
//
// TLS: objects come from the process-wide client context of tls_client.h,
// never from the serving context of tls_startup.h. The handshake verifies the
// server's certificate against the trusted authorities and against the host
// given to set_tls_host(), which is also sent as SNI (not for an address); a
// TLS connect without a host, or without trusted authorities, is refused
// before the handshake. A refusal of the certificate (or of a missing store)
// writes one line naming the reason and the host, sets `tls_refused` and fails
// the connect like any other TLS failure (`last_error` "connection reset").
// A server that speaks only TLS versions below 1.2 gets a line of its own
// but is a plain handshake failure (`tls_refused` stays 0).
// vorn_ssl_startup() should have run first: it makes a write to a closed
// connection an error rather than the end of the process.
//
// Threads: one thread at a time per socket; sockets in different threads
// share the client context safely.
#ifndef VIRELAN_NET_TCP_SOCKET_H
#define VIRELAN_NET_TCP_SOCKET_H

#include <netinet/in.h>

#include "net/network_socket.h"
#include "net/tls_client.h"

typedef struct ssl_st SSL;

class vorn_tcp_socket {
 public:
  static constexpr int state_unconnected = 1;
  static constexpr int state_connecting = 2;
  static constexpr int state_tls_handshake = 4;
  static constexpr int state_connected = 8;

  vorn_tcp_socket() = default;
  // Reports and closes a socket that is still open; frees the TLS object.
  ~vorn_tcp_socket();
  vorn_tcp_socket(const vorn_tcp_socket &) = delete;
  vorn_tcp_socket &operator=(const vorn_tcp_socket &) = delete;

  // Choose TLS or plain for the next connection; only while unconnected.
  int enable_ssl();
  int disable_ssl();
  // The server's host name (or address literal) that the next TLS connection
  // verifies and sends as SNI; a copy is kept. Null or "" clears it. 0 (and
  // cleared, reported) for a host longer than tls_host_name_limit, else 1.
  int set_tls_host(const char *host);
  // 1 connected (TLS finished too), 0 still in progress, negative failed.
  int start_nonblocking_connect(const vorn_network_address &server, int port);
  int start_nonblocking_connect(const sockaddr_in *server, int port);
  // 1 connected, 0 not finished, -1 failed (`last_error` holds the code). A
  // TLS handshake after the TCP connect runs on a blocking descriptor.
  int blocking_connect(const vorn_network_address &server, int port, int timeout_ms);
  int blocking_connect(const sockaddr_in *server, int port, int timeout_ms);
  // The same for the first of `servers` that connects within `timeout_ms`
  // (the whole race; the TLS handshake comes after it). `address` is then
  // the winner's; a failure's `last_error` is the last attempt's code, or
  // "timeout".
  int blocking_connect(const vorn_network_address_list &servers, int port, int timeout_ms);
  // Advances an unfinished connect by one poll; returns the state.
  int poll_state();
  int nonblocking_read(char *buffer, int size);
  int blocking_read(char *buffer, int size, int timeout_ms);
  int nonblocking_write(const char *data, int length);
  int blocking_write(const char *data, int length, int timeout_ms);
  // State 1 and the descriptor closed; the TLS object stays until the next
  // handshake, disable_ssl() or destruction.
  void close();

  SSL *ssl = nullptr;
  int ssl_enabled = 0;
  vorn_network_socket socket;
  // The address of the last connect, its port included.
  vorn_network_address address;
  int state = state_unconnected;
  int read_error = 0;
  int last_error = 0;
  // 1 when the last TLS connect was refused for the server's certificate or
  // for want of trusted authorities (see above); 0 otherwise.
  int tls_refused = 0;
  // Set by set_tls_host(); "" when none.
  char tls_host[tls_host_name_limit + 1] = {};

 private:
  // A TLS connection that ended (or failed) in a read that still gave bytes:
  // the next read closes it with this `read_error`.
  bool tls_end_deferred_ = false;
  int tls_deferred_error_ = 0;
  // What a TLS read that gave nothing more (SSL_get_error's `kind`) means:
  // tls_wait for more to arrive, or the connection's end as a `read_error`
  // (0: a clean end; an error is reported here, while errno and OpenSSL's
  // error queue are the read's).
  static constexpr int tls_wait = 1;
  int tls_read_outcome(int kind);
  // 0 when a connect may start now, else -1 with `last_error` set.
  int ready_to_connect();
  int ssl_try_connect(int blocking);
  int ssl_retry_connect();
  // One poll of a TCP connect in progress: 1 done, 0 not yet, -1 failed.
  int connect_poll();
  // The report for a step of the TLS set-up that failed, then the failure.
  int ssl_setup_failed(const char *report);
  // After a failed handshake: 1 when it failed on the server's certificate
  // (reported, `tls_refused` set), else 0.
  int certificate_refused();
};

#endif  // VIRELAN_NET_TCP_SOCKET_H
