// transfer_runner: every request of one update run (the list, its signature
// file, each file) is tried here, under one policy (transfer_policy.h). It
// owns what the run's requests share: the budget of time a failing server may
// cost, the count of requests in a row that failed through the network, and
// the pauses between attempts, with the player's notice while it waits. When
// the policy ends the run, ended() stays true and no further request is made.
//
// An attempt is the caller's: perform() calls it with the attempt's number and
// the stall deadline its download must use (the run's deadline, its window cut
// to what the budget has left, and to a quarter minute while another source
// waits: attempt_window_ms), and the caller's download reports the bytes
// it moves through note_progress(). The time an attempt spends without
// progress (fewer than deadline.minimum_bytes since the last mark) is charged
// to the budget when the attempt fails; so is every pause. The bound outranks
// a slow server: once failures have spent more than 15 s of a 75 s budget,
// the window left is shorter than a minute, and a server that needs longer
// for its next KiB is left as a stalled one.
//
// Where a download resumes is file_transfer's (file_transfer.h); when the run
// gives up is after_failure()'s (transfer_policy.h).
//
// Ownership: the runner keeps copies of its settings; the outlets' user is
// only handed back. Threads: the updater thread alone; the outlets run on it.
#ifndef VIRELAN_UPDATER_TRANSFER_H
#define VIRELAN_UPDATER_TRANSFER_H

#include <functional>

#include "http/http_downloader.h"
#include "updater/transfer_policy.h"

// Where the runner reports (each may be null).
struct transfer_outlets {
  void *user = nullptr;
  // A line for the log.
  void (*report)(void *user, const char *text) = nullptr;
  // A line for the player while the run waits ("" takes it back).
  void (*notice)(void *user, const char *text) = nullptr;
};

class transfer_runner {
 public:
  using sleep_function = int (*)(int milliseconds);

  // How one attempt ended.
  struct outcome {
    transfer_failure failure = transfer_failure::none;
    long long retry_after_seconds = -1;  // the server's Retry-After, -1 when none
  };
  using attempt_function =
      std::function<outcome(int attempt, const vorn_transfer_deadline &deadline)>;

  // `sleep` null: vorn_sleep_ms.
  transfer_runner(const vorn_transfer_deadline &deadline, long long budget_ms, sleep_function sleep,
                  const transfer_outlets &outlets);

  // Tries `name` (for the log: "Retrying download of file '<name>' ...")
  // until an attempt succeeds or the policy gives up. True on success; the
  // last attempt's failure is in last_failure().
  bool perform(const char *name, const attempt_function &attempt);
  // The current attempt's download has moved `received` bytes in all.
  void note_progress(long long received);

  // Whether another update source would be asked for the requests that
  // follow, until the next call (failure_facts::other_source_left).
  void set_other_source_left(bool other_left) { other_source_left_ = other_left; }

  bool ended() const { return ended_; }
  transfer_failure last_failure() const { return last_failure_; }
  long long budget_left_ms() const { return budget_ms_ - spent_ms_; }

 private:
  void report(const char *text) const;
  void notice(const char *text) const;
  // Pauses `pause_ms` before attempt `next`, telling the log and the player.
  void pause(const char *name, int pause_ms, int next);
  // The run ends for `reason`: one line, and no further request.
  void end_run(after_failure_decision::reason_t reason);
  void request_done(bool network_failure);

  vorn_transfer_deadline deadline_;
  long long budget_ms_;
  sleep_function sleep_;
  transfer_outlets outlets_;
  long long spent_ms_ = 0;
  int failed_in_a_row_ = 0;
  bool ended_ = false;
  bool other_source_left_ = false;
  transfer_failure last_failure_ = transfer_failure::none;
  // The current attempt's last mark of progress: when, and at what count.
  long long mark_ms_ = 0;
  long long mark_bytes_ = 0;
};

#endif  // VIRELAN_UPDATER_TRANSFER_H
