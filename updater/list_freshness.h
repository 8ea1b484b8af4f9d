// Whether the newest update list this installation accepted is too old to
// trust as current: a pure decision over plain figures, with no files, clock
// or network. A mirror that stopped syncing, or an attacker who replays the
// last signed list, leaves players on an old build while the run says
// "Everything appears to be up to date already."; the warning tells them.
//
// The run gathers the inputs: the list's age in seconds (now minus its signed
// timestamp with update keys, now minus the time it was accepted without) and
// the build's limit in days (VIRELAN_LIST_MAX_AGE_DAYS). It only warns: the
// run goes on as ever and the installed build still starts.
//
// The functions keep no state and touch only their arguments: any thread may
// call them.
#ifndef VIRELAN_UPDATER_LIST_FRESHNESS_H
#define VIRELAN_UPDATER_LIST_FRESHNESS_H

#include <cstdint>
#include <optional>
#include <string>

constexpr long long seconds_per_day = 86400;
// The largest limit a build may set: a century, far beyond any sensible
// publishing period, and small enough that the limit in seconds cannot
// overflow. CMakeLists.txt refuses more at configure time.
constexpr int list_max_age_days_limit = 36500;

// A list older than the limit: its whole days of age and the line for the
// log and the player.
struct stale_list {
  long long days = 0;
  std::string text;
};

// The age of a list stamped at `stamp` (unix seconds) when the clock says
// `now`; -1 when the stamp is ahead of the clock (a clock set back, or a
// stamp from a faster clock).
long long list_age_seconds(long long now, uint64_t stamp);

// Nothing when the list is within `max_age_days` (0 or less: never warn), or
// when its age is negative (the clock cannot tell how old it is); otherwise
// the warning, its age counted in whole days.
std::optional<stale_list> judge_list_age(long long age_seconds, int max_age_days);

#endif  // VIRELAN_UPDATER_LIST_FRESHNESS_H
