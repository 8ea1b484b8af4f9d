/*
 * Runs every attempt of a run's requests under one policy. perform() loops over attempts, charges
 * a failed network attempt's time since its last progress mark to the shared budget, and acts on
 * after_failure()'s verdict. The caller's download moves that mark through note_progress(), so
 * only time without progress is charged. Pauses are charged in full. request_done() keeps the
 * count of requests in a row that failed through the network, and once end_run() sets ended_,
 * every later perform() returns false without an attempt.
 */
#include "updater/transfer.h"

#include <cstdio>

#include "support/threads.h"

transfer_runner::transfer_runner(const vorn_transfer_deadline &deadline, long long budget_ms,
                                 sleep_function sleep, const transfer_outlets &outlets)
    : deadline_(deadline),
      budget_ms_(budget_ms),
      sleep_(sleep != nullptr ? sleep : vorn_sleep_ms),
      outlets_(outlets) {}

void transfer_runner::report(const char *text) const {
  if (outlets_.report != nullptr) outlets_.report(outlets_.user, text);
}

void transfer_runner::notice(const char *text) const {
  if (outlets_.notice != nullptr) outlets_.notice(outlets_.user, text);
}

// `received` is the attempt's total. With a minimum of 1024, a mark at 0 stays through 500 bytes
// and moves at 1100; the next move then needs 2124.
void transfer_runner::note_progress(long long received) {
  if (received - mark_bytes_ < deadline_.minimum_bytes) return;
  mark_ms_ = deadline_.clock();
  mark_bytes_ = received;
}

bool transfer_runner::perform(const char *name, const attempt_function &attempt) {
  bool restarted = false;
  // The loop also stops when an earlier request already ended the run.
  for (int number = 1; !ended_;) {
    vorn_transfer_deadline deadline = deadline_;
    // The window is cut anew for each attempt, so it shrinks as failures spend the budget.
    deadline.window_ms =
        attempt_window_ms(deadline_.window_ms, budget_left_ms(), other_source_left_);
    // The mark restarts with each attempt, so a charge never covers an earlier attempt's time.
    mark_ms_ = deadline_.clock();
    mark_bytes_ = 0;
    const outcome result = attempt(number, deadline);
    last_failure_ = result.failure;
    if (result.failure == transfer_failure::none) {
      request_done(false);
      return true;
    }
    // The charge runs from the last progress mark, not from the attempt's start.
    if (is_network_failure(result.failure)) spent_ms_ += deadline_.clock() - mark_ms_;
    failure_facts facts;
    // The downloads give a 502/503/504 as a network failure that carries the
    // server's Retry-After; only an unavailable server's pause follows it.
    facts.kind = result.failure == transfer_failure::network && result.retry_after_seconds >= 0
                     ? transfer_failure::unavailable
                     : result.failure;
    facts.attempt = number;
    facts.retry_after_ms = result.retry_after_seconds >= 0 ? result.retry_after_seconds * 1000 : -1;
    facts.budget_left_ms = budget_left_ms();
    facts.restarted_before = restarted;
    facts.failed_requests_in_a_row = failed_in_a_row_;
    facts.other_source_left = other_source_left_;
    const after_failure_decision decision = after_failure(facts);
    switch (decision.verdict) {
      case after_failure_verdict::retry:
        // A restart keeps the same number and skips the pause. `restarted` lets after_failure()
        // allow this only once per request.
        if (result.failure == transfer_failure::restart) {
          restarted = true;
          continue;  // costs no attempt
        }
        pause(name, decision.pause_ms, number + 1);
        ++number;
        continue;
      case after_failure_verdict::give_up_entry:
        // A request another source is about to be asked for is not done.
        if (!other_source_left_) request_done(is_network_failure(result.failure));
        return false;
      case after_failure_verdict::end_run:
        end_run(decision.reason);
        return false;
    }
  }
  return false;
}

void transfer_runner::pause(const char *name, int pause_ms, int next) {
  char text[1200];
  std::snprintf(text, sizeof text, "Retrying download of file '%s' in %d s (attempt %d of %d).",
                name, pause_ms / 1000, next, transfer_policy::attempts);
  report(text);
  // The player's seconds round up (2500 ms shows 3 s), while the log line above truncates (2 s).
  std::snprintf(text, sizeof text, "Update server not answering - retrying in %d s",
                (pause_ms + 999) / 1000);
  notice(text);
  sleep_(pause_ms);
  spent_ms_ += pause_ms;
  notice("");
}

void transfer_runner::end_run(after_failure_decision::reason_t reason) {
  ended_ = true;
  char text[200];
  if (reason == after_failure_decision::server_down) {
    std::snprintf(text, sizeof text,
                  "Update server not answering after %d failed requests in a row; the update is "
                  "given up for this start.",
                  transfer_policy::server_down_after);
  } else if (spent_ms_ >= budget_ms_) {
    std::snprintf(text, sizeof text,
                  "The update server has taken %lld s without progress; the update is given up "
                  "for this start.",
                  budget_ms_ / 1000);
  } else {
    // The next pause alone would pass the budget.
    std::snprintf(text, sizeof text,
                  "The update server has taken %lld s without progress, and another wait would "
                  "pass its limit of %lld s; the update is given up for this start.",
                  spent_ms_ / 1000, budget_ms_ / 1000);
  }
  report(text);
}

// A success or a failure outside the network resets the count, so only consecutive network-failed
// requests reach server_down_after.
void transfer_runner::request_done(bool network_failure) {
  failed_in_a_row_ = network_failure ? failed_in_a_row_ + 1 : 0;
}
