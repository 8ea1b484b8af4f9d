#include "net/connect_race.h"

#include <poll.h>

#include <chrono>

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The attempts of one race, in the order they started.
struct race_attempts {
  vorn_network_socket sockets[vorn_network_address_list::limit];
  // The list index of each attempt's address.
  int index[vorn_network_address_list::limit] = {};
  int started = 0;
  int pending = 0;
};

// Starts the attempt at `address`: 1 connected at once, 0 pending, or a
// negative code when it failed at once (the attempt is closed).
int start_attempt(race_attempts &race, const vorn_network_address &address, int list_index,
                  int port) {
  vorn_network_socket &s = race.sockets[race.started];
  race.index[race.started] = list_index;
  ++race.started;
  if (!s.create(address.family(), SOCK_STREAM, 0)) return net_out_of_descriptors;
  if (!s.set_nonblocking()) {
    s.close();
    return net_bad_argument;
  }
  const vorn_network_address target = address.with_port(port);
  const int r = s.connect(target.get(), target.length);
  if (r == 0 || r == net_is_connected) return 1;
  if (vorn_network_error_is_temporary(r) || r == net_already) {
    ++race.pending;
    return 0;
  }
  s.close();
  return r;
}

// Waits up to `wait_ms` for the pending attempts. The attempt number that
// connected, -1 when none did yet; failed attempts are closed and their code
// kept in `error`.
int poll_attempts(race_attempts &race, int wait_ms, int *error) {
  pollfd entries[vorn_network_address_list::limit];
  int attempt_of[vorn_network_address_list::limit];
  int n = 0;
  for (int i = 0; i < race.started; ++i) {
    if (race.sockets[i].descriptor == -1) continue;
    entries[n] = pollfd{race.sockets[i].descriptor, POLLOUT, 0};
    attempt_of[n++] = i;
  }
  if (poll(entries, static_cast<nfds_t>(n), wait_ms) <= 0) return -1;
  for (int k = 0; k < n; ++k) {
    if (entries[k].revents == 0) continue;
    vorn_network_socket &s = race.sockets[attempt_of[k]];
    // A refused or failed connect shows as writable too: the pending error
    // tells them apart.
    const int e = s.pending_error();
    if (e == 0 && (entries[k].revents & POLLOUT)) return attempt_of[k];
    *error = e != 0 ? e : net_connection_reset;
    s.close();
    --race.pending;
  }
  return -1;
}

void hand_over(race_attempts &race, int attempt, vorn_network_socket *connected,
               vorn_connect_race_result *result) {
  connected->close();
  connected->descriptor = race.sockets[attempt].descriptor;
  race.sockets[attempt].descriptor = -1;
  result->winner = race.index[attempt];
  result->attempts = race.started;
  result->error = 0;
}

}  // namespace

int vorn_connect_race(const vorn_network_address_list &list, int port, int timeout_ms,
                      vorn_network_socket *connected, vorn_connect_race_result *result) {
  *result = vorn_connect_race_result{};
  connected->close();
  race_attempts race;
  const long long start = now_ms();
  const long long end = start + timeout_ms;
  long long next_start = start;
  int error = net_host_unreachable;
  for (;;) {
    const long long now = now_ms();
    const bool more = race.started < list.count;
    if (more && now < end && (now >= next_start || race.pending == 0)) {
      const int r = start_attempt(race, list.items[race.started], race.started, port);
      if (r == 1) {
        hand_over(race, race.started - 1, connected, result);
        return 1;
      }
      if (r < 0) error = r;
      next_start = r < 0 ? now : now + connection_attempt_delay_ms;
      continue;
    }
    if (!more && race.pending == 0) break;
    if (now >= end) {
      error = net_timeout;
      break;
    }
    const long long until = more && next_start < end ? next_start : end;
    const int pending = race.pending;
    const int won = poll_attempts(race, static_cast<int>(until - now), &error);
    if (won >= 0) {
      hand_over(race, won, connected, result);
      return 1;
    }
    // A failed attempt is no reason for the next one to wait.
    if (race.pending < pending) next_start = now;
  }
  result->attempts = race.started;
  result->error = error;
  return 0;
}
