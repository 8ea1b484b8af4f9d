/*
 * Measures a list's age from its signed stamp and the clock, and turns an age beyond the build's
 * limit in days into a warning that gives the whole days.
 */
#include "updater/list_freshness.h"

long long list_age_seconds(long long now, uint64_t stamp) {
  // A clock before 1970 is behind every stamp.
  if (now < 0 || stamp > static_cast<uint64_t>(now)) return -1;
  return now - static_cast<long long>(stamp);
}

std::optional<stale_list> judge_list_age(long long age_seconds, int max_age_days) {
  if (max_age_days <= 0 || age_seconds < 0) return std::nullopt;
  const int limit = max_age_days > list_max_age_days_limit ? list_max_age_days_limit : max_age_days;
  // With a limit of 7 days, ages up to 604800 seconds pass; an age of 691200 seconds warns with
  // days 8.
  if (age_seconds <= static_cast<long long>(limit) * seconds_per_day) return std::nullopt;
  stale_list stale;
  stale.days = age_seconds / seconds_per_day;
  stale.text = "The update list is " + std::to_string(stale.days) +
               (stale.days == 1 ? " day" : " days") + " old: the update server may be out of date.";
  return stale;
}
