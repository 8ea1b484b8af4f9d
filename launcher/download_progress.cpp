#include "launcher/download_progress.h"

#include <cmath>
#include <cstdio>

namespace {

struct unit {
  const char *name;
  double bytes;
};
constexpr unit units[] = {{"B", 1}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}};
constexpr int unit_count = sizeof units / sizeof units[0];

// The unit in which `bytes` shows below 1000 once rounded to what is printed
// (999.96 KB prints as "1.0 MB", never "1000.0 KB"); GB has no upper bound.
int unit_for(double bytes) {
  for (int i = 0; i < unit_count - 1; ++i) {
    const double shown = i == 0 ? std::round(bytes) : std::round(bytes / units[i].bytes * 10) / 10;
    if (shown < 1000) return i;
  }
  return unit_count - 1;
}

std::string number_in(double bytes, int u) {
  char text[64];
  if (u == 0)
    std::snprintf(text, sizeof text, "%.0f", bytes);
  else
    std::snprintf(text, sizeof text, "%.1f", bytes / units[u].bytes);
  return text;
}

}  // namespace

bool transfer_rate::add(int download, long long received, long long now_ms) {
  if (!started_) {
    started_ = true;
    window_start_ms_ = now_ms;
  } else if (download == download_ && received >= last_received_) {
    window_bytes_ += received - last_received_;
  }
  // Otherwise a new base: the jump to a new download's first figure (which
  // may hold bytes that were on disk already) is no speed. The window's time
  // runs on.
  download_ = download;
  last_received_ = received;
  const long long span = now_ms - window_start_ms_;
  if (span < rate_window_ms) return false;
  const double sample = static_cast<double>(window_bytes_) * 1000 / static_cast<double>(span);
  rate_ = known_ ? rate_weight * sample + (1 - rate_weight) * rate_ : sample;
  known_ = true;
  window_start_ms_ = now_ms;
  window_bytes_ = 0;
  return true;
}

std::string format_bytes(double bytes) {
  if (!(bytes > 0)) bytes = 0;
  const int u = unit_for(bytes);
  return number_in(bytes, u) + " " + units[u].name;
}

std::string format_amount(long long received, long long total) {
  const double r = received > 0 ? static_cast<double>(received) : 0;
  const double t = total > 0 ? static_cast<double>(total) : 0;
  const int u = unit_for(r > t ? r : t);
  return number_in(r, u) + " of " + number_in(t, u) + " " + units[u].name;
}

std::string format_time_left(long long seconds) {
  char text[64];
  if (seconds >= time_left_limit_s) return "more than a day left";
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "about %lld s left", seconds < 1 ? 1 : seconds);
    return text;
  }
  const long long minutes = (seconds + 30) / 60;
  if (minutes < 60) {
    std::snprintf(text, sizeof text, "about %lld min left", minutes);
  } else if (minutes % 60 == 0) {
    std::snprintf(text, sizeof text, "about %lld h left", minutes / 60);
  } else {
    std::snprintf(text, sizeof text, "about %lld h %lld min left", minutes / 60, minutes % 60);
  }
  return text;
}

std::string progress_detail(long long received, long long total, bool rate_known,
                            double bytes_per_second) {
  std::string line = total > 0 ? format_amount(received, total) : format_bytes(received);
  if (!rate_known) return line;
  line += " - " + format_bytes(bytes_per_second) + "/s";
  const long long left = total - received;
  if (total <= 0 || left <= 0 || !(bytes_per_second > 0)) return line;
  const double seconds = std::ceil(static_cast<double>(left) / bytes_per_second);
  // Beyond the limit the double may not even fit a long long.
  line += " - " + format_time_left(seconds >= static_cast<double>(time_left_limit_s)
                                       ? time_left_limit_s
                                       : static_cast<long long>(seconds));
  return line;
}
