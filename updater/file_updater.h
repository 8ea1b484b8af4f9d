// ketu_file_updater: one update run's state besides the remote list: the local
// manifest, the three paths (manifest file, temporary download file,
// destination directory), the caller's callbacks and the counters.
//
// update_files() downloads each chosen entry into the temporary file, checks
// that it is the file the list announced (its size, and with check_sha256 its
// SHA-256, hashed block by block as the download writes it, so a signed update
// costs no second pass over the file), flushes it to disk and renames it over
// the old file, then records the entry in the manifest. The rename replaces
// the old build in one step: a file is never half-written under its own name,
// and never missing while its replacement is on its way. The manifest is
// saved when a progress report finds it changed and at least 11 seconds past
// the last save, and once more at the end. A manifest that cannot be saved is
// reported, sets `bailed_out` and ends the pass before anything more is
// installed (result 6); the owner of the run ends the process, never this
// object.
//
// Each file goes through a file_transfer (file_transfer.h), which resumes
// what a network failure cut, and through the run's transfer_runner
// (transfer.h), which decides about another attempt and about giving the run
// up: `transfers` when the caller set one (the update run shares one between
// its list and its files), else one of this pass with the policy's budget.
//
// Names come from the update server. A name that could leave the destination
// directory (a ".." component, or nothing but separators) is refused with a
// report: never downloaded, written or recorded.
//
// Ownership: the updater owns its paths, manifest and exclude list. The
// entries handed to update_files() belong to the caller and must outlive the
// call. Threads: the updater thread alone; the callbacks run on it.
#ifndef VIRELAN_UPDATER_FILE_UPDATER_H
#define VIRELAN_UPDATER_FILE_UPDATER_H

#include <ctime>
#include <memory>
#include <vector>

#include "http/http_downloader.h"
#include "support/pointer_containers.h"
#include "updater/file_manifest.h"
#include "updater/remote_manifest.h"
#include "updater/transfer.h"
#include "updater/update_source.h"

class file_transfer;

class ketu_file_updater {
 public:
  using byte_progress_function = void (*)(void *user, long long received, long long total);
  using percent_function = void (*)(void *user, double done, double total);
  using message_function = void (*)(void *user, const char *text);
  using filter_function = int (*)(const char *name, const ketu_file_entry *entry);
  using clock_function = std::time_t (*)();
  using sleep_function = int (*)(int milliseconds);

  ketu_file_updater() = default;
  ~ketu_file_updater();
  ketu_file_updater(const ketu_file_updater &) = delete;
  ketu_file_updater &operator=(const ketu_file_updater &) = delete;

  // Stores the directory and proves it writeable (created if needed). 1 on success.
  int set_destination_path(const char *path);
  // Stores the path, creates its directories and proves the file can be made.
  int set_temp_file(const char *path);
  // Loads and prunes the manifest (the destination must be set first). 0 when
  // the file could not be read; the path is kept for the saves either way.
  int load_manifest(const char *path);
  // 0 when the manifest holds the entry with the same size and digest.
  int compare_entry(const ketu_file_entry *remote);
  // compare_entry(), then the filter.
  int needs_update(const ketu_file_entry *remote);
  // The pass over `entries` (ketu_file_entry pointers, in order): 0 when it
  // ran, whatever happened to single files; 1 no temporary file set, 2 no
  // destination set, 5 either fails its check, 6 the manifest could not be
  // saved (bailed_out).
  // From the one source of `host`, `port` and the folder `root`:
  int update_files(const char *host, const char *root, const vorn_pointer_array &entries);
  // From the run's sources: each file from the source the run keeps to, and
  // from the next one when that fails it (update_sources::ask).
  int update_files(update_sources &sources, const vorn_pointer_array &entries);
  // Fetches one entry into the temporary file and installs it under its
  // name; records it in the manifest. 1 when installed.
  int update_entry(transfer_runner &runner, update_sources &sources, const ketu_file_entry *entry);

  // The generic run (the launcher makes its own choice of files).
  int load_exclude_manifest(const char *path);
  int is_excluded(const ketu_file_entry *entry);
  int run(const char *host, const char *root, const char *list_name);
  // The generic run's choice: the listed entries that are neither excluded
  // nor up to date, appended to `chosen` and owned by `owned`. 0 when memory
  // ran out (reported).
  int choose_entries(const ketu_list_entry *listed, vorn_pointer_array &chosen,
                     std::vector<std::unique_ptr<ketu_file_entry>> &owned);

  ketu_file_entry *exclude_list = nullptr;
  ketu_file_manifest manifest;
  char *manifest_path = nullptr;
  char *temp_path = nullptr;
  char *destination_path = nullptr;
  int manifest_dirty = 0;
  std::time_t last_save_time = 0;
  int verbose = 0;
  int file_delay_ms = 0;
  double current_bytes = 0;
  void *user_data = nullptr;
  byte_progress_function byte_progress_callback = nullptr;
  percent_function percent_callback = nullptr;
  message_function message_callback = nullptr;
  filter_function filter_callback = nullptr;
  int entries_loaded = 0;
  int entries_kept = 0;
  int remote_entries = 0;
  int files_skipped = 0;
  int files_to_update = 0;
  int files_updated = 0;
  int download_failures = 0;
  int other_failures = 0;
  double total_bytes = 0;
  double completed_bytes = 0;
  double done_bytes = 0;
  double updated_bytes = 0;
  // The update server's port (80 in a shipped launcher) and the clock the
  // periodic save reads (tests drive it).
  int port = 80;
  clock_function clock = default_clock;
  // Set when the manifest could not be saved: the pass stops.
  int bailed_out = 0;
  // Set by a run whose list was signed: each download must also have the
  // SHA-256 its entry gives (lower-case hex) before it takes its name.
  int check_sha256 = 0;
  // The run's transfers; null: the pass makes its own from the three below.
  transfer_runner *transfers = nullptr;
  // When a download counts as stalled (tests shorten and drive it).
  vorn_transfer_deadline deadline;
  // The pause between attempts; null: vorn_sleep_ms.
  sleep_function sleep_ms = nullptr;
  long long budget_ms = transfer_policy::run_budget_ms;

  static std::time_t default_clock();

 private:
  static void on_download_progress(void *self, long long received, long long total);
  static void on_runner_report(void *self, const char *text);
  // One source's try at the entry: fetched and verified (served), failed
  // there (try_next: what it left is kept or emptied for the next source),
  // or a failure no other source mends (stop). `cut_by_network` tells
  // whether the network cut the download.
  update_sources::outcome fetch_from(transfer_runner &runner, file_transfer &transfer,
                                     const update_sources &sources, const update_source &source,
                                     bool other_left, const ketu_file_entry *entry,
                                     bool *cut_by_network);
  // The checks of update_files() before its first download; 0 when they pass.
  int check_paths();
  // Moves the verified temporary file to `target`; 1 when it took the name.
  int install(const ketu_file_entry *entry, const char *target);
  void report(const char *text);
  void report_about(const char *before, const char *subject, const char *after);
  void report_progress();
  void save_if_due();
  void save_on_completion();
  // Saves the manifest, or reports and sets bailed_out.
  void save_or_bail_out();
};

#endif  // VIRELAN_UPDATER_FILE_UPDATER_H
