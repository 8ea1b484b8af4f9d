#include "updater/transfer_policy.h"

namespace {

after_failure_decision decide(
    after_failure_verdict verdict, int pause_ms = 0,
    after_failure_decision::reason_t reason = after_failure_decision::none) {
  after_failure_decision d;
  d.verdict = verdict;
  d.pause_ms = pause_ms;
  d.reason = reason;
  return d;
}

// The pause before attempt `attempt` + 1: doubling from first_pause_ms, or the
// server's own Retry-After when it asks for longer, up to the limit.
long long pause_before_next(const failure_facts &facts) {
  long long pause = transfer_policy::first_pause_ms;
  for (int i = 1; i < facts.attempt; ++i) pause *= 2;
  if (facts.kind == transfer_failure::unavailable && facts.retry_after_ms > pause)
    pause = facts.retry_after_ms < transfer_policy::retry_after_limit_ms
                ? facts.retry_after_ms
                : transfer_policy::retry_after_limit_ms;
  return pause;
}

}  // namespace

long long attempt_window_ms(long long window_ms, long long budget_left_ms, bool other_source_left) {
  long long window = window_ms < budget_left_ms ? window_ms : budget_left_ms;
  if (other_source_left && window > transfer_policy::failover_window_ms)
    window = transfer_policy::failover_window_ms;
  return window;
}

bool is_network_failure(transfer_failure kind) {
  return kind == transfer_failure::network || kind == transfer_failure::unavailable;
}

after_failure_decision after_failure(const failure_facts &facts) {
  using v = after_failure_verdict;
  switch (facts.kind) {
    case transfer_failure::none:
      return decide(v::give_up_entry);
    case transfer_failure::restart:
      // A range answered otherwise than asked costs no attempt, once.
      return decide(facts.restarted_before ? v::give_up_entry : v::retry);
    case transfer_failure::answer:
    case transfer_failure::local:
      return decide(v::give_up_entry);
    case transfer_failure::network:
    case transfer_failure::unavailable:
      break;
  }
  if (facts.budget_left_ms <= 0) return decide(v::end_run, 0, after_failure_decision::budget_spent);
  if (facts.other_source_left) return decide(v::give_up_entry);
  if (facts.attempt < transfer_policy::attempts) {
    const long long pause = pause_before_next(facts);
    // A pause the budget cannot pay for ends the run now rather than later.
    if (pause >= facts.budget_left_ms)
      return decide(v::end_run, 0, after_failure_decision::budget_spent);
    return decide(v::retry, static_cast<int>(pause));
  }
  if (facts.failed_requests_in_a_row + 1 >= transfer_policy::server_down_after)
    return decide(v::end_run, 0, after_failure_decision::server_down);
  return decide(v::give_up_entry);
}
