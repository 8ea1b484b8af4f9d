/*
 * Maps system error numbers to the library's negative codes, checks host text, resolves it to
 * addresses, orders those addresses by family, and wraps one socket descriptor. Numeric host text
 * is accepted only as a dotted quad, read here as decimal, or as an IPv6 literal without a scope.
 * Other numeric-looking text is reported and refused, so only names reach getaddrinfo. Resolved
 * addresses are capped per family and then interleaved by vorn_network_order_addresses. Socket
 * calls return 0 or 1, or a code taken from errno, and every descriptor made here is
 * close-on-exec.
 */
#include "net/network_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/debug_log.h"

namespace {

// Linux error numbers 0..115 and their codes; everything else is unknown.
int code_of(int e) {
  // Several system numbers share one code, such as EAGAIN and ERESTART, which both become
  // net_would_block.
  switch (e) {
    case 0:
      return net_no_error;
    case EBADF:
    case EINVAL:
    case EBADFD:
    case ENOTSOCK:
      return net_bad_argument;
    case EFAULT:
      return net_fault;
    case ENFILE:
    case EMFILE:
      return net_out_of_descriptors;
    case ENOMEM:
    case ENOBUFS:
      return net_out_of_memory;
    case EMSGSIZE:
      return net_message_size;
    case EADDRINUSE:
      return net_address_in_use;
    case EPIPE:
    case ESHUTDOWN:
      return net_broken_pipe;
    case ECONNABORTED:
    case ECONNRESET:
      return net_connection_reset;
    case EHOSTDOWN:
      return net_host_down;
    case EHOSTUNREACH:
      return net_host_unreachable;
    case ENETDOWN:
      return net_network_down;
    case ENETUNREACH:
      return net_network_unreachable;
    case ENETRESET:
      return net_network_reset;
    case EAGAIN:
    case ERESTART:
      return net_would_block;
    case EINPROGRESS:
      return net_in_progress;
    case EINTR:
      return net_interrupted;
    case ECONNREFUSED:
      return net_connection_refused;
    case ETIMEDOUT:
      return net_timeout;
    case EALREADY:
      return net_already;
    case EISCONN:
      return net_is_connected;
    case ENOTCONN:
      return net_not_connected;
    default:
      return net_unknown_error;
  }
}

}  // namespace

int vorn_network_error_from_errno_value(int error_number) {
  // Numbers outside 0..115 never reach the switch, and numbers inside the range that have no case
  // fall to its default, so both give net_unknown_error.
  if (error_number < 0 || error_number > 115) return net_unknown_error;
  return code_of(error_number);
}

int vorn_network_error_from_errno() { return vorn_network_error_from_errno_value(errno); }

int vorn_network_error_is_temporary(int code) {
  return code == net_would_block || code == net_in_progress || code == net_interrupted ||
         code == net_no_error;
}

const char *vorn_network_error_text(int code) {
  switch (code) {
// Expands to one case per row of VIRELAN_NETWORK_ERRORS, so every code in the table has its text
// here. Values outside the table, positive counts included, take the default.
#define VIRELAN_NETWORK_ERROR_TEXT(name, value, text) \
  case name:                                          \
    return text;
    VIRELAN_NETWORK_ERRORS(VIRELAN_NETWORK_ERROR_TEXT)
#undef VIRELAN_NETWORK_ERROR_TEXT
    default:
      return "unknown error";
  }
}

int vorn_network_is_dotted_ipv4(const char *text) {
  if (text == nullptr) return 0;
  int dots = 0;
  int digits = 0;
  const char *p = text;
  for (;;) {
    // One number of 1..3 digits (leading zeros allowed) and at most 255.
    int value = 0;
    int length = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // The length check refuses "0001" at its fourth digit even though its value is 1.
      if (++length > 3 || value > 255) return 0;
      ++p;
    }
    if (length == 0) return 0;
    digits += length;
    if (*p == '\0') break;
    if (*p != '.' || ++dots > 3) return 0;
    ++p;
  }
  return dots == 3 && digits >= 4 && digits <= 12;
}

int vorn_network_looks_numeric(const char *text) {
  if (text == nullptr) return 0;
  // The resolver's own numbers-and-dots reading: octal and hex parts, fewer
  // than four parts, one 32-bit number.
  in_addr ignored;
  if (inet_aton(text, &ignored) != 0) return 1;
  // No top-level domain is all digits, so a name ending in digits is meant as
  // a number too.
  size_t length = std::strlen(text);
  // A trailing dot is dropped, so "host.123." is judged by "123". "example.com" ends in "com" and
  // gives 0. "." and "a." leave an empty last label, which gives 0 at the next check.
  if (length > 0 && text[length - 1] == '.') --length;
  size_t start = length;
  while (start > 0 && text[start - 1] != '.') --start;
  if (start == length) return 0;
  for (size_t i = start; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return 0;
  return 1;
}

namespace {

// The four decimal numbers of a dotted address (vorn_network_is_dotted_ipv4),
// whatever their leading zeros: inet_addr() would read "010" as octal and
// turn "08" into the broadcast address. Network order.
uint32_t dotted_value(const char *host) {
  uint32_t value = 0;
  const char *p = host;
  for (int part = 0; part < 4; ++part) {
    uint32_t number = 0;
    while (*p >= '0' && *p <= '9') number = number * 10 + static_cast<uint32_t>(*p++ - '0');
    value = value << 8 | number;
    if (*p == '.') ++p;
  }
  return htonl(value);
}

// 1 when `host` is numeric text that is not a dotted address (reported).
int refused_numeric(const char *host, const char *function) {
  // A dotted quad passes here before the numeric test, since inet_aton would accept it too. Plain
  // names return 0 and go on to the resolver.
  if (vorn_network_is_dotted_ipv4(host) || !vorn_network_looks_numeric(host)) return 0;
  // The resolver would read it by other rules (010 as 8, 0x7f as 127, "1.2.3"
  // as 1.2.0.3), so what it connects to is not what the text says.
  char before[100];
  std::snprintf(before, sizeof before, "Error in %s(), address '", function);
  debug_message_about(before, host,
                      "' is not four decimal numbers of 0 to 255 joined by dots; refused.", 4,
                      module_network);
  return 1;
}

// "::1" or "[::1]" into `address`: 1, 0 when it is no IPv6 address
// (reported), -1 when there is no colon (not meant as one).
int ipv6_literal(const char *host, vorn_network_address *address) {
  // Without a colon the caller goes on to the IPv4 and name checks. With a colon the text is
  // handled only here and never reaches the resolver.
  if (std::strchr(host, ':') == nullptr) return -1;
  char text[INET6_ADDRSTRLEN + 2];
  size_t length = std::strlen(host);
  // For "[::1]" (length 5), host moves to the first ':' and length becomes 3. The closing bracket
  // is then outside the copied range.
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    ++host;
    length -= 2;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // A scope ("%eth0") names an interface of this machine: no server of ours
  // is reached through a link-local address.
  int ok = length < sizeof text && std::memchr(host, '%', length) == nullptr;
  if (ok) {
    std::memcpy(text, host, length);
    text[length] = '\0';
    ok = inet_pton(AF_INET6, text, &v6.sin6_addr) == 1;
  }
  if (!ok) {
    debug_message_about("Error in vorn_network_resolve_addresses(), address '", host,
                        "' is not an IPv6 address without a scope; refused.", 4, module_network);
    return 0;
  }
  // Only the address is filled in: the port stays 0 until with_port sets it.
  std::memcpy(&address->storage, &v6, sizeof v6);
  address->length = sizeof v6;
  return 1;
}

// Equal only when the lengths and all stored bytes match, so the family and the port must match
// too.
bool same_address(const vorn_network_address &a, const vorn_network_address &b) {
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

}  // namespace

vorn_network_address vorn_network_address::with_port(int port) const {
  vorn_network_address a = *this;
  const uint16_t value = htons(static_cast<uint16_t>(port));
  // Any family other than AF_INET6 is written as IPv4.
  if (family() == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(&a.storage)->sin6_port = value;
  else
    reinterpret_cast<sockaddr_in *>(&a.storage)->sin_port = value;
  return a;
}

const char *vorn_network_address::text(char *buffer, int size) const {
  const void *bytes =
      family() == AF_INET6
          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr)
          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr);
  // A non-positive size returns the buffer untouched. When inet_ntop fails, for example because
  // the buffer is too small for the text, the result is "".
  if (size <= 0) return buffer;
  if (inet_ntop(family(), bytes, buffer, static_cast<socklen_t>(size)) == nullptr) buffer[0] = '\0';
  return buffer;
}

vorn_network_address vorn_network_address_of(const sockaddr_in &address) {
  vorn_network_address a;
  std::memcpy(&a.storage, &address, sizeof address);
  // The family is set here, so the value's family() is AF_INET even when the caller left
  // sin_family at 0, as resolve_addresses does.
  reinterpret_cast<sockaddr_in *>(&a.storage)->sin_family = AF_INET;
  a.length = sizeof address;
  return a;
}

// Worked case: the input v4a, v4b, v6a gives v6a (turn 0 scans ahead to index 2), then v4a, then
// v4b. The v6 side is spent after that, so each later round takes from v4 alone. The loop ends
// when neither family has anything left.
void vorn_network_order_addresses(const vorn_network_address *addresses, int count,
                                  vorn_network_address_list *ordered) {
  ordered->count = 0;
  // The next unused address of each family: [0] IPv6, [1] IPv4.
  int next[2] = {0, 0};
  int turn = 0;
  while (ordered->count < vorn_network_address_list::limit) {
    int taken = 0;
    // The increment flips `turn` even after an address is taken, so the other family leads the
    // next round.
    for (int tries = 0; tries < 2 && !taken; ++tries, turn ^= 1) {
      const int family = turn == 0 ? AF_INET6 : AF_INET;
      int &i = next[turn];
      while (i < count && addresses[i].family() != family) ++i;
      if (i == count) continue;
      const vorn_network_address &a = addresses[i++];
      bool seen = false;
      for (int k = 0; k < ordered->count && !seen; ++k) seen = same_address(ordered->items[k], a);
      // A duplicate still counts as taken, so the loop goes on. Every round either moves an index
      // forward or breaks, so the loop always ends.
      if (!seen) ordered->items[ordered->count++] = a;
      taken = 1;
    }
    if (!taken) break;
  }
}

int vorn_network_resolve_addresses(const char *host, vorn_network_address_list *list) {
  if (list == nullptr) return 0;
  list->count = 0;
  if (host == nullptr || host[0] == '\0') return 0;
  vorn_network_address one;
  const int literal = ipv6_literal(host, &one);
  // A colon with no valid IPv6 address is refused here, already reported, and never resolved as a
  // name.
  if (literal == 0) return 0;
  if (literal < 0) {
    if (refused_numeric(host, "vorn_network_resolve_addresses")) return 0;
    if (vorn_network_is_dotted_ipv4(host)) {
      sockaddr_in v4{};
      v4.sin_addr.s_addr = dotted_value(host);
      one = vorn_network_address_of(v4);
    }
  }
  // `one` keeps length 0 unless a literal was read, so names fall through to getaddrinfo.
  if (one.length > 0) {
    list->items[0] = one;
    list->count = 1;
    return 1;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  // Up to a list's worth of each family, so that a name with many IPv4
  // addresses listed first still keeps its IPv6 ones.
  vorn_network_address found[2 * vorn_network_address_list::limit];
  int count = 0;
  int of_family[2] = {0, 0};
  for (addrinfo *r = result; r != nullptr; r = r->ai_next) {
    // Entries whose address would not fit the storage are skipped, as are families other than the
    // two handled here.
    if (r->ai_addr == nullptr || r->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    int &n = of_family[r->ai_family == AF_INET6 ? 0 : 1];
    // Each family keeps its first `limit` entries in the resolver's order, so `found` holds at
    // most 2 * limit addresses.
    if (n == vorn_network_address_list::limit) continue;
    ++n;
    std::memcpy(&found[count].storage, r->ai_addr, r->ai_addrlen);
    found[count++].length = r->ai_addrlen;
  }
  freeaddrinfo(result);
  vorn_network_order_addresses(found, count, list);
  return list->count > 0;
}

int vorn_network_resolve_host(const char *host, sockaddr_in *address) {
  if (host == nullptr || address == nullptr) return 0;
  // Numeric text is refused before any lookup. A dotted quad is then read directly, and a name
  // goes to the resolver.
  if (refused_numeric(host, "vorn_network_resolve_host")) return 0;
  if (vorn_network_is_dotted_ipv4(host)) {
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = dotted_value(host);
    return 1;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Only IPv4 is asked for, and only the first result is used. The port and the other fields of
  // `address` are never written.
  addrinfo *result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  int found = 0;
  for (addrinfo *r = result; r != nullptr; r = r->ai_next) {
    if (r->ai_family == AF_INET && r->ai_addr != nullptr) {
      address->sin_family = AF_INET;
      address->sin_addr = reinterpret_cast<const sockaddr_in *>(r->ai_addr)->sin_addr;
      found = 1;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

int vorn_network_socket::create(int family, int type, int protocol) {
  // Close-on-exec: a launcher that execs the game client must not hand it an
  // open connection.
  descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return descriptor >= 0 ? 1 : 0;
}

int vorn_network_socket::connect(const sockaddr *address, socklen_t length) {
  if (::connect(descriptor, address, length) == 0) return 0;
  // On a non-blocking socket this is usually net_in_progress, a temporary code, and the result
  // comes later through pending_error().
  return vorn_network_error_from_errno();
}

int vorn_network_socket::read(void *buffer, int size) {
  ssize_t n = ::read(descriptor, buffer, static_cast<size_t>(size));
  // A count of 0 from a stream socket means the peer closed it.
  return n >= 0 ? static_cast<int>(n) : vorn_network_error_from_errno();
}

int vorn_network_socket::write(const void *data, int length) {
  // MSG_NOSIGNAL: a peer that went away gives "broken network pipe", never
  // SIGPIPE, even where the signal is not ignored.
  ssize_t n = ::send(descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  // A descriptor that is not a socket, such as a pipe, is written with plain write().
  if (n < 0 && errno == ENOTSOCK) n = ::write(descriptor, data, static_cast<size_t>(length));
  return n >= 0 ? static_cast<int>(n) : vorn_network_error_from_errno();
}

void vorn_network_socket::close() {
  // Calling this again after a close does nothing, which lets the destructor and the callers'
  // explicit closes both run.
  if (descriptor != -1) {
    ::close(descriptor);
    descriptor = -1;
  }
}

void vorn_network_socket::shutdown() {
  // The descriptor stays open after this; close() is still needed to free it.
  if (descriptor != -1) ::shutdown(descriptor, SHUT_RDWR);
}

int vorn_network_socket::set_reuse_address() {
  int one = 1;
  return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 1 : 0;
}

int vorn_network_socket::bind(const sockaddr *address, socklen_t length) {
  return ::bind(descriptor, address, length) == 0 ? 1 : 0;
}

int vorn_network_socket::listen(int backlog) { return ::listen(descriptor, backlog) == 0 ? 1 : 0; }

int vorn_network_socket::accept(vorn_network_socket &into, sockaddr *peer, socklen_t *length) {
  // On failure `into` keeps its old descriptor. Only after a successful accept is that old one
  // closed and replaced.
  int d = ::accept4(descriptor, peer, length, SOCK_CLOEXEC);
  if (d < 0) return vorn_network_error_from_errno();
  into.close();
  into.descriptor = d;
  return 1;
}

int vorn_network_socket::set_blocking() {
  // Reads the flags and writes them back, so the other status flags survive and only O_NONBLOCK
  // changes.
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    debug_message("Error in vorn_network_socket::set_blocking(), setting blocking mode failed.", 2,
                  module_network);
    return 0;
  }
  return 1;
}

int vorn_network_socket::set_nonblocking() {
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
    debug_message(
        "Error in vorn_network_socket::set_nonblocking(), setting nonblocking mode failed.", 2,
        module_network);
    return 0;
  }
  return 1;
}

int vorn_network_socket::wait(short events, int timeout_ms) {
  // poll, not select: select cannot watch a descriptor numbered 1024 or above,
  // which a long-running process can reach.
  pollfd entry;
  entry.fd = descriptor;
  entry.events = events;
  entry.revents = 0;
  // Any negative timeout becomes -1, which waits without a limit.
  int n = ::poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return vorn_network_error_from_errno();
  if (n == 0) return 0;
  // The result can include POLLERR or POLLHUP even when they were not asked for.
  return entry.revents;
}

int vorn_network_socket::pending_error() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return vorn_network_error_from_errno();
  // SO_ERROR holds a system error number, mapped here. Success returns 0 rather than net_no_error.
  return error == 0 ? 0 : vorn_network_error_from_errno_value(error);
}
