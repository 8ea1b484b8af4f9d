// The launcher's update run, a short sequence of named steps: read the update
// keys, fetch and check the list, prepare the pass (paths, manifest), choose
// the files, check the free disk space, transfer each and record it.
//
// The choice: of the entries that differ from the manifest, only the first
// plain entry of the list and (in beta mode) the first entry whose name
// contains "beta"; any listed file present on disk with a size other than the
// listed one is fetched again wherever it stands. Names that could leave the
// executables directory are refused with a report.
//
// With update keys, a list whose signature, trusted comment, timestamp or
// digests are refused ends the run as a list that could not be fetched: one
// report of why, then the abort report, and nothing on disk changed. The
// newest accepted list's timestamp is kept in the executables directory
// (list_timestamp.txt, signed_list.h).
//
// Sources: the list (with its signature file) comes from the first source
// that serves it, each file from the source that served last, and from the
// next source when that one fails it (the network, a status, a wrong size or
// digest, a refused signature); with several sources the log says which one
// served the list and each file.
//
// The kept list (kept_list.h): an accepted list is kept in the executables
// directory with its validators and source, and the next run asks that same
// source conditionally. A 304 reads the kept copy (its SHA-256 checked, the
// same parser and limits, with keys its kept signature checked again); a copy
// that does not hold is dropped and the list fetched whole from the same
// source in the same run. Failover across sources is unchanged: another
// source is asked unconditionally.
//
// The list, its signature file and every file go through one transfer_runner
// (transfer.h): a failure through the network (refused, reset, stalled, cut,
// 502/503/504) is tried again, a failure the server states is not, and a
// failing server costs the run at most settings.budget_ms before the run
// gives up and the installed build starts.
//
// Freshness: at the end of the list fetch, when the newest accepted list is
// older than settings.list_max_age_days, the run says so in the log and on
// the notice outlet (list_freshness.h) and goes on as ever. With update keys
// the age runs from the list's signed timestamp (this run's list, or the one
// list_timestamp.txt records when no list came); without keys, from when the
// last list was accepted (list_accepted.txt, written when a list is).
//
// Disk space: when the files to fetch, at their listed sizes, need more than
// the executables directory's file system has free, the run says so in the
// log and on the notice outlet and fetches nothing (update_run_done).
//
// The choice itself is choose_fetches() (fetch_choice.h); the run gathers its
// inputs from the list, the manifest and the disk, and reports each verdict.
//
// The run knows nothing of windows: the caller hands it its settings and its
// outlets (update_run_settings, update_run_outlets), and `outlets.user` is only
// handed back to the outlets. Progress goes to outlets.progress and, as text,
// to the log. The run never ends the process: a manifest that cannot be saved
// is reported, told to outlets.fatal at once, ends the pass before anything
// more is installed and gives update_run_fatal; the caller ends the process
// (status 1).
//
// Threads: run_executable_updater runs on the caller's thread (the updater
// thread in the launcher). The outlets are called on that thread and must hand
// over to the GUI thread themselves; the settings are only read.
#ifndef VIRELAN_UPDATER_EXECUTABLE_UPDATER_H
#define VIRELAN_UPDATER_EXECUTABLE_UPDATER_H

#include "http/http_downloader.h"

// One progress report of the update pass.
struct update_progress {
  double percent = 0;      // the share of the pass done, 0..100
  long long received = 0;  // bytes done: files attempted, plus the current download's
  long long total = 0;     // the listed bytes of every file the pass fetches
  // Counts the pass's downloads: it changes when a new download begins, whose
  // first figure may include bytes already on disk (a resumed download).
  int download = 0;
};

// What one run works with; the texts belong to the caller and must outlive
// the run.
struct update_run_settings {
  // The update server, and where the list sits on it.
  const char *host = nullptr;
  int port = 80;  // 80 in a shipped launcher
  const char *root_path = nullptr;
  const char *list_name = nullptr;
  // The update sources, ";"-separated base URLs in the order they are asked
  // (update_source.h; the launcher passes its build's VIRELAN_UPDATE_URLS).
  // Null or blank: the one source of host, port and root_path over plain
  // HTTP. A malformed list ends the run before any request (reported).
  const char *sources = nullptr;
  // The local manifest, the executables directory and the temporary download.
  const char *manifest_path = nullptr;
  const char *destination_path = nullptr;
  const char *temp_path = nullptr;
  // The update keys: ";"-separated minisign public key lines (the launcher
  // passes its build's VIRELAN_UPDATE_PUBLIC_KEY). Null or blank: the list is
  // taken unsigned, as before, and the run says so in the log. With keys, the
  // list must be signed by one of them (signed_list_check) and every download
  // must match its SHA-256.
  const char *public_keys = nullptr;
  // Beta mode as it is now; read once, when the run chooses what to fetch.
  int (*beta_mode)() = nullptr;
  // The -v option.
  int (*verbose_mode)() = nullptr;
  // When a single transfer counts as stalled; tests shorten the window and
  // drive its clock (the run's budget reads the same clock).
  vorn_transfer_deadline deadline;
  // The pause before another attempt; null: vorn_sleep_ms. The updater
  // thread holds no lock in memory while it pauses, so the player's Q (which
  // ends the process from the GUI thread) is never kept waiting.
  int (*sleep_ms)(int milliseconds) = nullptr;
  // The time a failing server may cost the whole run (transfer_policy.h).
  long long budget_ms = 75000;
  // Past this many days the newest accepted list draws a warning; 0: never
  // (the launcher passes its build's VIRELAN_LIST_MAX_AGE_DAYS).
  int list_max_age_days = 0;
};

// Where the run reports; each may be null.
struct update_run_outlets {
  void *user = nullptr;
  // Every progress report of the pass.
  void (*progress)(void *user, const update_progress &report) = nullptr;
  // The manifest could not be saved: the process must end with status 1.
  // Called once, right after the report.
  void (*fatal)(void *user) = nullptr;
  // A line for the player while the run waits or declines ("Update server
  // not answering - retrying in 4 s", an old list); an empty text takes it
  // back.
  void (*notice)(void *user, const char *text) = nullptr;
};

// What run_executable_updater() gives.
constexpr int update_run_abandoned = 0;  // before the pass: list not fetched, paths unusable
constexpr int update_run_done = 1;       // the pass ran, whatever happened to single files
constexpr int update_run_fatal = 2;      // the manifest could not be saved: end the process

int run_executable_updater(const update_run_settings &settings,
                           const update_run_outlets &outlets);

#endif  // VIRELAN_UPDATER_EXECUTABLE_UPDATER_H
