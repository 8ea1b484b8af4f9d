// When the newest accepted list draws the freshness warning, as a table: the
// clock and the list's stamp, or its age, and the limit in; nothing or the
// warning with its whole days out.
#include "updater/list_freshness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr long long day = seconds_per_day;
constexpr long long now = 1'750'000'000;  // a time in 2025
constexpr long long no_warning = -1;

TEST(ListFreshnessTest, WarnsOnlyPastTheLimit) {
  const struct {
    const char *name;
    long long age;
    int limit;
    long long days;  // no_warning, or the days the warning gives
  } cases[] = {
      {"fresh", 0, 7, no_warning},
      {"a day under", 6 * day, 7, no_warning},
      {"exactly the limit", 7 * day, 7, no_warning},
      {"a second past the limit", 7 * day + 1, 7, 7},
      {"eight days", 8 * day, 7, 8},
      {"nine and a half days", 9 * day + day / 2, 7, 9},
      {"a limit of one day, a day and a second", day + 1, 1, 1},
      {"limit 0 turns it off", 400 * day, 0, no_warning},
      {"a negative limit is off too", 400 * day, -3, no_warning},
      {"a stamp ahead of the clock", -1, 7, no_warning},
      {"far ahead", std::numeric_limits<long long>::min(), 7, no_warning},
      {"the epoch's list", now, 7, now / day},
      {"the largest age", std::numeric_limits<long long>::max(), 7,
       std::numeric_limits<long long>::max() / day},
      {"the largest limit", 36500 * day + 1, 36500, 36500},
      {"a limit past the largest counts as the largest", 36500 * day + 1,
       std::numeric_limits<int>::max(), 36500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<stale_list> stale = judge_list_age(c.age, c.limit);
    if (c.days == no_warning) {
      EXPECT_FALSE(stale.has_value());
      continue;
    }
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->days, c.days);
    EXPECT_EQ(stale->text, "The update list is " + std::to_string(c.days) +
                               (c.days == 1 ? " day" : " days") +
                               " old: the update server may be out of date.");
  }
}

TEST(ListFreshnessTest, AgeIsNegativeWhenTheStampIsAheadOfTheClock) {
  const struct {
    const char *name;
    long long clock;
    uint64_t stamp;
    long long age;
  } cases[] = {
      {"signed a day ago", now, now - day, day},
      {"signed this second", now, now, 0},
      {"signed a second ahead (clock set back)", now, now + 1, -1},
      {"a stamp past every clock", now, std::numeric_limits<uint64_t>::max(), -1},
      {"a stamp just past the signed range", now,
       static_cast<uint64_t>(std::numeric_limits<long long>::max()) + 1, -1},
      {"a clock before 1970", -5, 0, -1},
      {"the epoch's stamp", now, 0, now},
      {"the largest clock", std::numeric_limits<long long>::max(), 0,
       std::numeric_limits<long long>::max()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_age_seconds(c.clock, c.stamp), c.age);
  }
}

}  // namespace
