// The figures beside the progress bar while a download runs: how much of the
// run has arrived, how fast, and how long the rest will take, as one line
// ("12.3 of 200.0 MB - 5.2 MB/s - about 36 s left").
//
// transfer_rate smooths the rate from the differences between consecutive
// figures, never from received / elapsed: a download that resumes starts at
// the bytes already on disk, and a new download of the run (a new `download`
// number) starts from a new base, so neither jump counts as speed. Figures are
// gathered into windows of at least rate_window_ms; each full window moves the
// smoothed rate by rate_weight of its own rate.
//
// Units are decimal (1 KB = 1000 bytes, 1 MB = 1000 KB), the amount and the
// total in the unit of the larger of the two, one decimal place except for
// bytes. The time left is rounded up to whole seconds, shown in minutes from
// one minute and in hours and minutes from one hour, and given up on ("more
// than a day left") from a day. Without a known rate, or without a total,
// there is no time left; without a total only the amount is shown.
//
// Pure: no toolkit, no clock (the caller gives the time), no files. One
// object per run, used by one thread (the GUI thread in the launcher).
#ifndef VIRELAN_LAUNCHER_DOWNLOAD_PROGRESS_H
#define VIRELAN_LAUNCHER_DOWNLOAD_PROGRESS_H

#include <string>

// The shortest time a rate sample spans: the downloader reports every block,
// and single blocks arrive in bursts that say nothing about the speed.
constexpr long long rate_window_ms = 250;
// A new window's share of the smoothed rate: about a second and a half of
// memory at four windows a second, steady yet quick to follow a change.
constexpr double rate_weight = 0.3;
// Past this the estimate means nothing any more.
constexpr long long time_left_limit_s = 24 * 60 * 60;

class transfer_rate {
 public:
  // A figure: `received` bytes of the run at `now_ms`, during download number
  // `download`. True when a window closed and the rate moved.
  bool add(int download, long long received, long long now_ms);
  bool known() const { return known_; }
  double bytes_per_second() const { return rate_; }

 private:
  bool started_ = false;
  int download_ = 0;
  long long last_received_ = 0;
  long long window_start_ms_ = 0;
  long long window_bytes_ = 0;
  bool known_ = false;
  double rate_ = 0;
};

// "12.3 MB", "512 B": a byte count in its own unit.
std::string format_bytes(double bytes);
// "12.3 of 200.0 MB": both in the unit of the larger one.
std::string format_amount(long long received, long long total);
// "about 36 s left", "about 12 min left", "about 2 h 5 min left", "more than
// a day left".
std::string format_time_left(long long seconds);
// The whole line. `total` 0 or less: unknown. `rate_known` false: no rate yet.
std::string progress_detail(long long received, long long total, bool rate_known,
                            double bytes_per_second);

#endif  // VIRELAN_LAUNCHER_DOWNLOAD_PROGRESS_H
