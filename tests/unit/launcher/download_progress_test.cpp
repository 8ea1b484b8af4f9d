// The detail line beside the bar: units, rounding, the time left, and the
// smoothed rate, which counts only bytes that moved between two figures.
#include "launcher/download_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DownloadProgressTest, AmountsInDecimalUnitsOfTheLargerFigure) {
  const struct {
    long long received, total;
    const char *text;
  } cases[] = {
      {0, 0, "0 of 0 B"},
      {512, 900, "512 of 900 B"},
      {999, 1000, "1.0 of 1.0 KB"},
      {12, 4500, "0.0 of 4.5 KB"},
      {12300000, 200000000, "12.3 of 200.0 MB"},
      {12340000, 200000000, "12.3 of 200.0 MB"},
      {12360000, 200000000, "12.4 of 200.0 MB"},
      // Never "1000.0 KB": what would print as 1000 moves to the next unit.
      {999949, 999949, "999.9 of 999.9 KB"},
      {999950, 999950, "1.0 of 1.0 MB"},
      {1500000000, 4000000000LL, "1.5 of 4.0 GB"},
      {5000000000000LL, 5000000000000LL, "5000.0 of 5000.0 GB"},
      // A server that sends more than listed: the larger figure decides.
      {2500, 900, "2.5 of 0.9 KB"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_amount(c.received, c.total), c.text);
  }
  EXPECT_EQ(format_bytes(-5), "0 B");
  EXPECT_EQ(format_bytes(5200000), "5.2 MB");
}

TEST(DownloadProgressTest, TimeLeftInSecondsMinutesHoursThenGivenUp) {
  const struct {
    long long seconds;
    const char *text;
  } cases[] = {
      {0, "about 1 s left"},           {36, "about 36 s left"},
      {59, "about 59 s left"},         {60, "about 1 min left"},
      {89, "about 1 min left"},        {90, "about 2 min left"},
      {3569, "about 59 min left"},     {3570, "about 1 h left"},
      {7500, "about 2 h 5 min left"},  {86399, "about 24 h left"},
      {86400, "more than a day left"}, {10000000000LL, "more than a day left"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_time_left(c.seconds), c.text);
  }
}

TEST(DownloadProgressTest, TheLineShowsWhatIsKnown) {
  const struct {
    const char *what;
    long long received, total;
    bool rate_known;
    double rate;
    const char *text;
  } cases[] = {
      {"the example", 12300000, 200000000, true, 5200000,
       "12.3 of 200.0 MB - 5.2 MB/s - about 37 s left"},
      {"no rate yet: no time left", 12300000, 200000000, false, 0, "12.3 of 200.0 MB"},
      {"no total: the amount alone", 12300000, 0, true, 5200000, "12.3 MB - 5.2 MB/s"},
      {"no total, no rate", 800, -1, false, 0, "800 B"},
      {"stalled: no time left", 100, 900, true, 0, "100 of 900 B - 0 B/s"},
      {"done: nothing left", 1000, 1000, true, 300, "1.0 of 1.0 KB - 300 B/s"},
      {"slow: minutes", 0, 6000000, true, 10000, "0.0 of 6.0 MB - 10.0 KB/s - about 10 min left"},
      {"very slow: given up", 0, 4000000000LL, true, 1,
       "0.0 of 4.0 GB - 1 B/s - more than a day left"},
      {"a tiny rate does not overflow", 0, 4000000000LL, true, 1e-300,
       "0.0 of 4.0 GB - 0 B/s - more than a day left"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progress_detail(c.received, c.total, c.rate_known, c.rate), c.text);
  }
}

// Figures as (download, received, time in ms) and the rate after them.
struct figure {
  int download;
  long long received;
  long long at_ms;
};

double rate_after(const std::vector<figure> &figures, bool *known = nullptr) {
  transfer_rate rate;
  for (const figure &f : figures) rate.add(f.download, f.received, f.at_ms);
  if (known != nullptr) *known = rate.known();
  return rate.bytes_per_second();
}

TEST(DownloadProgressTest, TheRateComesFromDifferencesNotFromTheStart) {
  bool known = true;
  // Unknown until a whole window has passed.
  rate_after({{0, 0, 0}, {0, 1000, 100}, {0, 2000, 200}}, &known);
  EXPECT_FALSE(known);
  // 1000 bytes every 100 ms.
  EXPECT_DOUBLE_EQ(rate_after({{0, 0, 0}, {0, 1000, 100}, {0, 2000, 200}, {0, 3000, 300}}, &known),
                   10000);
  EXPECT_TRUE(known);
  // A resumed download starts at the 50 MB already on disk: only what moves
  // afterwards counts.
  EXPECT_DOUBLE_EQ(rate_after({{0, 50000000, 0}, {0, 50001000, 100}, {0, 50003000, 300}}), 10000);
  // The run's next download starts at its own resumed bytes: the jump is not
  // speed, and the window's time runs on.
  EXPECT_DOUBLE_EQ(rate_after({{0, 0, 0}, {0, 1000, 100}, {1, 9000000, 200}, {1, 9002000, 400}}),
                   7500);
  // Figures that go backwards (a retried download) start a new base too.
  EXPECT_DOUBLE_EQ(rate_after({{0, 0, 0}, {0, 5000, 100}, {0, 0, 200}, {0, 3000, 500}}), 16000);
}

TEST(DownloadProgressTest, TheRateIsSmoothedAcrossWindows) {
  transfer_rate rate;
  EXPECT_FALSE(rate.add(0, 0, 0));
  EXPECT_TRUE(rate.add(0, 10000, 1000));  // 10 KB/s
  EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 10000);
  EXPECT_TRUE(rate.add(0, 30000, 2000));  // a window of 20 KB/s moves it by rate_weight
  EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 10000 + rate_weight * 10000);
  EXPECT_TRUE(rate.add(0, 30000, 3000));  // a stall pulls it down, never below 0
  EXPECT_DOUBLE_EQ(rate.bytes_per_second(), (1 - rate_weight) * (10000 + rate_weight * 10000));
  EXPECT_FALSE(rate.add(0, 40000, 3100));  // within the window: nothing moves
}

}  // namespace
