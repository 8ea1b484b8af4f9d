/*
 * Brings the local files up to date from a remote list. It fetches the list, keeps the entries
 * whose size or SHA-256 differ from the local manifest and that are neither excluded nor refused
 * by the filter, then downloads each through one file_transfer per entry, trying the update
 * sources in turn. Each download is verified, renamed into the destination and merged into the
 * manifest. The manifest is saved at most every ten seconds while it has changes, and again at the
 * end. A failed save sets bailed_out, which stops all further installs. The paths are set through
 * the setters before run() or update_files(), and both of those check them first.
 */
#include "updater/file_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http/http_downloader.h"
#include "support/bounded_text.h"
#include "support/directories.h"
#include "support/file_info.h"
#include "support/text_utilities.h"
#include "support/threads.h"
#include "updater/file_transfer.h"
#include "updater/remote_manifest.h"
#include "updater/update_layout.h"
#include "updater/updater_text.h"

namespace {

// Frees the old text before storing the new copy; callers treat a null result as failure.
void replace(char **field, const char *text) {
  std::free(*field);
  *field = copy_text(text);
}

// Creates the temporary file's directories and proves the file usable, without
// emptying it (it may hold an interrupted download). Something else under its
// name (a link, a FIFO) is removed, never followed, and a new file made.
int temp_file_usable(const char *path) {
  if (!vorn_recursive_mkdir(path, 0700, nullptr)) return 0;
  // Opened without O_TRUNC, so an interrupted download kept under this name survives for
  // prepare_resume.
  int fd = open_own_file(path, O_WRONLY | O_CREAT);
  if (fd < 0) {
    // Anything open_own_file refuses (a link, FIFO, hard link, or another user's file) is
    // unlinked. O_EXCL then makes the new file ours, or fails if something took the name in
    // between.
    if (::unlink(path) != 0 && errno != ENOENT) return 0;
    fd = open_own_file(path, O_WRONLY | O_CREAT | O_EXCL);
  }
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

}  // namespace

std::time_t ketu_file_updater::default_clock() { return std::time(nullptr); }

// Frees what replace() and load_exclude_manifest allocated.
ketu_file_updater::~ketu_file_updater() {
  std::free(manifest_path);
  std::free(temp_path);
  std::free(destination_path);
  ketu_free_entry_list(exclude_list);
}

void ketu_file_updater::report(const char *text) {
  if (message_callback != nullptr) message_callback(user_data, text);
}

void ketu_file_updater::report_about(const char *before, const char *subject, const char *after) {
  bounded_text text;
  text.append(before);
  text.append(subject);
  text.append(after);
  report(text.c_str());
}

// 0 when the copy could not be made, else the directory check's answer.
int ketu_file_updater::set_destination_path(const char *path) {
  replace(&destination_path, path);
  if (destination_path == nullptr) return 0;
  return vorn_create_and_check_writeable_directory(destination_path, 0700, nullptr);
}

int ketu_file_updater::set_temp_file(const char *path) {
  replace(&temp_path, path);
  if (temp_path == nullptr) return 0;
  return temp_file_usable(temp_path);
}

int ketu_file_updater::load_manifest(const char *path) {
  replace(&manifest_path, path);
  // manifest_path is kept even when loading fails; a negative count is the failure.
  int count = manifest.load_file(path);
  if (count < 0) return 0;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Loaded %d entries from current manifest file '", count);
    report_about(text, path, "'.");
  }
  entries_loaded = count;
  // prune_missing runs against destination_path, so set_destination_path must come first. A kept
  // count below the loaded count is reported in verbose mode.
  int kept = manifest.prune_missing(destination_path);
  if (kept != count && verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.", kept);
    report(text);
  }
  entries_kept = kept;
  return 1;
}

// 0 only when a local entry exists with the same size and both hashes are present and equal. With
// sizes 1000 and 1000 but a null local hash, the result is 1, so the file is fetched again.
int ketu_file_updater::compare_entry(const ketu_file_entry *remote) {
  const ketu_file_entry *local = manifest.find_entry(remote->name);
  if (local != nullptr) {
    if (local->size == remote->size && local->hash != nullptr && remote->hash != nullptr &&
        std::strcmp(local->hash, remote->hash) == 0)
      return 0;
    if (verbose) {
      char text[1024];
      std::snprintf(text, sizeof text, "Expected %8d, ", static_cast<int>(remote->size));
      report_about(text, remote->hash, "");
      std::snprintf(text, sizeof text, "Previous %8d, ", static_cast<int>(local->size));
      bounded_text line;
      line.append(text);
      line.append(local->hash);
      line.append(" - file '");
      line.append(remote->name);
      line.append("'");
      report(line.c_str());
    }
    return 1;
  }
  if (verbose) report_about("File '", remote->name, "' missing, should update.");
  return 1;
}

// The filter sees only entries that already differ, and its answer decides.
int ketu_file_updater::needs_update(const ketu_file_entry *remote) {
  if (compare_entry(remote) == 0) return 0;
  if (filter_callback != nullptr) return filter_callback(remote->name, remote);
  return 1;
}

// Codes: 1 no temporary file, 2 no destination, 5 either one unwriteable.
int ketu_file_updater::check_paths() {
  if (temp_path == nullptr) {
    report("No temporary download filename set.");
    return 1;
  }
  if (!temp_file_usable(temp_path)) {
    report("Temporary file unwriteable.");
    return 5;
  }
  if (destination_path == nullptr) {
    report("No destination path set to store downloaded files.");
    return 2;
  }
  if (!vorn_create_and_check_writeable_directory(destination_path, 0700, nullptr)) {
    report("Download base path appears to be unwriteable.");
    return 5;
  }
  return 0;
}

void ketu_file_updater::on_runner_report(void *self, const char *text) {
  static_cast<ketu_file_updater *>(self)->report(text);
}

int ketu_file_updater::update_files(const char *host, const char *root,
                                    const vorn_pointer_array &entries) {
  update_sources sources;
  sources.list.push_back(default_update_source(host, port, root));
  return update_files(sources, entries);
}

// total_bytes is added to rather than reset, so progress runs across repeated calls. An external
// runner (transfers) replaces the local one, letting its deadline and budget span those calls.
int ketu_file_updater::update_files(update_sources &sources, const vorn_pointer_array &entries) {
  if (const int refused = check_paths()) return refused;
  for (int i = 0; i < entries.count; ++i)
    total_bytes += static_cast<const ketu_file_entry *>(entries.slots[i])->size;
  files_to_update = entries.count;
  manifest_dirty = 0;
  last_save_time = clock();
  transfer_outlets outlets;
  outlets.user = this;
  outlets.report = on_runner_report;
  transfer_runner own(deadline, budget_ms, sleep_ms, outlets);
  transfer_runner &runner = transfers != nullptr ? *transfers : own;
  // The delay follows every entry, the last one included. The loop ends early when the manifest
  // could not be saved or the runner has ended.
  for (int i = 0; i < entries.count && !bailed_out && !runner.ended(); ++i) {
    update_entry(runner, sources, static_cast<const ketu_file_entry *>(entries.slots[i]));
    if (file_delay_ms > 0) vorn_sleep_ms(file_delay_ms);
  }
  save_on_completion();
  // Download and install failures still return 0; they are counted in download_failures and
  // other_failures.
  return bailed_out ? 6 : 0;
}

int ketu_file_updater::update_entry(transfer_runner &runner, update_sources &sources,
                                    const ketu_file_entry *entry) {
  if (!ketu_is_safe_name(entry->name)) {
    report_about("Unable to update file '", entry->name, "' - unsafe file name.");
    ++other_failures;
    return 0;
  }
  bounded_text target;
  updater_text::file_path(target, destination_path, entry->name);
  if (verbose) report_about("Updating file '", entry->name, "'.");
  // A link among the name's directories would take the file, and the boot
  // after it, outside the destination; the directories are created only
  // where nothing stands yet.
  if (!vorn_directory_part_has_no_link(destination_path, entry->name)) {
    report_about("Unable to update file '", entry->name, "' - a directory of its name is a link.");
    ++other_failures;
    return 0;
  }
  if (!vorn_recursive_mkdir(target.c_str(), 0700, nullptr)) {
    report_about("Unable to update file '", entry->name, "' - cannot create directory.");
    ++other_failures;
    return 0;
  }
  // One transfer for all sources of this entry, so its resume offset and validator carry from one
  // source to the next.
  file_transfer transfer(temp_path, *entry, check_sha256 != 0);
  transfer.message = message_callback;
  transfer.message_user = user_data;
  transfer.progress = on_download_progress;
  transfer.progress_user = this;
  transfer.verbose = verbose != 0;
  bool cut_by_network = false;
  // ask() calls fetch_from per source until one serves the file or says stop. cut_by_network
  // describes only the last source tried.
  bool downloaded = sources.ask([&](const update_source &source, bool other_left) {
    return fetch_from(runner, transfer, sources, source, other_left, entry, &cut_by_network);
  });
  runner.set_other_source_left(false);
  // Counted even when the entry failed, so done_bytes still reaches total_bytes at the end.
  completed_bytes += entry->size;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", completed_bytes,
                  total_bytes);
    report(text);
  }
  // A manifest that could not be saved during the download: nothing more
  // is installed that it could not record.
  if (bailed_out) return 0;
  if (!downloaded) {
    report_about("Unable to update file '", entry->name, "' - download failed.");
    ++download_failures;
    // The failure of the last source is handled here; fetch_from only handles the earlier ones.
    transfer.keep_or_discard(cut_by_network);
    return 0;
  }
  if (!install(entry, target.c_str())) return 0;
  // The file now holds the bytes, so the resume record goes. The manifest change is saved by a
  // later save_if_due or save_on_completion.
  transfer.installed();
  manifest.merge_entry(entry);
  ++files_updated;
  manifest_dirty = 1;
  updated_bytes += entry->size;
  report_progress();
  return 1;
}

update_sources::outcome ketu_file_updater::fetch_from(transfer_runner &runner,
                                                      file_transfer &transfer,
                                                      const update_sources &sources,
                                                      const update_source &source, bool other_left,
                                                      const ketu_file_entry *entry,
                                                      bool *cut_by_network) {
  // When fetch() returns false, cut_by_network is set from last_failure(). A whole answer that
  // verify() then refuses leaves it false, so its bytes are discarded.
  runner.set_other_source_left(other_left);
  const std::string request = source.path_of(entry->name);
  bool fetched = transfer.fetch(runner, source, request.c_str());
  *cut_by_network = !fetched && is_network_failure(runner.last_failure());
  if (fetched && !transfer.verify()) fetched = false;
  const bool mirrored = sources.list.size() > 1;
  if (fetched) {
    if (mirrored)
      report((std::string("File '") + entry->name + "' came from " + source.url() + ".").c_str());
    return update_sources::outcome::served;
  }
  // The cases that stop the search: a local failure, a bail-out, or an ended runner, none of which
  // is given to another source.
  if (bailed_out || runner.ended() || runner.last_failure() == transfer_failure::local)
    return update_sources::outcome::stop;
  if (other_left) {
    report((std::string("Update source ") + source.url() + " could not give file '" +
            entry->name + "'; asking the next one.")
               .c_str());
    // Bytes cut by the network stay for the next source, which resumes them only when its
    // validator matches (If-Range).
    transfer.keep_or_discard(*cut_by_network);
  }
  return update_sources::outcome::try_next;
}

int ketu_file_updater::install(const ketu_file_entry *entry, const char *target) {
  // A regular file is replaced by the rename itself, in one step, so the old
  // build stays in place until the new one is; anything else in the way (a
  // link, a directory) is removed first.
  if (!vorn_is_regular_file(target) && ::unlink(target) != 0 && errno != ENOENT) {
    report_about("Unable to update file '", entry->name, "' - cannot remove old version.");
    ++other_failures;
    return 0;
  }
  // Checked again just before the rename, because the directories may have changed while the
  // download ran.
  if (!vorn_directory_part_has_no_link(destination_path, entry->name) ||
      std::rename(temp_path, target) != 0) {
    report_about("Unable to update file '", entry->name, "' - cannot write new version.");
    ++other_failures;
    return 0;
  }
  return 1;
}

// received equal to total ends the body. current_bytes goes back to 0 because update_entry then
// adds the entry's whole size to completed_bytes.
void ketu_file_updater::on_download_progress(void *self, long long received, long long total) {
  auto *u = static_cast<ketu_file_updater *>(self);
  if (u->byte_progress_callback != nullptr)
    u->byte_progress_callback(u->user_data, received, total);
  if (received != total) {
    u->current_bytes = received;
    u->report_progress();
  } else {
    u->current_bytes = 0;
  }
}

void ketu_file_updater::report_progress() {
  save_if_due();
  // With 3000 bytes of finished files and 500 of the current one, done_bytes is 3500.
  done_bytes = completed_bytes + current_bytes;
  if (percent_callback != nullptr) percent_callback(user_data, done_bytes, total_bytes);
}

void ketu_file_updater::save_or_bail_out() {
  if (!manifest.save_file(manifest_path)) {
    report("Error - unable to save manifest file.  Bailing out.");
    bailed_out = 1;
    return;
  }
  manifest_dirty = 0;
}

// The clock is read before the bail-out check. While the manifest is unsaved, a save happens only
// when more than ten seconds have passed: with the last save at 100, a call at 110 waits and a
// call at 111 saves. Each call made while nothing is unsaved moves last_save_time forward.
void ketu_file_updater::save_if_due() {
  std::time_t now = clock();
  if (bailed_out) return;
  if (manifest_dirty) {
    if (last_save_time + 10 >= now) return;
    if (verbose) report("Saving file manifest.");
    save_or_bail_out();
  }
  last_save_time = now;
}

// The final save. A failure here still sets bailed_out, which update_files turns into 6.
void ketu_file_updater::save_on_completion() {
  if (!manifest_dirty || bailed_out) return;
  if (verbose) report("Saving file manifest due to completion.");
  save_or_bail_out();
  last_save_time = clock();
}

int ketu_file_updater::load_exclude_manifest(const char *path) {
  int count = ketu_load_name_list(path, &exclude_list);
  if (count < 0) return 0;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Loaded %d entries from current exclude manifest file '",
                  count);
    report_about(text, path, "'.");
  }
  return 1;
}

// Linear scan by exact name; an entry without a name is never excluded.
int ketu_file_updater::is_excluded(const ketu_file_entry *entry) {
  for (const ketu_file_entry *e = exclude_list; e != nullptr; e = e->next)
    if (entry->name != nullptr && std::strcmp(e->name, entry->name) == 0) return 1;
  return 0;
}

namespace {
// Passes the list's byte progress to the same callback the file downloads use.
int forward_list_progress(void *user, long long received, long long total) {
  auto *u = static_cast<ketu_file_updater *>(user);
  if (u->byte_progress_callback != nullptr)
    u->byte_progress_callback(u->user_data, received, total);
  return 0;
}
}  // namespace

// owned keeps each chosen entry alive while chosen holds its raw pointer. Skipped or up-to-date
// entries are freed at the end of their iteration. Returns 0 only when an entry cannot be made.
int ketu_file_updater::choose_entries(const ketu_list_entry *listed, vorn_pointer_array &chosen,
                                      std::vector<std::unique_ptr<ketu_file_entry>> &owned) {
  for (; listed != nullptr; listed = listed->next) {
    std::unique_ptr<ketu_file_entry> e(listed->make_file_entry());
    if (e == nullptr) {
      report("Out of memory while choosing the files to update, aborting update.");
      return 0;
    }
    if (is_excluded(e.get())) {
      report_about("Skipping file '", e->name, "'.");
      ++files_skipped;
    } else if (needs_update(e.get())) {
      chosen.append(e.get());
      owned.push_back(std::move(e));
    }
  }
  return 1;
}

// Codes 3, 1 and 2 are returned before any network use. An empty choice returns 0 without
// check_paths.
int ketu_file_updater::run(const char *host, const char *root, const char *list_name) {
  if (manifest_path == nullptr) {
    report("No manifest filename set.");
    return 3;
  }
  if (temp_path == nullptr) {
    report("No temporary download filename set.");
    return 1;
  }
  if (destination_path == nullptr) {
    report("No destination path set to store downloaded files.");
    return 2;
  }
  http_fetch_remote_manifest_data list;
  list.progress_callback = forward_list_progress;
  list.progress_user = this;
  list.deadline = deadline;
  bounded_text list_path;
  updater_text::server_path(list_path, root, list_name);
  const int count = list.fetch(host, port, 0, list_path.c_str());
  if (count < 0) {
    report_about("Error fetching update file '", list_name,
                 "' from remote server, aborting update.");
    return 4;
  }
  remote_entries = count;
  if (verbose) {
    char text[1024];
    std::snprintf(text, sizeof text, "Retrieved %d records from remote server.", count);
    report(text);
  }
  // The chosen entries, as manifest entries the pass may keep (owned here).
  vorn_pointer_array chosen;
  // Must outlive the update_files call below, because chosen points into it.
  std::vector<std::unique_ptr<ketu_file_entry>> fetched;
  if (!choose_entries(list.head, chosen, fetched)) return 4;
  files_to_update = chosen.count;
  if (chosen.count == 0) {
    if (verbose) report("Everything appears to be up to date already.");
    return 0;
  }
  if (chosen.count == 1) {
    report("One file to update.");
  } else {
    char text[1024];
    std::snprintf(text, sizeof text, "%d files to update.", chosen.count);
    report(text);
  }
  // The list's host and root become the only update source.
  return update_files(host, root, chosen);
}
