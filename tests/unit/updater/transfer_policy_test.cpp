// When the run tries a failed request again and when it gives up: one table
// over the failure's kind, the attempt and what the run has left.
#include "updater/transfer_policy.h"

#include <gtest/gtest.h>

namespace {

using v = after_failure_verdict;
using r = after_failure_decision;

failure_facts facts(transfer_failure kind, int attempt, long long budget_left_ms = 60000,
                    int in_a_row = 0, long long retry_after_ms = -1, bool restarted = false,
                    bool other_source_left = false) {
  failure_facts f;
  f.kind = kind;
  f.attempt = attempt;
  f.budget_left_ms = budget_left_ms;
  f.failed_requests_in_a_row = in_a_row;
  f.retry_after_ms = retry_after_ms;
  f.restarted_before = restarted;
  f.other_source_left = other_source_left;
  return f;
}

TEST(TransferPolicyTest, DecidesAfterEachFailure) {
  const transfer_failure network = transfer_failure::network;
  const transfer_failure busy = transfer_failure::unavailable;
  const struct {
    const char *name;
    failure_facts facts;
    after_failure_verdict verdict;
    int pause_ms;
    after_failure_decision::reason_t reason;
  } cases[] = {
      {"a reset: again after 2 s", facts(network, 1), v::retry, 2000, r::none},
      {"a second reset: again after 4 s", facts(network, 2), v::retry, 4000, r::none},
      {"the third: this request fails", facts(network, 3), v::give_up_entry, 0, r::none},
      {"the third, after one failed request", facts(network, 3, 60000, 1), v::give_up_entry, 0,
       r::none},
      {"the third request in a row: the server is down", facts(network, 3, 60000, 2), v::end_run, 0,
       r::server_down},
      {"a success between keeps the count at zero", facts(network, 3, 60000, 0), v::give_up_entry,
       0, r::none},
      {"a 503 without Retry-After", facts(busy, 1), v::retry, 2000, r::none},
      {"a 503 asking for 10 s", facts(busy, 1, 60000, 0, 10000), v::retry, 10000, r::none},
      {"a 503 asking for less than the backoff", facts(busy, 2, 60000, 0, 1000), v::retry, 4000,
       r::none},
      {"a 503 asking for an hour: the limit", facts(busy, 1, 60000, 0, 3600000), v::retry,
       transfer_policy::retry_after_limit_ms, r::none},
      {"a 503 asking for a pause the budget cannot pay", facts(busy, 1, 20000, 0, 3600000),
       v::end_run, 0, r::budget_spent},
      {"the third 503 in a row of requests", facts(busy, 3, 60000, 2), v::end_run, 0,
       r::server_down},
      {"the budget is spent", facts(network, 1, 0), v::end_run, 0, r::budget_spent},
      {"the budget is overspent", facts(network, 2, -5), v::end_run, 0, r::budget_spent},
      {"a pause as long as the budget left", facts(network, 2, 4000), v::end_run, 0,
       r::budget_spent},
      {"a pause just within the budget", facts(network, 2, 4001), v::retry, 4000, r::none},
      {"a stated failure: no other try", facts(transfer_failure::answer, 1), v::give_up_entry, 0,
       r::none},
      {"a stated failure with the budget spent", facts(transfer_failure::answer, 1, 0),
       v::give_up_entry, 0, r::none},
      {"a local failure", facts(transfer_failure::local, 1), v::give_up_entry, 0, r::none},
      {"a range not given: once more at once", facts(transfer_failure::restart, 1), v::retry, 0,
       r::none},
      {"a range not given twice", facts(transfer_failure::restart, 1, 60000, 0, -1, true),
       v::give_up_entry, 0, r::none},
      // With a mirror left, this source is left at once: no pause, and no
      // count towards a server that is down.
      {"a reset with a mirror left", facts(network, 1, 60000, 0, -1, false, true), v::give_up_entry,
       0, r::none},
      {"a 503 with a mirror left", facts(busy, 1, 60000, 0, 10000, false, true), v::give_up_entry,
       0, r::none},
      {"a reset with a mirror left, two requests failed before",
       facts(network, 1, 60000, 2, -1, false, true), v::give_up_entry, 0, r::none},
      {"a reset with a mirror left and the budget spent", facts(network, 1, 0, 0, -1, false, true),
       v::end_run, 0, r::budget_spent},
      {"a range not given with a mirror left: once more here",
       facts(transfer_failure::restart, 1, 60000, 0, -1, false, true), v::retry, 0, r::none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const after_failure_decision d = after_failure(c.facts);
    EXPECT_EQ(static_cast<int>(c.verdict), static_cast<int>(d.verdict));
    EXPECT_EQ(c.pause_ms, d.pause_ms);
    EXPECT_EQ(static_cast<int>(c.reason), static_cast<int>(d.reason));
  }
}

// Whatever a server does, the attempts and pauses of one request stay within
// the run's budget and a few attempts.
TEST(TransferPolicyTest, NoServerGetsMoreThanTheBudgetOrTheAttempts) {
  for (long long retry_after : {-1LL, 0LL, 1000LL, 29999LL, 30000LL, 86400000LL}) {
    for (long long left = 0; left <= transfer_policy::run_budget_ms; left += 2500) {
      SCOPED_TRACE(testing::Message() << "retry after " << retry_after << ", left " << left);
      long long budget = left;
      int attempt = 1;
      for (;; ++attempt) {
        const after_failure_decision d =
            after_failure(facts(transfer_failure::unavailable, attempt, budget, 0, retry_after));
        if (d.verdict != v::retry) break;
        EXPECT_LT(d.pause_ms, budget);
        budget -= d.pause_ms;
      }
      EXPECT_LE(attempt, transfer_policy::attempts);
      EXPECT_GE(budget, 0);
    }
  }
}

// The stall window an attempt gets: the run's, never beyond the budget left,
// and short when another source is waiting behind this one.
TEST(TransferPolicyTest, AnAttemptsWindowIsCutByTheBudgetAndByAWaitingMirror) {
  const struct {
    const char *name;
    long long window_ms, budget_left_ms;
    bool other_source_left;
    long long expected_ms;
  } cases[] = {
      {"a lone source: the whole minute", 60000, 75000, false, 60000},
      {"a lone source near the budget's end", 60000, 9000, false, 9000},
      {"a mirror behind: the failover window", 60000, 75000, true, 15000},
      {"a mirror behind, the budget shorter still", 60000, 4000, true, 4000},
      {"a window already shorter than failover (tests)", 1500, 75000, true, 1500},
  };
  for (const auto &c : cases)
    EXPECT_EQ(attempt_window_ms(c.window_ms, c.budget_left_ms, c.other_source_left), c.expected_ms)
        << c.name;
}

}  // namespace
