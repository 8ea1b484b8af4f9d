// Happy eyeballs (RFC 8305, sections 4 and 5): a TCP connect to the first of
// a list of addresses that answers. The attempts start in the list's order
// (vorn_network_order_addresses puts IPv6 first and alternates the families);
// the next one starts when the one before has not connected within
// connection_attempt_delay_ms, or at once when every attempt so far has
// failed (a refused IPv6 attempt costs no delay). Attempts already started
// stay in the race: the first to connect wins and the others are closed.
// Only the TCP connect races; a caller that speaks TLS starts it on the
// winner alone.
//
// Ownership: the race owns the descriptors of its attempts while it runs and
// hands the winner's to the caller. Threads: reentrant, it blocks the calling
// thread for at most `timeout_ms`.
#ifndef VIRELAN_NET_CONNECT_RACE_H
#define VIRELAN_NET_CONNECT_RACE_H

#include "net/network_socket.h"

// RFC 8305's recommended Connection Attempt Delay: long enough for a working
// connect over any usual path, short enough that a silent family costs the
// player no noticeable wait.
constexpr int connection_attempt_delay_ms = 250;

struct vorn_connect_race_result {
  // The list index of the address that connected, or -1.
  int winner = -1;
  // How many attempts were started.
  int attempts = 0;
  // After a failed race: the last attempt's code, or net_timeout when the
  // time ran out first.
  int error = 0;
};

// Connects to `port` at one of `list`'s addresses within `timeout_ms` (the
// bound of the whole race, every attempt included). 1 with `connected`
// holding the winner's descriptor (non-blocking, close-on-exec), else 0 with
// `connected` closed. `result` says which address won, or why none did.
int vorn_connect_race(const vorn_network_address_list &list, int port, int timeout_ms,
                      vorn_network_socket *connected, vorn_connect_race_result *result);

#endif  // VIRELAN_NET_CONNECT_RACE_H
