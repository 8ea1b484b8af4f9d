// The launcher's update run: fetch the server's file list, choose what to
// fetch, and hand the choice to the update pass.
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
// A list fetch that fails through the network (refused, reset, stalled, cut)
// is tried again like a file download, from the start; a list the server or
// the signature check refuses is not.
//
// The choice itself is choose_fetches() (fetch_choice.h); the run gathers its
// inputs from the list, the manifest and the disk, and reports each verdict.
//
// The run knows nothing of windows: the launcher installs `updater_hooks`
// before it starts the updater thread, and `user` is only handed back to the
// hooks. Progress goes to hooks.progress and, as text, to the log. The run
// never ends the process: a manifest that cannot be saved is reported, told
// to hooks.fatal at once, ends the pass before anything more is installed and
// gives update_run_fatal; the caller ends the process (status 1).
//
// Threads: run_executable_updater runs on the updater thread. The hooks are
// set once before the thread starts; progress and fatal are called on that
// thread and must hand over to the GUI thread themselves.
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

struct executable_updater_hooks {
  // Every progress report of the pass, on the updater thread.
  void (*progress)(void *user, const update_progress &report) = nullptr;
  // The manifest could not be saved: the process must end with status 1.
  // Called once, on the updater thread, right after the report.
  void (*fatal)(void *user) = nullptr;
  // Beta mode as it is now; read once, when the run chooses what to fetch.
  int (*beta_mode)() = nullptr;
  // The -v option.
  int (*verbose_mode)() = nullptr;
  // The update server's port (80 in a shipped launcher).
  int port = 80;
  // The update keys: ";"-separated minisign public key lines (the launcher
  // passes its build's VIRELAN_UPDATE_PUBLIC_KEY). Null or blank: the list is
  // taken unsigned, as before, and the run says so in the log. With keys, the
  // list must be signed by one of them (signed_list_check) and every download
  // must match its SHA-256.
  const char *public_keys = nullptr;
  // When a download of the list or of a file counts as stalled; tests
  // shorten the window and drive its clock.
  vorn_transfer_deadline deadline;
  // The pause before another attempt after a network failure (list or file,
  // ketu_file_updater::download_attempts in all); null: vorn_sleep_ms. The
  // updater thread holds no lock in memory while it pauses, so the player's Q
  // (which ends the process from the GUI thread) is never kept waiting.
  int (*sleep_ms)(int milliseconds) = nullptr;
};
extern executable_updater_hooks updater_hooks;

// What run_executable_updater() gives.
constexpr int update_run_abandoned = 0;  // before the pass: list not fetched, paths unusable
constexpr int update_run_done = 1;       // the pass ran, whatever happened to single files
constexpr int update_run_fatal = 2;      // the manifest could not be saved: end the process

int run_executable_updater(void *user, const char *host, const char *root_path,
                           const char *list_name, const char *manifest_path,
                           const char *destination_path, const char *temp_path);

#endif  // VIRELAN_UPDATER_EXECUTABLE_UPDATER_H
