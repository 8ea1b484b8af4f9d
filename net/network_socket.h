// The bottom of the network layer: library error codes for socket failures,
// a bare descriptor wrapper (vorn_network_socket), and name resolution: every
// address of a name in both families (vorn_network_resolve_addresses, ordered
// for happy eyeballs by vorn_network_order_addresses), or one IPv4 address
// (vorn_network_resolve_host, for the dev server's bind address).
//
// Every failing system call is reported as a small negative library code with
// a fixed text (vorn_network_error_text). Four codes are temporary: "would
// block", "in progress", "interrupted" and "no error"; an operation meeting one
// of them has not failed, it has just not happened yet.
//
// Threads: the functions are reentrant; a vorn_network_socket belongs to one
// thread at a time.
#ifndef VIRELAN_NET_NETWORK_SOCKET_H
#define VIRELAN_NET_NETWORK_SOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>

// Library error codes: the one table of them, with each code's value and
// fixed text (vorn_network_error_text). The values are fixed.
#define VIRELAN_NETWORK_ERRORS(X)                                     \
  X(net_unknown_error, -1, "unknown error")                           \
  X(net_no_error, -2, "no error")                                     \
  X(net_uninitialized, -10, "network socket subsystem uninitialized") \
  X(net_bad_argument, -11, "bad function argument")                   \
  X(net_fault, -12, "address/segmentation fault")                     \
  X(net_out_of_descriptors, -13, "out of file descriptors")           \
  X(net_out_of_memory, -14, "oom or buffer space")                    \
  X(net_message_size, -15, "data too big for operation")              \
  X(net_address_in_use, -16, "address in use")                        \
  X(net_broken_pipe, -20, "broken network pipe")                      \
  X(net_connection_reset, -21, "connection aborted/reset")            \
  X(net_host_down, -22, "remote host down")                           \
  X(net_host_unreachable, -23, "remote host unreachable")             \
  X(net_network_down, -24, "network down")                            \
  X(net_network_unreachable, -25, "network unreachable")              \
  X(net_network_reset, -26, "network was reset")                      \
  X(net_would_block, -30, "would block")                              \
  X(net_in_progress, -31, "in progress")                              \
  X(net_interrupted, -32, "interrupted")                              \
  X(net_connection_refused, -40, "connection refused")                \
  X(net_timeout, -41, "timeout")                                      \
  X(net_already, -42, "already done")                                 \
  X(net_is_connected, -43, "already is connected")                    \
  X(net_not_connected, -44, "is not connected")

enum {
#define VIRELAN_NETWORK_ERROR_CONSTANT(name, value, text) name = value,
  VIRELAN_NETWORK_ERRORS(VIRELAN_NETWORK_ERROR_CONSTANT)
#undef VIRELAN_NETWORK_ERROR_CONSTANT
};

// The code for `errno` as it is now.
int vorn_network_error_from_errno();
// The code for a given system error number.
int vorn_network_error_from_errno_value(int error_number);
// 1 for the four temporary codes.
int vorn_network_error_is_temporary(int code);
// The fixed text of a code; "unknown error" for codes without one.
const char *vorn_network_error_text(int code);

// 1 when `text` is four decimal numbers of 0..255 joined by three dots, with
// 4 to 12 digits in all and nothing else.
int vorn_network_is_dotted_ipv4(const char *text);
// 1 when `text` would be read as a numeric address rather than a name: the
// resolver's numbers-and-dots forms (octal, hex, fewer parts) or a last label
// of digits only.
int vorn_network_looks_numeric(const char *text);
// Fills the family and the address of `address` (IPv4 only). A dotted address
// is read as four decimal numbers; text that looks numeric in any other form
// (vorn_network_looks_numeric: "0010.0.0.1", "0x7f.1", "2130706433") is
// refused with a report rather than read by the resolver's octal and hex
// rules. 1 on success; 0 leaves the record untouched.
int vorn_network_resolve_host(const char *host, sockaddr_in *address);

// One resolved address of either family, with its length; the port is 0
// until a connect sets it. A value: the caller owns it.
struct vorn_network_address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
  // The same address with `port` (host order).
  vorn_network_address with_port(int port) const;
  // "127.0.0.1" or "::1" (no port), for log lines.
  const char *text(char *buffer, int size) const;
};

// An IPv4 address as a vorn_network_address, its port kept.
vorn_network_address vorn_network_address_of(const sockaddr_in &address);

// The addresses of one name that a connect tries, in the order it tries them.
struct vorn_network_address_list {
  // Eight: more than a name of a game server has (a few of each family), and
  // with the 250 ms between attempts the last one still starts within 2 s of
  // the 5 s connect limit.
  static constexpr int limit = 8;
  vorn_network_address items[limit];
  int count = 0;
};

// Orders `count` addresses the way RFC 8305 (section 4) says a client tries
// them: the resolver's order kept within each family, IPv6 first, then the
// families taking turns (v6, v4, v6, v4, ...); once one family runs out the
// rest of the other follows. An address seen before is dropped, and the list
// ends at its limit. Pure: no I/O.
void vorn_network_order_addresses(const vorn_network_address *addresses, int count,
                                  vorn_network_address_list *ordered);

// Every address of `host` in both families, ordered as above. A dotted IPv4
// address is read as vorn_network_resolve_host() reads it, and other numeric
// text that is no dotted address is refused the same way; an IPv6 address,
// bare or in brackets ("::1", "[::1]"), is taken as it is (a scope such as
// "%eth0" is refused). A name goes to the resolver for both families
// (getaddrinfo, AF_UNSPEC; not AI_ADDRCONFIG, which hides ::1 on a machine
// whose only IPv6 is the loopback). 1 with `list` filled; 0 (reported for a
// refused literal) leaves it empty.
int vorn_network_resolve_addresses(const char *host, vorn_network_address_list *list);

// One descriptor, -1 when closed. Results: see each call.
class vorn_network_socket {
 public:
  vorn_network_socket() = default;
  ~vorn_network_socket() { close(); }
  vorn_network_socket(const vorn_network_socket &) = delete;
  vorn_network_socket &operator=(const vorn_network_socket &) = delete;

  // 1 with the descriptor stored (close-on-exec), or 0.
  int create(int family, int type, int protocol);
  // 0, or a code.
  int connect(const sockaddr *address, socklen_t length);
  // The system's byte count (0 included), or a code.
  int read(void *buffer, int size);
  int write(const void *data, int length);
  void close();
  void shutdown();
  int set_reuse_address();
  // 1 on success.
  int bind(const sockaddr *address, socklen_t length);
  // Backlog 3 unless told otherwise (a server of many clients asks for more).
  int listen(int backlog = 3);
  // 1 with the new descriptor stored in `into` (close-on-exec), or a code.
  int accept(vorn_network_socket &into, sockaddr *peer, socklen_t *length);
  int set_blocking();
  int set_nonblocking();
  // Waits until the descriptor is ready for `events` (poll flags) or `timeout_ms`
  // ran out (negative: no limit). The ready flags (0 when the time ran out), or
  // a code.
  int wait(short events, int timeout_ms);
  // The error a non-blocking connect ended with (SO_ERROR): 0 when none, else
  // a code.
  int pending_error();

  int descriptor = -1;
};

#endif  // VIRELAN_NET_NETWORK_SOCKET_H
