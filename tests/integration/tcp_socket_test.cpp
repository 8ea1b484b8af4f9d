// The TCP socket against real peers on loopback (plain POSIX sockets in the
// test itself play the server), and the small pure functions of the layer
// below it: dotted-address recognition, name resolution, error codes and texts.
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "net/network_socket.h"

namespace {

using testing_support::log_capture;

// Builds an IPv4 loopback address with the port in network order; the default port 0 lets bind()
// pick a free port, while loopback(4242) stores htons(4242).
sockaddr_in loopback(int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A negative descriptor is refused before the call; fcntl(F_GETFD) returns -1 for any descriptor
// that is not open, so this tells whether a number still names an open file.
bool descriptor_is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// ---------------------------------------------------------------------------
// Pure functions.

struct dotted_case {
  const char *text;
  int expected;
};

// Checks what counts as dotted decimal: four parts, each one to three decimal digits with a value
// of at most 255. Nothing may come before, between or after them: no signs, spaces, newline or
// extra dots.
TEST(DottedAddressTest, AcceptsFourNumbersOfAByteAndNothingElse) {
  const dotted_case cases[] = {
      {"10.0.0.1", 1},
      {"127.0.0.1", 1},
      {"0.0.0.0", 1},
      {"255.255.255.255", 1},
      {"001.002.003.004", 1},  // leading zeros, 12 digits
      {"256.1.1.1", 0},
      {"1.2.3.256", 0},
      {"1.2.3", 0},
      {"1.2.3.4.", 0},
      {"1.2.3.4.5", 0},
      {".1.2.3.4", 0},
      {"1..2.3", 0},
      {"1.2..3.4", 0},
      {"0001.0002.0003.0004", 0},  // 16 digits
      {"1000.1.1.1", 0},
      {"a.b.c.d", 0},
      {"1.2.3.4a", 0},
      {"1.2.3.-4", 0},
      {"+1.2.3.4", 0},
      {"1,2,3,4", 0},
      {"", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4 ", 0},
      {"1.2.3.4\n", 0},
      {"localhost", 0},
      {"example.org", 0},
  };
  for (const dotted_case &c : cases)
    EXPECT_EQ(c.expected, vorn_network_is_dotted_ipv4(c.text)) << '"' << c.text << '"';
  // A null text counts as not dotted; it is reported with 0, like any other refusal.
  EXPECT_EQ(0, vorn_network_is_dotted_ipv4(nullptr));
}

TEST(ResolveHostTest, DottedAddressIsTakenAsItIs) {
  sockaddr_in a{};
  ASSERT_EQ(1, vorn_network_resolve_host("10.0.0.1", &a));
  EXPECT_EQ(AF_INET, a.sin_family);
  EXPECT_EQ(htonl(0x0a000001), a.sin_addr.s_addr);
  // Resolution fills only family and address; the port stays as the caller set it, here zero.
  EXPECT_EQ(0, a.sin_port);
}

TEST(ResolveHostTest, NameIsLookedUp) {
  sockaddr_in a{};
  ASSERT_EQ(1, vorn_network_resolve_host("localhost", &a));
  EXPECT_EQ(AF_INET, a.sin_family);
  // Only the top byte is checked, since localhost may resolve to any 127.x.y.z address.
  EXPECT_EQ(127u, ntohl(a.sin_addr.s_addr) >> 24);
}

TEST(ResolveHostTest, UnresolvableNameLeavesTheRecordUntouched) {
  // A port is set first so the record is not all zero and any write to it would show.
  sockaddr_in a = loopback(4242);
  const sockaddr_in before = a;
  // The .invalid top-level domain is reserved and never resolves, so the failure path is taken
  // whatever the local name setup.
  EXPECT_EQ(0, vorn_network_resolve_host("nonexistent.invalid", &a));
  // Comparing the whole record byte for byte catches a partial write to any field.
  EXPECT_EQ(0, std::memcmp(&before, &a, sizeof a));
}

// Leading zeros do not make a number octal: the dotted test counts decimal
// digits, so the address must be read the same way.
TEST(ResolveHostTest, DottedNumbersAreDecimalWhateverTheirLeadingZeros) {
  struct {
    const char *text;
    const char *address;
  } cases[] = {{"08.0.0.1", "8.0.0.1"},
               {"010.0.0.1", "10.0.0.1"},
               {"127.000.000.001", "127.0.0.1"},
               {"255.255.255.255", "255.255.255.255"}};
  for (const auto &c : cases) {
    sockaddr_in a{};
    // ASSERT stops the whole test at the first case that does not resolve, since the address check
    // after it would be meaningless.
    ASSERT_EQ(vorn_network_resolve_host(c.text, &a), 1) << c.text;
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text), c.address) << c.text;
    EXPECT_EQ(a.sin_family, AF_INET);
  }
}

// What the resolver would read by its own rules (octal and hex parts, fewer
// than four parts, one number) is refused, with a line, instead of connecting
// somewhere the text does not say; names stay names.
TEST(ResolveHostTest, NumericLookingTextThatIsNotDottedDecimalIsRefused) {
  const struct {
    const char *text;
    int numeric;
  } cases[] = {
      {"0010.0.0.1", 1}, {"010.0.0.1.", 1}, {"0x7f.0.0.1", 1}, {"0x7f000001", 1},
      {"127.1", 1},      {"2130706433", 1}, {"1.2.3.999", 1},  {"1.2.3.4 junk", 1},
      {"a.b.1", 1},      {"localhost", 0},  {"1.example", 0},  {"host-1.example.org", 0},
      {"10.0.0.1", 0},   {"010.0.0.1", 0},  // dotted decimal: read as 10.0.0.1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const bool dotted = vorn_network_is_dotted_ipv4(c.text) != 0;
    EXPECT_EQ(c.numeric != 0, !dotted && vorn_network_looks_numeric(c.text) != 0);
    // Names and dotted addresses would go on to a real lookup, so only the refused texts are
    // resolved here.
    if (!c.numeric) continue;
    // A fresh capture per case, so each message is matched against that case's output alone.
    testing_support::log_capture log;
    sockaddr_in a = loopback(4242);
    const sockaddr_in before = a;
    EXPECT_EQ(vorn_network_resolve_host(c.text, &a), 0);
    EXPECT_EQ(std::memcmp(&before, &a, sizeof a), 0);
    // The refusal line quotes the text exactly as given, so each case's text appears in its own
    // message.
    EXPECT_NE(log.text().find(std::string("Error in vorn_network_resolve_host(), address '") +
                              c.text + "' is not four decimal numbers"),
              std::string::npos)
        << log.text();
  }
}

struct text_case {
  int code;
  const char *text;
};

// The table lists every code that has a text; -1, the gaps between the groups, zero, positive
// values and INT_MIN all give "unknown error".
TEST(NetworkErrorTextTest, EveryCodeHasItsTextAndOthersAreUnknown) {
  const text_case cases[] = {
      {-2, "no error"},
      {-10, "network socket subsystem uninitialized"},
      {-11, "bad function argument"},
      {-12, "address/segmentation fault"},
      {-13, "out of file descriptors"},
      {-14, "oom or buffer space"},
      {-15, "data too big for operation"},
      {-16, "address in use"},
      {-20, "broken network pipe"},
      {-21, "connection aborted/reset"},
      {-22, "remote host down"},
      {-23, "remote host unreachable"},
      {-24, "network down"},
      {-25, "network unreachable"},
      {-26, "network was reset"},
      {-30, "would block"},
      {-31, "in progress"},
      {-32, "interrupted"},
      {-40, "connection refused"},
      {-41, "timeout"},
      {-42, "already done"},
      {-43, "already is connected"},
      {-44, "is not connected"},
      {-1, "unknown error"},
      // Gaps inside the range and codes outside it.
      {-3, "unknown error"},
      {-7, "unknown error"},
      {-17, "unknown error"},
      {-27, "unknown error"},
      {-33, "unknown error"},
      {-45, "unknown error"},
      {0, "unknown error"},
      {1, "unknown error"},
      {INT_MIN, "unknown error"},
  };
  for (const text_case &c : cases) EXPECT_STREQ(c.text, vorn_network_error_text(c.code)) << c.code;
}

TEST(NetworkErrorTextTest, OnlyTheFourNotYetCodesAreTemporary) {
  // The range -50..1 covers every code in the text table plus neighbours on both ends. Only -2 (no
  // error), -30 (would block), -31 (in progress) and -32 (interrupted) may report 1.
  for (int code = -50; code <= 1; ++code) {
    const bool temporary = code == -2 || code == -30 || code == -31 || code == -32;
    EXPECT_EQ(temporary ? 1 : 0, vorn_network_error_is_temporary(code)) << code;
  }
}

struct errno_case {
  int error_number;
  int code;
};

TEST(NetworkErrorFromErrnoTest, SystemErrorsMapToLibraryCodes) {
  // Several system errors share one library code: EBADF, EINVAL, EBADFD and ENOTSOCK all give -11,
  // and ERESTART joins EAGAIN as -30. Zero gives -2, "no error".
  const errno_case cases[] = {
      {0, -2},
      {EBADF, -11},
      {EINVAL, -11},
      {EBADFD, -11},
      {ENOTSOCK, -11},
      {EFAULT, -12},
      {ENFILE, -13},
      {EMFILE, -13},
      {ENOMEM, -14},
      {ENOBUFS, -14},
      {EMSGSIZE, -15},
      {EADDRINUSE, -16},
      {EPIPE, -20},
      {ESHUTDOWN, -20},
      {ECONNABORTED, -21},
      {ECONNRESET, -21},
      {EHOSTDOWN, -22},
      {EHOSTUNREACH, -23},
      {ENETDOWN, -24},
      {ENETUNREACH, -25},
      {ENETRESET, -26},
      {EAGAIN, -30},
      {ERESTART, -30},
      {EINPROGRESS, -31},
      {EINTR, -32},
      {ECONNREFUSED, -40},
      {ETIMEDOUT, -41},
      {EALREADY, -42},
      {EISCONN, -43},
      {ENOTCONN, -44},
      // Not in the table.
      {EPERM, -1},
      {ENOENT, -1},
      {EACCES, -1},
      {EADDRNOTAVAIL, -1},
      // The table ends at 115 (EINPROGRESS); Linux numbers above it are unknown.
      {116, -1},
      {ECANCELED, -1},
      {EOWNERDEAD, -1},
      {EHWPOISON, -1},
      {1000, -1},
      {-1, -1},
      {INT_MAX, -1},
  };
  for (const errno_case &c : cases)
    EXPECT_EQ(c.code, vorn_network_error_from_errno_value(c.error_number)) << c.error_number;
  // Pins EINPROGRESS to 115 on this platform, so the case for 116 above really lies one past the
  // end of the table.
  EXPECT_EQ(115, EINPROGRESS);
}

TEST(NetworkErrorFromErrnoTest, CurrentErrnoIsTranslated) {
  // The translation reads errno at the time of the call; ESTALE, which has no entry, gives -1.
  errno = ECONNREFUSED;
  EXPECT_EQ(-40, vorn_network_error_from_errno());
  errno = ESTALE;
  EXPECT_EQ(-1, vorn_network_error_from_errno());
}

// ---------------------------------------------------------------------------
// The socket against a peer in this process.

// A listening socket on a loopback port; the test accepts from it itself.
class TcpSocketTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the kernel choose a free port; getsockname reads it back into `a`
  // before it is stored in port_. A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a = loopback();
    socklen_t length = sizeof a;
    ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length));
    ASSERT_EQ(0, listen(listener_, 8));
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    // close_peer() sets closed entries to -1, so they are not closed a second time here; close(-1)
    // only fails with EBADF.
    for (int fd : peers_) close(fd);
    if (listener_ >= 0) close(listener_);
  }

  // Connects `s` to the listener and returns the server's end.
  int connect_and_accept(vorn_tcp_socket &s) {
    // The address carries port 0, because the port is passed to blocking_connect as its own
    // argument.
    const sockaddr_in server = loopback();
    EXPECT_EQ(1, s.blocking_connect(&server, port_, 2000));
    EXPECT_EQ(vorn_tcp_socket::state_connected, s.state);
    // The kernel completes the handshake into the listen queue, so the connect can succeed before
    // this accept runs.
    const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(peer, 0);
    peers_.push_back(peer);
    return peer;
  }

  // Closes the server's end; with `reset`, by a reset instead of a FIN.
  void close_peer(int peer, bool reset) {
    if (reset) {
      // Linger on with a zero timeout makes close() discard unsent data and send a reset instead
      // of a FIN.
      const linger l{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(peer);
    for (int &fd : peers_)
      if (fd == peer) fd = -1;
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> peers_;
};

TEST_F(TcpSocketTest, DataFlowsBothWaysAndASilentPeerTimesOut) {
  vorn_tcp_socket s;
  const int peer = connect_and_accept(s);

  ASSERT_EQ(5, s.blocking_write("hello", 5, 1000));
  char buffer[64];
  ASSERT_EQ(5, read(peer, buffer, sizeof buffer));
  EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));

  // With nothing pending, a non-blocking read and a timed-out blocking read both return 0; the
  // state stays connected, so a timeout is not treated as an error.
  EXPECT_EQ(0, s.nonblocking_read(buffer, sizeof buffer));
  EXPECT_EQ(0, s.blocking_read(buffer, sizeof buffer, 100));
  EXPECT_EQ(vorn_tcp_socket::state_connected, s.state);

  ASSERT_EQ(3, write(peer, "abc", 3));
  ASSERT_EQ(3, s.blocking_read(buffer, sizeof buffer, 1000));
  EXPECT_EQ(0, std::memcmp(buffer, "abc", 3));
  // Empty transfers move nothing and leave the connection usable.
  EXPECT_EQ(0, s.blocking_read(buffer, 0, 100));
  // A null buffer with a non-zero length moves nothing and returns 0, as the zero-length read
  // above does.
  EXPECT_EQ(0, s.blocking_write(nullptr, 5, 100));
  EXPECT_EQ(vorn_tcp_socket::state_connected, s.state);
  // Closed explicitly: destroying a still-open socket logs an error, as
  // DestructionReportsAndClosesAnOpenSocket shows.
  s.close();
}

struct peer_end_case {
  const char *name;
  bool reset;
  // The read_error expected once the peer is gone: 0 after an orderly close, so end of stream is
  // not an error; net_connection_reset after a reset.
  int read_error;
};

TEST_F(TcpSocketTest, PeerEndClosesTheSocketAndSaysWhy) {
  const peer_end_case cases[] = {
      {"orderly close", false, 0},
      {"reset", true, net_connection_reset},
  };
  for (const peer_end_case &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_tcp_socket s;
    // Preset to a value no case expects, so the test proves the failing read wrote the field,
    // including when it writes 0.
    s.read_error = 99;
    const int peer = connect_and_accept(s);
    ASSERT_EQ(4, write(peer, "last", 4));
    close_peer(peer, c.reset);

    char buffer[16];
    // After an orderly close the first read returns the four bytes and the second returns -1.
    // After a reset the data may be gone, so the first read may already be the -1.
    int n = s.blocking_read(buffer, sizeof buffer, 1000);
    // A reset may discard what was still unread; an orderly close never does.
    if (!c.reset) {
      ASSERT_EQ(4, n);
      n = s.blocking_read(buffer, sizeof buffer, 1000);
    } else if (n == 4) {
      n = s.blocking_read(buffer, sizeof buffer, 1000);
    }
    EXPECT_EQ(-1, n);
    EXPECT_EQ(c.read_error, s.read_error);
    EXPECT_EQ(vorn_tcp_socket::state_unconnected, s.state);
    EXPECT_EQ(-1, s.socket.descriptor);
  }
}

TEST_F(TcpSocketTest, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
  // No SIGPIPE handler is installed here: the write itself must not raise it.
  vorn_tcp_socket s;
  const int peer = connect_and_accept(s);
  close_peer(peer, false);
  char block[4096] = {};
  int n = 0;
  // The first writes after the peer's FIN can still succeed into the send buffer; the peer answers
  // them with a reset, and a later write fails. Up to 100 tries with 10 ms pauses give that reset
  // time to arrive.
  for (int i = 0; i < 100 && n >= 0; ++i) {
    n = s.blocking_write(block, sizeof block, 1000);
    usleep(10 * 1000);
  }
  EXPECT_EQ(-1, n);
  // Which of the two codes appears depends on whether the reset had been processed when the
  // failing write ran.
  EXPECT_TRUE(s.last_error == net_broken_pipe || s.last_error == net_connection_reset)
      << s.last_error;
  EXPECT_EQ(vorn_tcp_socket::state_unconnected, s.state);
}

// Reads report through read_error and writes through last_error; each call leaves the other field
// alone. The fields are cleared between calls so each check sees only its own call.
TEST(TcpSocketUnconnectedTest, TransfersOnAnUnconnectedSocketOnlySetTheErrorField) {
  vorn_tcp_socket s;
  char buffer[8];

  EXPECT_EQ(-1, s.nonblocking_read(buffer, sizeof buffer));
  EXPECT_EQ(net_not_connected, s.read_error);
  EXPECT_EQ(0, s.last_error);
  EXPECT_EQ(vorn_tcp_socket::state_unconnected, s.state);
  EXPECT_EQ(-1, s.socket.descriptor);

  s.read_error = 0;
  EXPECT_EQ(-1, s.blocking_read(buffer, sizeof buffer, 100));
  EXPECT_EQ(net_not_connected, s.read_error);
  EXPECT_EQ(0, s.last_error);

  s.read_error = 0;
  EXPECT_EQ(-1, s.nonblocking_write("x", 1));
  EXPECT_EQ(net_not_connected, s.last_error);
  EXPECT_EQ(0, s.read_error);

  s.last_error = 0;
  EXPECT_EQ(-1, s.blocking_write("x", 1, 100));
  EXPECT_EQ(net_not_connected, s.last_error);
  EXPECT_EQ(vorn_tcp_socket::state_unconnected, s.state);
  EXPECT_EQ(-1, s.socket.descriptor);
}

TEST_F(TcpSocketTest, TlsChoiceIsRefusedOnceConnected) {
  vorn_tcp_socket s;
  connect_and_accept(s);
  log_capture log;

  // Both calls are refused with 0 and one log line each. ssl_enabled keeps the value it had before
  // the connect.
  EXPECT_EQ(0, s.enable_ssl());
  EXPECT_EQ(0, s.disable_ssl());

  EXPECT_EQ(0, s.ssl_enabled);
  EXPECT_EQ(
      "Error in vorn_tcp_socket::enable_ssl(), socket not in unconnected state.\n"
      "Error in vorn_tcp_socket::disable_ssl(), socket not in unconnected state.\n",
      log.text());
  EXPECT_EQ(vorn_tcp_socket::state_connected, s.state);
  s.close();
}

TEST(TcpSocketUnconnectedTest, EnablingTlsTwiceIsReportedButKept) {
  vorn_tcp_socket s;
  log_capture log;
  // The first enable returns 1 without logging. The second also returns 1 and keeps TLS on, but
  // logs that it was already enabled.
  EXPECT_EQ(1, s.enable_ssl());
  EXPECT_EQ("", log.text());
  EXPECT_EQ(1, s.enable_ssl());
  EXPECT_EQ(1, s.ssl_enabled);
  EXPECT_NE(std::string::npos, log.text().find("socket already SSL enabled.")) << log.text();
  EXPECT_EQ(1, s.disable_ssl());
  EXPECT_EQ(0, s.ssl_enabled);
}

TEST_F(TcpSocketTest, NewConnectWhileConnectedIsRefusedAndKeepsTheConnection) {
  vorn_tcp_socket s;
  const int peer = connect_and_accept(s);
  const int descriptor = s.socket.descriptor;
  const sockaddr_in server = loopback();

  // A second connect on a connected socket fails with net_is_connected and keeps the descriptor;
  // the write that follows shows the connection still works.
  EXPECT_EQ(-1, s.start_nonblocking_connect(&server, port_));

  EXPECT_EQ(net_is_connected, s.last_error);
  EXPECT_EQ(vorn_tcp_socket::state_connected, s.state);
  EXPECT_EQ(descriptor, s.socket.descriptor);
  ASSERT_EQ(2, s.blocking_write("ok", 2, 1000));
  char buffer[4];
  EXPECT_EQ(2, read(peer, buffer, sizeof buffer));
  s.close();
}

// A listener whose accept queue is full drops further handshakes, so a
// connect to it stays in progress.
class UnansweredConnectTest : public TcpSocketTest {
 protected:
  void SetUp() override {
    TcpSocketTest::SetUp();
    // Listening again on the already-listening socket lowers its backlog to 0.
    ASSERT_EQ(0, listen(listener_, 0));
    // Fill the queue (a backlog of 0 still holds one connection).
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so a connect the kernel does not answer cannot hang SetUp. The results are
      // ignored: some of the four are meant to be left unanswered.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const sockaddr_in a = loopback(port_);
      connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    // Gives the handshakes 50 ms to settle before the test connects.
    usleep(50 * 1000);
  }
  void TearDown() override {
    // The fillers are closed first, then the listener and any accepted ends.
    for (int fd : fillers_) close(fd);
    TcpSocketTest::TearDown();
  }

  std::vector<int> fillers_;
};

TEST_F(UnansweredConnectTest, ConnectInProgressRefusesAnotherAndTimesOut) {
  vorn_tcp_socket s;
  const sockaddr_in server = loopback();
  const int r = s.start_nonblocking_connect(&server, port_);
  // Whether a connect to a full queue stays pending depends on the kernel, so the test is skipped
  // rather than failed when it is answered.
  if (r != 0 || s.state != vorn_tcp_socket::state_connecting)
    GTEST_SKIP() << "the kernel answered a connect to a full queue (result " << r << ")";

  // Starting another connect while one is in progress fails with net_in_progress and does not
  // disturb the pending one.
  EXPECT_EQ(-1, s.start_nonblocking_connect(&server, port_));
  EXPECT_EQ(net_in_progress, s.last_error);
  EXPECT_EQ(vorn_tcp_socket::state_connecting, s.state);
  EXPECT_EQ(vorn_tcp_socket::state_connecting, s.poll_state());
  s.close();

  // After close() the same object connects again. With no answer it gives up after the timeout,
  // closes the descriptor and returns to unconnected.
  EXPECT_EQ(-1, s.blocking_connect(&server, port_, 300));
  EXPECT_EQ(net_timeout, s.last_error);
  EXPECT_EQ(vorn_tcp_socket::state_unconnected, s.state);
  EXPECT_EQ(-1, s.socket.descriptor);
}

TEST(TcpSocketRefusalTest, RefusedConnectFailsTheConnect) {
  // Bound but not listening: every connection to the port is refused.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a = loopback();
  socklen_t length = sizeof a;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr *>(&a), &length));
  vorn_tcp_socket s;
  const sockaddr_in server = loopback();

  // A refused connect shows as writable too; its pending error tells.
  EXPECT_EQ(-1, s.blocking_connect(&server, ntohs(a.sin_port), 2000));
  EXPECT_EQ(net_connection_refused, s.last_error);
  EXPECT_EQ(vorn_tcp_socket::state_unconnected, s.state);
  EXPECT_EQ(-1, s.socket.descriptor);
  close(holder);
}

// Leaving the scope without close() runs the destructor, which closes the descriptor and logs one
// line.
TEST_F(TcpSocketTest, DestructionReportsAndClosesAnOpenSocket) {
  log_capture log;
  int descriptor = -1;
  {
    vorn_tcp_socket s;
    connect_and_accept(s);
    descriptor = s.socket.descriptor;
    ASSERT_TRUE(descriptor_is_open(descriptor));
  }
  EXPECT_FALSE(descriptor_is_open(descriptor));
  EXPECT_EQ("Error in ~vorn_tcp_socket(), socket not closed.\n", log.text());
}

// Raises the descriptor limit to 1164 (1100 plus 64) when needed, so the sockets can be numbered
// above 1100. The test is skipped when the hard limit does not allow it.
TEST_F(TcpSocketTest, DescriptorAbove1024IsWaitedOn) {
  // Waiting with select() on such a descriptor writes past its fd_set.
  constexpr int wanted = 1100;
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit raised = saved;
  if (raised.rlim_cur < wanted + 64) {
    if (raised.rlim_max < wanted + 64)
      GTEST_SKIP() << "the descriptor limit " << raised.rlim_max << " is too low";
    raised.rlim_cur = wanted + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  }
  const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  std::vector<int> filler;
  // dup() returns the lowest free number, so this fills every gap up to 1100. It stops there, or
  // earlier if dup fails, so the socket opened next gets a number above 1100.
  for (int fd = dup(base); fd >= 0; fd = dup(base)) {
    filler.push_back(fd);
    if (fd >= wanted) break;
  }

  {
    vorn_tcp_socket s;
    const int peer = connect_and_accept(s);
    EXPECT_GT(s.socket.descriptor, 1024);
    char buffer[16];
    // A 50 ms wait with no data must still time out cleanly with 0 on a descriptor above 1024.
    EXPECT_EQ(0, s.blocking_read(buffer, sizeof buffer, 50));
    ASSERT_EQ(4, write(peer, "ping", 4));
    EXPECT_EQ(4, s.blocking_read(buffer, sizeof buffer, 1000));
    EXPECT_EQ(4, s.blocking_write("pong", 4, 1000));
    EXPECT_EQ(4, read(peer, buffer, sizeof buffer));
    close_peer(peer, false);
    // An orderly close gives -1 with read_error 0, as in PeerEndClosesTheSocketAndSaysWhy.
    EXPECT_EQ(-1, s.blocking_read(buffer, sizeof buffer, 1000));
    EXPECT_EQ(0, s.read_error);
  }

  // Releases the filler descriptors before restoring the old limit, so no open descriptor lies
  // above the restored limit.
  for (int fd : filler) close(fd);
  close(base);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
