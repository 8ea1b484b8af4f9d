// When the update run tries a failed request again, and when it gives up:
// a pure decision over the failure, the attempt and what the run has left,
// with no clock, network or files. The run's transfers (transfer.h) ask
// after_failure() after every failed attempt of the list, its signature file
// or a file, and act on the answer; the table test holds every rule.
//
// The bound: a failing server (silent, dripping, resetting every connection,
// answering 503 to everything) costs the player at most run_budget_ms in a
// whole run, summed over every request: the time attempts spent without
// progress, and the pauses between them. After server_down_after requests in
// a row whose every attempt failed through the network, the server counts as
// down and the run ends at once; the boot goes on with the installed build.
// With mirrors, a request that fails on one source goes on to the next at
// once; only the last source asked gets the attempts and the pauses, and only
// a request that failed on every source counts towards a server that is down.
//
// Plain functions and constants: any thread.
#ifndef VIRELAN_UPDATER_TRANSFER_POLICY_H
#define VIRELAN_UPDATER_TRANSFER_POLICY_H

namespace transfer_policy {
// Three tries ride out a reset or a dropped Wi-Fi without keeping a player
// whose server is down waiting for long.
constexpr int attempts = 3;
// The pause before the second try (2 s, then 4 s): long enough for a home
// router or a proxy to come back, short against a download.
constexpr int first_pause_ms = 2000;
// What a failing server may cost a whole run.
constexpr long long run_budget_ms = 75000;
// Requests in a row that failed through the network on every attempt.
constexpr int server_down_after = 3;
// A server's Retry-After is followed up to this; a longer one is this.
constexpr int retry_after_limit_ms = 30000;
// The stall window of a source with another one behind it: a quarter of a
// lone server's minute, so that a silent source leaves the player time for
// the mirror within the run's budget, and still far above the slowest answer
// nginx gave 400 clients at once on 2 cores (about 2 s, bench/README.md).
constexpr long long failover_window_ms = 15000;
}  // namespace transfer_policy

// How an attempt ended.
enum class transfer_failure {
  none,
  network,      // refused, reset, stalled, cut: worth another try
  unavailable,  // 502, 503 or 504: another try, after the server's Retry-After
  restart,      // the held part cannot be resumed: once more, from byte 0
  answer,       // a status, size or digest the server stated: no other try
  local,        // this side: a file that cannot be written
};

struct failure_facts {
  transfer_failure kind = transfer_failure::network;
  int attempt = 1;                // the attempt that failed, from 1
  long long retry_after_ms = -1;  // the server's Retry-After, -1 when none
  long long budget_left_ms = 0;   // the run's budget left, this failure charged
  bool restarted_before = false;  // this request was restarted from 0 already
  // Requests before this one, in a row, that failed through the network on
  // every attempt.
  int failed_requests_in_a_row = 0;
  // Another update source would be asked for this request after this one
  // (update_source.h): a failure through the network or the server moves
  // there at once instead of pausing for another try here.
  bool other_source_left = false;
};

enum class after_failure_verdict {
  retry,          // try again after pause_ms
  give_up_entry,  // this request failed; the run goes on
  end_run,        // the server is down, or the budget is spent
};

struct after_failure_decision {
  after_failure_verdict verdict = after_failure_verdict::give_up_entry;
  int pause_ms = 0;
  // For end_run: why, for the log and the player.
  enum reason_t { none, server_down, budget_spent } reason = none;
};

after_failure_decision after_failure(const failure_facts &facts);

// The stall window of the next attempt: the run's `window_ms`, cut to the
// `budget_left_ms` of the run and, when `other_source_left`, to
// failover_window_ms.
long long attempt_window_ms(long long window_ms, long long budget_left_ms, bool other_source_left);

// True for the failures that count towards a server that is down.
bool is_network_failure(transfer_failure kind);

#endif  // VIRELAN_UPDATER_TRANSFER_POLICY_H
