/*
 * Drives a client connection through the states unconnected, connecting, TLS handshake and
 * connected, then moves bytes over it either plain or through OpenSSL. Every connect first passes
 * ready_to_connect. A TCP connect that completes (at once, after the wait of a blocking variant,
 * or on a later connect_poll) goes on to ssl_try_connect. That call either marks a plain socket
 * connected or builds the SSL object and starts the handshake, which ssl_retry_connect repeats
 * until it ends. Reads and writes take the SSL path whenever `ssl` is set. Fatal transfer errors
 * call close(), which resets the state but leaves `ssl` for the next handshake to free.
 */
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/connect_race.h"
#include "net/tls_client.h"
#include "net/tls_startup.h"
#include "support/debug_log.h"

namespace {

// What select() called an exception on a TCP socket: urgent data.
constexpr short exception_events = POLLPRI;

void report(const char *text, int category) { debug_message(text, category, module_network); }

}  // namespace

// The SSL object is freed here even for a closed socket, because close() leaves it in place.
vorn_tcp_socket::~vorn_tcp_socket() {
  if (socket.descriptor != -1) {
    report("Error in ~vorn_tcp_socket(), socket not closed.", 2);
    socket.close();
  }
  if (ssl != nullptr) SSL_free(ssl);
}

void vorn_tcp_socket::close() {
  state = state_unconnected;
  socket.close();
}

// Allowed only while unconnected; enabling twice is reported but still returns 1.
int vorn_tcp_socket::enable_ssl() {
  if (state != state_unconnected) {
    report("Error in vorn_tcp_socket::enable_ssl(), socket not in unconnected state.", 2);
    return 0;
  }
  if (ssl_enabled)
    report("Error in vorn_server_socket_writeable::make_ssl_capable(), socket already SSL enabled.",
           2);
  ssl_enabled = 1;
  return 1;
}

// Also frees any SSL object kept from the last connection, so no TLS state carries into a plain
// one.
int vorn_tcp_socket::disable_ssl() {
  if (state != state_unconnected) {
    report("Error in vorn_tcp_socket::disable_ssl(), socket not in unconnected state.", 2);
    return 0;
  }
  ssl_enabled = 0;
  if (ssl != nullptr) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  return 1;
}

// The name is cleared first, so a null host and a too-long one both leave it empty. The copy takes
// length+1 bytes to bring the terminator, which the limit+1 size of `tls_host` allows.
int vorn_tcp_socket::set_tls_host(const char *host) {
  tls_host[0] = '\0';
  if (host == nullptr) return 1;
  const size_t length = std::strlen(host);
  if (length > tls_host_name_limit) {
    report("Error in vorn_tcp_socket::set_tls_host(), host name longer than 253 characters.", 2);
    return 0;
  }
  std::memcpy(tls_host, host, length + 1);
  return 1;
}

int vorn_tcp_socket::ready_to_connect() {
  // Only bits are tested, so a state with either bit set counts. A descriptor left open in the
  // unconnected state is reported and closed rather than replaced by the new create.
  if (state & (state_connecting | state_tls_handshake)) {
    last_error = net_in_progress;
    return -1;
  }
  if (state & state_connected) {
    last_error = net_is_connected;
    return -1;
  }
  if (socket.descriptor != -1) {
    report("Error in vorn_tcp_socket::start_nonblocking_connect(), socket not closed.", 2);
    socket.close();
  }
  return 0;
}

// A null pointer connects to a value-initialised address rather than failing.
int vorn_tcp_socket::start_nonblocking_connect(const sockaddr_in *server, int port) {
  sockaddr_in v4{};
  if (server != nullptr) v4 = *server;
  return start_nonblocking_connect(vorn_network_address_of(v4), port);
}

// Returns -1 when not ready or when no socket could be made, and 0 while the connect is in
// progress (a temporary error or net_already). For any other failure it closes and returns the
// connect's own code; on success it returns ssl_try_connect's result.
int vorn_tcp_socket::start_nonblocking_connect(const vorn_network_address &server, int port) {
  if (ready_to_connect() < 0) return -1;
  if (!socket.create(server.family(), SOCK_STREAM, 0)) {
    report("Error in vorn_tcp_socket::start_nonblocking_connect(), unable to create new socket?",
           1);
    last_error = net_out_of_descriptors;
    return -1;
  }
  state = state_connecting;
  address = server.with_port(port);
  socket.set_nonblocking();
  int r = socket.connect(address.get(), address.length);
  if (r == 0 || r == net_is_connected) {
    last_error = 0;
    return ssl_try_connect(0);
  }
  if (vorn_network_error_is_temporary(r) || r == net_already) {
    last_error = r;
    state = state_connecting;
    return 0;
  }
  last_error = r;
  close();
  return r;
}

// The race does the waiting and leaves the winning descriptor in `socket`, and its index picks the
// address kept. The handshake then runs blocking on that one connection.
int vorn_tcp_socket::blocking_connect(const vorn_network_address_list &servers, int port,
                                      int timeout_ms) {
  if (ready_to_connect() < 0) return -1;
  vorn_connect_race_result race;
  if (!vorn_connect_race(servers, port, timeout_ms, &socket, &race)) {
    last_error = race.error;
    close();
    return -1;
  }
  address = servers.items[race.winner].with_port(port);
  if (race.attempts > 1) {
    char text[INET6_ADDRSTRLEN];
    char line[160];
    std::snprintf(line, sizeof line, "Connected to %s port %d, attempt %d of %d started.",
                  address.text(text, sizeof text), port, race.attempts, servers.count);
    report(line, 256);
  }
  last_error = 0;
  state = state_connecting;
  return ssl_try_connect(1);
}

// Closes and returns -1, with `last_error` set to connection reset as for any TLS failure.
int vorn_tcp_socket::ssl_setup_failed(const char *text) {
  report(text, 2);
  close();
  last_error = net_connection_reset;
  return -1;
}

// Without TLS the TCP connect is all there is: the socket is connected and the call returns 1.
// Otherwise an earlier SSL object is freed and `tls_refused` reset before the checks, so the flag
// never outlives the attempt that set it.
int vorn_tcp_socket::ssl_try_connect(int blocking) {
  if (!ssl_enabled) {
    state = state_connected;
    return 1;
  }
  if (state != state_connecting)
    return ssl_setup_failed(
        "Error in vorn_tcp_socket::ssl_try_connect(), socket not in connecting state.");
  if (ssl != nullptr) SSL_free(ssl);
  ssl = nullptr;
  tls_refused = 0;
  // Without trusted authorities nothing can be verified, and an unverified
  // connection is never made.
  SSL_CTX *const client_context = tls_client_context();
  if (client_context == nullptr) {
    char text[400];
    tls_no_trust_store_text(tls_host, text, sizeof text);
    tls_refused = 1;
    return ssl_setup_failed(text);
  }
  if (tls_host[0] == '\0')
    return ssl_setup_failed(
        "Error in vorn_tcp_socket::ssl_try_connect(), no host name to verify the server's "
        "certificate against.");
  ssl = SSL_new(client_context);
  // Cleared for each connection, so a deferred end from the previous connection cannot close this
  // one at its first read.
  tls_end_deferred_ = false;
  if (ssl == nullptr) {
    report("Unable to allocate SSL struct in vorn_tcp_socket::ssl_try_connect().", 2);
    vorn_report_ssl_error(0);
    return 0;
  }
  // OpenSSL 3 reports a peer that closes without a TLS close notification as
  // an error; the HTTP framing above us tells a complete answer from a cut
  // one, so such a close counts as the orderly end it was with older
  // libraries.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The chosen list without the anonymous suites: a server that shows no
  // certificate could not be verified.
  char ciphers[96];
  std::snprintf(ciphers, sizeof ciphers, "%s:!aNULL", ssl_cipher_list.load());
  if (SSL_set_cipher_list(ssl, ciphers) != 1)
    return ssl_setup_failed(
        "Error in vorn_tcp_socket::ssl_try_connect(), unable to set cipher list?");
  if (!tls_client_expect_host(ssl, tls_host))
    return ssl_setup_failed(
        "Error in vorn_tcp_socket::ssl_try_connect(), unable to set the host name to verify?");
  if (SSL_set_fd(ssl, socket.descriptor) != 1)
    return ssl_setup_failed("Error in vorn_tcp_socket::ssl_try_connect(), set_fd failed?");
  // Set before the first attempt so that connect_poll sends later polls to ssl_retry_connect. In
  // blocking mode the descriptor is blocking only for this attempt and goes back to non-blocking
  // afterwards, whatever the result.
  state = state_tls_handshake;
  if (!blocking) return ssl_retry_connect();
  socket.set_blocking();
  int r = ssl_retry_connect();
  socket.set_nonblocking();
  return r;
}

// Runs one handshake step; the socket is not closed here on failure. The error queue is cleared
// first, so SSL_get_error and ERR_peek_error see only this call. A wait for traffic (a negative
// result with WANT_READ or WANT_WRITE) gives 0. Every other failure gives -1 with connection
// reset, and the certificate check comes first so that a refusal is named as such.
int vorn_tcp_socket::ssl_retry_connect() {
  if (ssl == nullptr) {
    report("Error in vorn_tcp_socket::ssl_retry_connect(), NULL ssl context?", 2);
    last_error = net_connection_reset;
    return -1;
  }
  ERR_clear_error();
  int r = SSL_connect(ssl);
  if (r == 1) {
    state = state_connected;
    return 1;
  }
  const int kind = SSL_get_error(ssl, r);
  if (r < 0 && (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)) return 0;
  last_error = net_connection_reset;
  if (certificate_refused()) return -1;
  if (r == 0) {
    report(
        "Warning in vorn_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol "
        "issue.",
        128);
    return -1;
  }
  if (kind == SSL_ERROR_ZERO_RETURN) {
    report("Controlled ssl close in vorn_tcp_socket::ssl_retry_connect(), bailing.", 128);
  } else {
    report("SSL connect failed in vorn_tcp_socket::ssl_retry_connect().", 128);
    char text[400];
    // An extra line appears only when tls_old_version_text recognises the queued error;
    // `tls_refused` stays 0 either way.
    if (tls_old_version_text(ERR_peek_error(), tls_host, text, sizeof text)) report(text, 2);
    vorn_report_ssl_error(kind);
  }
  return -1;
}

int vorn_tcp_socket::certificate_refused() {
  // Any verify result other than X509_V_OK is taken as the cause of the failed handshake.
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return 0;
  char text[400];
  tls_certificate_refusal_text(result, tls_host, text, sizeof text);
  report(text, 2);
  // The library's own account of the same failure says nothing more.
  ERR_clear_error();
  tls_refused = 1;
  return 1;
}

// Checks run in a fixed order: connected and unconnected are errors, a handshake gets one step,
// and only a TCP connect in progress is polled. That poll uses a zero timeout, so the call never
// waits, and a temporary poll error or no event gives 0.
int vorn_tcp_socket::connect_poll() {
  if (state & state_connected) {
    last_error = net_is_connected;
    return -1;
  }
  if (state & state_tls_handshake) return ssl_retry_connect();
  if (state & state_unconnected) {
    last_error = net_not_connected;
    return -1;
  }
  int ready = socket.wait(POLLOUT | exception_events, 0);
  if (ready < 0) {
    if (vorn_network_error_is_temporary(ready)) return 0;
    last_error = ready;
    close();
    return -1;
  }
  if (ready == 0) return 0;
  if (ready & exception_events) {
    last_error = net_connection_reset;
    close();
    return -1;
  }
  // Writable means the TCP connect has ended, and its pending error says whether it succeeded.
  // Other events without POLLOUT leave the connect pending.
  if (ready & POLLOUT) {
    const int error = socket.pending_error();
    if (error != 0) {
      last_error = error;
      close();
      return -1;
    }
    return ssl_try_connect(0);
  }
  return 0;
}

int vorn_tcp_socket::poll_state() {
  // The result of connect_poll is dropped: the state, and the error fields on failure, say what
  // happened.
  if (state & state_connecting) connect_poll();
  return state;
}

int vorn_tcp_socket::blocking_connect(const sockaddr_in *server, int port, int timeout_ms) {
  sockaddr_in v4{};
  if (server != nullptr) v4 = *server;
  return blocking_connect(vorn_network_address_of(v4), port, timeout_ms);
}

int vorn_tcp_socket::blocking_connect(const vorn_network_address &server, int port,
                                      int timeout_ms) {
  // An r of 0 means one of two things. Either the TCP connect is pending, which the wait below
  // handles, or it finished at once and a non-blocking handshake step wanted more traffic.
  int r = start_nonblocking_connect(server, port);
  if (r == 1) return 1;
  if (r < 0) return -1;
  if (state & state_tls_handshake) {
    // The TCP connect finished at once and the handshake wants more traffic:
    // finish it the blocking way, as after a wait.
    socket.set_blocking();
    r = ssl_retry_connect();
    socket.set_nonblocking();
    return r;
  }
  int ready = socket.wait(POLLOUT | exception_events, timeout_ms);
  if (ready < 0) {
    last_error = net_unknown_error;
    close();
    return -1;
  }
  if (ready == 0) {
    last_error = net_timeout;
    close();
    return -1;
  }
  // Here POLLERR or POLLHUP without POLLOUT fail as a reset, whereas connect_poll leaves the
  // connect pending in that case.
  if ((ready & exception_events) || !(ready & POLLOUT)) {
    last_error = net_connection_reset;
    close();
    return -1;
  }
  // A refused or failed connect also shows as writable: the socket's pending
  // error tells them apart from a connection.
  const int error = socket.pending_error();
  if (error != 0) {
    last_error = error;
    close();
    return -1;
  }
  return ssl_try_connect(1);
}

// Returns what is there without waiting. On a plain socket a 0-byte read is the peer's orderly
// close (`read_error` 0, -1). A temporary error gives 0 but still leaves its code in `read_error`.
int vorn_tcp_socket::nonblocking_read(char *buffer, int size) {
  if (!(state & state_connected)) {
    read_error = net_not_connected;
    return -1;
  }
  if (buffer == nullptr || size <= 0) return 0;
  if (ssl != nullptr) {
    if (tls_end_deferred_) {
      tls_end_deferred_ = false;
      read_error = tls_deferred_error_;
      close();
      return -1;
    }
    // One record (16 KiB at most) comes from each SSL_read: the buffer is
    // filled with what is there without waiting, so the caller handles (and
    // writes to disk) blocks as large as on a plain connection.
    int total = 0;
    // Example with `size` 40000 and full 16384-byte records waiting: reads of 16384 and 16384,
    // then one asked for 7232, fill the buffer and 40000 is returned. Had the second read wanted
    // more traffic, 16384 would be returned.
    for (;;) {
      ERR_clear_error();
      // errno is cleared so that tls_read_outcome can tell a bare end of stream (SSL_ERROR_SYSCALL
      // with no errno) from a socket error.
      errno = 0;
      const int n = SSL_read(ssl, buffer + total, size - total);
      if (n > 0) {
        total += n;
        if (total == size) return total;
        continue;
      }
      const int outcome = tls_read_outcome(SSL_get_error(ssl, n));
      if (outcome == tls_wait) return total;
      // With nothing read yet, the end or error applies now; a clean end leaves `read_error` 0.
      if (total == 0) {
        read_error = outcome;
        close();
        return -1;
      }
      // The bytes first; the end with the next read.
      tls_end_deferred_ = true;
      tls_deferred_error_ = outcome;
      return total;
    }
  }
  int n = socket.read(buffer, size);
  if (n > 0) return n;
  if (n == 0) {
    read_error = 0;
    close();
    return -1;
  }
  read_error = n;
  if (vorn_network_error_is_temporary(n)) return 0;
  close();
  return -1;
}

int vorn_tcp_socket::tls_read_outcome(int kind) {
  // Returns tls_wait to keep waiting, or 0 for a close notification or a bare end of stream.
  // Anything else is reported and becomes connection reset.
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return tls_wait;
  if (kind == SSL_ERROR_ZERO_RETURN ||
      (kind == SSL_ERROR_SYSCALL && vorn_network_error_from_errno() == net_no_error))
    return 0;
  report("Unexpected ssl close in vorn_tcp_socket::nonblocking_read().", 256);
  vorn_report_ssl_error(kind);
  return net_connection_reset;
}

int vorn_tcp_socket::blocking_read(char *buffer, int size, int timeout_ms) {
  if (!(state & state_connected)) {
    read_error = net_not_connected;
    return -1;
  }
  if (buffer == nullptr || size <= 0) return 0;
  // The read comes first and the wait only when it would block: during a
  // transfer data is nearly always there, and a poll before every read would
  // double the system calls. (Bytes the TLS layer already decrypted are
  // invisible to a wait anyway.)
  int n = nonblocking_read(buffer, size);
  // When the read after the wait still finds nothing, for example a TLS record not yet complete, 0
  // is returned rather than waiting again, so the call waits at most once.
  if (n != 0) return n;
  int ready = socket.wait(POLLIN | exception_events, timeout_ms);
  if (ready == 0) return 0;
  if (ready < 0) {
    // A temporary wait error gives 0 without recording an error.
    if (vorn_network_error_is_temporary(ready)) return 0;
    read_error = ready;
    close();
    return -1;
  }
  if (ready & exception_events) {
    read_error = net_connection_reset;
    close();
    return -1;
  }
  // An error or a hang-up shows in the read itself.
  if (ready & (POLLIN | POLLERR | POLLHUP)) return nonblocking_read(buffer, size);
  return 0;
}

int vorn_tcp_socket::nonblocking_write(const char *data, int length) {
  if (!(state & state_connected)) {
    last_error = net_not_connected;
    return -1;
  }
  if (data == nullptr || length <= 0) return 0;
  // A result of 0 means TLS needs traffic, and OpenSSL expects the retry to pass the same bytes. A
  // close notification leaves `last_error` 0 and other failures set connection reset; both close.
  if (ssl != nullptr) {
    ERR_clear_error();
    int n = SSL_write(ssl, data, length);
    if (n > 0) return n;
    int kind = SSL_get_error(ssl, n);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
    if (kind == SSL_ERROR_ZERO_RETURN) {
      last_error = 0;
      report("Clean SSL shutdown in vorn_tcp_socket::nonblocking_write().", 256);
    } else {
      last_error = net_connection_reset;
      report("Unexpected ssl close in vorn_tcp_socket::nonblocking_write().", 256);
    }
    close();
    return -1;
  }
  // A plain write may move fewer bytes than asked. A temporary error gives 0 but leaves its code
  // in `last_error`.
  int n = socket.write(data, length);
  if (n >= 0) return n;
  last_error = n;
  if (vorn_network_error_is_temporary(n)) return 0;
  close();
  return -1;
}

int vorn_tcp_socket::blocking_write(const char *data, int length, int timeout_ms) {
  if (!(state & state_connected)) {
    last_error = net_not_connected;
    return -1;
  }
  if (data == nullptr || length <= 0) return 0;
  // Waits for writability first, then makes a single write, and a timeout gives 0. With POLLERR or
  // POLLHUP the write still runs, so its own error decides the outcome.
  int ready = socket.wait(POLLOUT | exception_events, timeout_ms);
  if (ready == 0) return 0;
  if (ready < 0) {
    last_error = net_unknown_error;
    close();
    return -1;
  }
  if (ready & exception_events) {
    last_error = net_connection_reset;
    close();
    return -1;
  }
  if (ready & (POLLOUT | POLLERR | POLLHUP)) return nonblocking_write(data, length);
  return 0;
}
