#include "updater/executable_updater.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/bounded_text.h"
#include "support/debug_log.h"
#include "support/file_info.h"
#include "support/pointer_containers.h"
#include "support/threads.h"
#include "updater/fetch_choice.h"
#include "updater/file_updater.h"
#include "updater/minisign.h"
#include "updater/remote_manifest.h"
#include "updater/signed_list.h"
#include "updater/update_layout.h"
#include "updater/updater_text.h"

namespace {

// The run in progress (shim while the run is reshaped).
update_run_settings updater_hooks;
update_run_outlets run_outlets;

// When the last "complete" line was considered (updater thread only).
std::time_t update_progress_time = 0;

// What the pass's callbacks need besides the caller's pointer (updater thread).
struct pass_context {
  void *user = nullptr;
  ketu_file_updater *updater = nullptr;
  bool fatal_told = false;
  // The current download's last figure: a smaller one, or any after the
  // last byte, starts the next download.
  long long file_received = -1;
  bool file_complete = false;
  int download = 0;
};

// Tells the caller, once, that the manifest could not be saved.
void tell_fatal(pass_context &context) {
  if (context.fatal_told || context.updater == nullptr || !context.updater->bailed_out) return;
  context.fatal_told = true;
  if (run_outlets.fatal != nullptr) run_outlets.fatal(context.user);
}

int verbose() { return updater_hooks.verbose_mode != nullptr && updater_hooks.verbose_mode() > 0; }

void report(const char *text) {
  if (debug_level >= 1) {
    debug_log("%s\n", text);
    std::fflush(nullptr);
  }
}

void report_about(const char *before, const char *subject, const char *after) {
  bounded_text text;
  text.append(before);
  text.append(subject);
  text.append(after);
  report(text.c_str());
}

int list_progress(void *, long long received, long long total) {
  if (debug_level >= 1) debug_log(received != total ? "." : ".\n");
  std::fflush(nullptr);
  return 0;
}

void byte_progress(void *user, long long received, long long total) {
  auto *context = static_cast<pass_context *>(user);
  if (context->file_complete || received < context->file_received) ++context->download;
  context->file_received = received;
  context->file_complete = received == total;
  if (!verbose() || debug_level < 1) return;
  if (received != total) {
    debug_log(".");
    std::fflush(nullptr);
  } else {
    debug_log(".\n");
  }
}

// A percentage within 0..100 whatever the figures say: a server that sends
// more than it announced must not drive the bar past its end or below it.
double clamp_percent(double percent) {
  if (!(percent >= 0)) return 0;  // NaN too
  return percent > 100 ? 100 : percent;
}

void percent_progress(void *user, double done, double total) {
  auto *context = static_cast<pass_context *>(user);
  // The periodic save runs right before every report: a failed one ends the run.
  tell_fatal(*context);
  double percent = clamp_percent(done * 100 / (total <= 0 ? 1 : total));
  if (run_outlets.progress != nullptr) {
    update_progress report;
    report.percent = percent;
    report.received = static_cast<long long>(done);
    report.total = static_cast<long long>(total);
    report.download = context->download;
    run_outlets.progress(context->user, report);
  }
  std::time_t now = std::time(nullptr);
  if (now == update_progress_time) return;
  if (!verbose() && debug_level >= 1) debug_log("%5.1f%% complete.\n", percent);
  update_progress_time = now;
}

void message(void *, const char *text) {
  if (debug_level >= 1) debug_log("%s\n", text);
}

void summary(const char *format, const char *value) {
  if (debug_level > 2) debug_log(format, value);
}

}  // namespace

int run_executable_updater(const update_run_settings &settings,
                           const update_run_outlets &outlets) {
  updater_hooks = settings;
  run_outlets = outlets;
  void *user = outlets.user;
  const char *host = settings.host, *root_path = settings.root_path,
             *list_name = settings.list_name, *manifest_path = settings.manifest_path,
             *destination_path = settings.destination_path, *temp_path = settings.temp_path;
  if (verbose() && debug_level > 2) {
    debug_log("Filesystem updater -------\n");
    summary("Server name:       %s\n", host);
    summary("Root path:         %s\n", root_path);
    summary("Remote file list:  %s\n", list_name);
    summary("Local manifest:    %s\n", manifest_path);
    summary("Destination path:  %s\n", destination_path);
    summary("Temporary file:    %s\n", temp_path);
  }

  std::vector<minisign::public_key> keys;
  const int key_count = minisign::parse_public_keys(updater_hooks.public_keys, &keys);
  if (key_count == 0)
    report("This launcher was built without an update key: update signatures are not checked.");
  if (key_count < 0) {
    report_about("Update list '", list_name, "' refused: this launcher's update key is malformed.");
    report_about("Error fetching update file '", list_name,
                 "' from remote server, aborting update.");
    return update_run_abandoned;
  }

  http_fetch_remote_manifest_data list;
  list.progress_callback = list_progress;
  list.progress_user = nullptr;
  list.deadline = updater_hooks.deadline;
  bounded_text list_path;
  if (root_path != nullptr && root_path[0] != '\0') list_path.append(root_path);
  list_path.append("/");
  list_path.append(list_name);
  std::unique_ptr<signed_list_check> signature;
  int count = -1;
  int pause_ms = ketu_file_updater::first_retry_pause_ms;
  for (int attempt = 1;; ++attempt) {
    // A fresh check for every attempt: its digest covers one body.
    if (key_count > 0) {
      signature.reset(new signed_list_check(keys, report));
      signature->watch(list);
    }
    count = list.fetch(host, updater_hooks.port, 0, list_path.c_str());
    if (count != -1 || !list.network_failure || attempt >= ketu_file_updater::download_attempts)
      break;
    char text[1024];
    std::snprintf(text, sizeof text, "' in %d s (attempt %d of %d).", pause_ms / 1000, attempt + 1,
                  ketu_file_updater::download_attempts);
    report_about("Retrying download of file '", list_name, text);
    (updater_hooks.sleep_ms != nullptr ? updater_hooks.sleep_ms : vorn_sleep_ms)(pause_ms);
    pause_ms *= 2;
  }
  if (count != -1 && signature != nullptr) {
    // Nothing of the list is used before its signature is checked.
    bounded_text timestamp_path;
    updater_text::file_path(timestamp_path, destination_path, list_timestamp_file);
    if (!signature->accept(host, updater_hooks.port, list_path.c_str(), list_name,
                           timestamp_path.c_str(), list.head))
      count = -1;
  }
  if (count == -1) {
    report_about("Error fetching update file '", list_name,
                 "' from remote server, aborting update.");
    return update_run_abandoned;
  }
  if (verbose()) {
    char text[1024];
    std::snprintf(text, sizeof text, "Retrieved %d records from remote server.", count);
    report(text);
  }

  ketu_file_updater updater;
  updater.message_callback = message;
  updater.byte_progress_callback = byte_progress;
  updater.percent_callback = percent_progress;
  updater.verbose = verbose();
  updater.file_delay_ms = 0;
  pass_context context;
  context.user = user;
  context.updater = &updater;
  updater.user_data = &context;
  updater.port = updater_hooks.port;
  updater.check_sha256 = signature != nullptr;
  updater.deadline = updater_hooks.deadline;
  updater.sleep_ms = updater_hooks.sleep_ms;
  if (!updater.set_destination_path(destination_path)) {
    report_about("Unable to set download target directory, to '", destination_path,
                 "', aborting update.");
    return update_run_abandoned;
  }
  if (!updater.set_temp_file(temp_path)) {
    report_about("Unable to access temporary download file '", temp_path, "', aborting update.");
    return update_run_abandoned;
  }
  if (!updater.load_manifest(manifest_path))
    report_about("Unable to load local manifest file '", manifest_path, "', creating new.");

  // The inputs of the choice: each entry with the manifest's entry of its name
  // and the size of its file on disk (only names that are safe are looked at).
  // The list keeps digests packed; only those the choice compares (entries the
  // manifest knows) are written out as text.
  std::vector<const ketu_list_entry *> entries;
  std::vector<fetch_candidate> candidates;
  std::deque<std::string> compared_digests;
  for (const ketu_list_entry *entry = list.head; entry != nullptr; entry = entry->next) {
    fetch_candidate candidate;
    candidate.name = entry->name();
    candidate.size = entry->size;
    if (ketu_is_safe_name(entry->name())) {
      bounded_text local;
      updater_text::file_path(local, destination_path, entry->name());
      vorn_file_info info;
      if (vorn_filename_get_file_info(local.c_str(), &info) && info.is_regular_file)
        candidate.disk_size = info.size;
      if (const ketu_file_entry *known = updater.manifest.find_entry(entry->name())) {
        compared_digests.push_back(entry->digest());
        candidate.hash = compared_digests.back().c_str();
        candidate.known = true;
        candidate.known_hash = known->hash;
        candidate.known_size = known->size;
      }
    }
    entries.push_back(entry);
    candidates.push_back(candidate);
  }
  const bool beta_mode = updater_hooks.beta_mode != nullptr && updater_hooks.beta_mode();
  const std::vector<fetch_verdict> verdicts = choose_fetches(candidates, beta_mode);

  // The chosen entries, as manifest entries the pass may keep (owned here).
  vorn_pointer_array chosen;
  std::vector<std::unique_ptr<ketu_file_entry>> fetched;
  // Entries refused for their names, while the list was read and here.
  int refused = list.refused_names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ketu_list_entry *entry = entries[i];
    const fetch_verdict verdict = verdicts[i];
    if (verdict == fetch_verdict::no_name) {
      report("Error in run_executable_updater(), got null filename?");
      continue;
    }
    // The list decides file names below the executables directory: a name
    // that could reach outside it is never fetched, recorded or started.
    if (verdict == fetch_verdict::unsafe_name) {
      report_about("Refusing unsafe file name '", entry->name(), "' from the update list.");
      ++refused;
      continue;
    }
    if (verbose() && candidates[i].disk_size == no_backing_file) {
      bounded_text local;
      updater_text::file_path(local, destination_path, entry->name());
      report_about("No backing file for '", local.c_str(), "'.");
    }
    // The manifest's own account of a changed entry (verbose only).
    const bool changed = verdict == fetch_verdict::first_plain ||
                         verdict == fetch_verdict::first_beta ||
                         verdict == fetch_verdict::passed_over;
    if (changed && verbose()) {
      std::unique_ptr<ketu_file_entry> copy(entry->make_file_entry());
      if (copy != nullptr) updater.compare_entry(copy.get());
    }
    if (verbose()) {
      switch (verdict) {
        case fetch_verdict::wrong_size:
          report_about("File '", entry->name(), "' had different expected size, forcing update.");
          break;
        case fetch_verdict::up_to_date:
          report_about("File '", entry->name(), "' up to date.");
          break;
        case fetch_verdict::first_plain:
          report_about("Found first file '", entry->name(), "'.");
          break;
        case fetch_verdict::first_beta:
          report_about("Found first beta file '", entry->name(), "'.");
          break;
        default:
          break;
      }
    }
    if (fetches(verdict)) {
      fetched.emplace_back(entry->make_file_entry());
      if (fetched.back() == nullptr) {
        report("Out of memory while choosing the files to update, aborting update.");
        return update_run_abandoned;
      }
      chosen.append(fetched.back().get());
    }
  }

  if (chosen.count == 0 && refused > 0 && refused == list.refused_names + count) {
    // Not "up to date": a list of names we cannot use is a broken publication.
    report("Every entry of the update list was refused; nothing was updated.");
  } else if (chosen.count == 0) {
    report("Everything appears to be up to date already.");
  } else {
    if (chosen.count == 1) {
      report("One file to update.");
    } else {
      char text[1024];
      std::snprintf(text, sizeof text, "%d files to update.", chosen.count);
      report(text);
    }
    update_progress_time = std::time(nullptr);
    updater.update_files(host, root_path, chosen);
    // The save at the end of the pass may have failed too.
    tell_fatal(context);
    if (updater.bailed_out) return update_run_fatal;
  }
  return update_run_done;
}
