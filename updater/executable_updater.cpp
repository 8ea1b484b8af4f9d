#include "updater/executable_updater.h"

#include <sys/statvfs.h>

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
#include "updater/fetch_choice.h"
#include "updater/file_updater.h"
#include "updater/kept_list.h"
#include "updater/list_directives.h"
#include "updater/list_freshness.h"
#include "updater/minisign.h"
#include "updater/remote_manifest.h"
#include "updater/signed_list.h"
#include "updater/transfer.h"
#include "updater/update_layout.h"
#include "updater/update_source.h"
#include "updater/updater_text.h"

namespace {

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

void summary(const char *format, const char *value) {
  if (debug_level > 2) debug_log(format, value);
}

// A percentage within 0..100 whatever the figures say: a server that sends
// more than it announced must not drive the bar past its end or below it.
double clamp_percent(double percent) {
  if (!(percent >= 0)) return 0;  // NaN too
  return percent > 100 ? 100 : percent;
}

// "312.4 MB": decimal megabytes, as the splash counts.
std::string megabytes(long long bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// One run: its settings and outlets, and what its steps hand on to each other
// (updater thread).
class update_run {
 public:
  update_run(const update_run_settings &settings, const update_run_outlets &outlets);

  // The steps, in order; each reports what went wrong and gives false when
  // the run cannot go on.
  bool read_sources();
  bool read_keys();
  bool fetch_list();
  bool prepare_pass();
  bool choose_files();
  bool enough_disk_space();
  int transfer_files();

  // Nothing to fetch: says why. True when the pass has nothing to do.
  bool nothing_to_fetch() const;

 private:
  bool verbose() const { return settings_.verbose_mode != nullptr && settings_.verbose_mode() > 0; }
  void log_settings() const;
  // One attempt at the list (a fresh signature check watches every attempt:
  // its digest covers one body).
  transfer_runner::outcome fetch_list_once(const update_source &source,
                                           const vorn_transfer_deadline &deadline);
  bool list_signature_accepted(const update_source &source);
  // The list from `source` under the run's transfer policy: asked on the kept
  // copy's validators when `conditional_`; true when served (a 304 included,
  // then `list_not_modified_`).
  bool fetch_list_from(const update_source &source);
  // The list, accepted, from `source` or (after a 304) from the kept copy; a
  // copy that does not hold is dropped and the list fetched whole. An
  // accepted fetched list becomes the kept copy.
  bool list_served_by(const update_source &source);
  // After a 304 from `source`: the kept copy read and, with keys, its kept
  // signature accepted, or a newer one of the source's for the same bytes.
  bool kept_list_accepted(const update_source &source);
  // The list (and its signature) from one source.
  update_sources::outcome list_from(const update_source &source, bool other_left);
  // After the list was accepted: the mirrors its directives name join the
  // sources of its files, when its signature was checked.
  void take_mirrors();
  // After the list fetch (`fetched`: a list was accepted): records when,
  // without keys, and warns when the newest accepted list is too old.
  void check_list_age(bool fetched);
  bool newest_list_time(bool fetched, long long now, uint64_t *stamp);
  // The choice's input for one entry of the list.
  fetch_candidate candidate_of(const ketu_list_entry *entry);
  // Reports one entry's verdict; false when the run must end (no memory).
  bool take_verdict(const ketu_list_entry *entry, const fetch_candidate &candidate,
                    fetch_verdict verdict);
  void tell_fatal();
  static void on_list_progress(void *self, long long received, long long total);
  static void on_byte_progress(void *self, long long received, long long total);
  static void on_percent(void *self, double done, double total);
  static void on_message(void *self, const char *text);
  static void on_report(void *self, const char *text);
  static void on_notice(void *self, const char *text);

  const update_run_settings &settings_;
  const update_run_outlets &outlets_;
  transfer_runner transfers_;
  update_sources sources_;
  // Why the settings' sources were refused ("" when they were read).
  std::string sources_refused_;
  std::vector<minisign::public_key> keys_;
  http_fetch_remote_manifest_data list_;
  std::unique_ptr<signed_list_check> signature_;
  bounded_text list_path_;
  // The last accepted list on this computer, and what the current source is
  // asked on it.
  kept_list kept_;
  bool conditional_ = false;
  bool list_not_modified_ = false;
  int count_ = -1;
  ketu_file_updater updater_;
  // The chosen entries, as manifest entries the pass may keep (owned here),
  // and the entries refused for their names (while the list was read and
  // by the choice).
  vorn_pointer_array chosen_;
  std::vector<std::unique_ptr<ketu_file_entry>> fetched_;
  int refused_ = 0;
  bool fatal_told_ = false;
  // The current download's last figure: a smaller one, or any after the
  // last byte, starts the next download.
  long long file_received_ = -1;
  bool file_complete_ = false;
  int download_ = 0;
  // When the last "complete" line was considered.
  std::time_t progress_time_ = 0;
};

update_run::update_run(const update_run_settings &settings, const update_run_outlets &outlets)
    : settings_(settings),
      outlets_(outlets),
      transfers_(settings.deadline, settings.budget_ms, settings.sleep_ms,
                 transfer_outlets{this, on_report, on_notice}),
      kept_(settings.destination_path, report) {
  const char *urls = settings.sources;
  if (urls == nullptr || std::strspn(urls, " \t;") == std::strlen(urls)) {
    sources_.list.push_back(
        default_update_source(settings.host, settings.port, settings.root_path));
  } else if (!parse_update_sources(urls, &sources_.list, &sources_refused_)) {
    sources_.list.clear();
  }
  log_settings();
}

bool update_run::read_sources() {
  if (sources_refused_.empty()) return true;
  report(
      ("This launcher's update sources are malformed (" + sources_refused_ + "), aborting update.")
          .c_str());
  return false;
}

void update_run::log_settings() const {
  if (!verbose() || debug_level <= 2) return;
  debug_log("Filesystem updater -------\n");
  for (const update_source &source : sources_.list)
    summary("Server name:       %s\n", source.host.c_str());
  summary("Root path:         %s\n", settings_.root_path);
  summary("Remote file list:  %s\n", settings_.list_name);
  summary("Local manifest:    %s\n", settings_.manifest_path);
  summary("Destination path:  %s\n", settings_.destination_path);
  summary("Temporary file:    %s\n", settings_.temp_path);
}

void update_run::on_report(void *, const char *text) { report(text); }

void update_run::on_notice(void *self, const char *text) {
  const update_run &run = *static_cast<update_run *>(self);
  if (run.outlets_.notice != nullptr) run.outlets_.notice(run.outlets_.user, text);
}

bool update_run::read_keys() {
  const int key_count = minisign::parse_public_keys(settings_.public_keys, &keys_);
  if (key_count == 0)
    report("This launcher was built without an update key: update signatures are not checked.");
  if (key_count >= 0) return true;
  report_about("Update list '", settings_.list_name,
               "' refused: this launcher's update key is malformed.");
  report_about("Error fetching update file '", settings_.list_name,
               "' from remote server, aborting update.");
  return false;
}

void update_run::on_list_progress(void *self, long long received, long long total) {
  static_cast<update_run *>(self)->transfers_.note_progress(received);
  if (debug_level >= 1) debug_log(received != total ? "." : ".\n");
  std::fflush(nullptr);
}

transfer_runner::outcome update_run::fetch_list_once(const update_source &source,
                                                     const vorn_transfer_deadline &deadline) {
  list_.body_tap = nullptr;
  if (!keys_.empty()) {
    signature_.reset(new signed_list_check(keys_, report));
    signature_->watch(list_);
  }
  kept_.watch(list_);
  list_.if_none_match = conditional_ ? kept_.if_none_match() : nullptr;
  list_.if_modified_since = conditional_ ? kept_.if_modified_since() : nullptr;
  list_.progress_callback = [](void *self, long long received, long long total) {
    on_list_progress(self, received, total);
    return 0;
  };
  list_.progress_user = this;
  list_.deadline = deadline;
  count_ = list_.fetch(source.host.c_str(), source.port, source.tls ? 1 : 0, list_path_.c_str());
  list_not_modified_ = count_ == http_fetch_remote_manifest_data::not_modified;
  transfer_runner::outcome result;
  if (count_ == -1) {
    result.failure = list_.network_failure ? transfer_failure::network : transfer_failure::answer;
    result.retry_after_seconds = list_.retry_after_seconds;
  }
  return result;
}

bool update_run::list_signature_accepted(const update_source &source) {
  // Nothing of the list is used before its signature is checked.
  bounded_text timestamp_path;
  updater_text::file_path(timestamp_path, settings_.destination_path, list_timestamp_file);
  signature_->transfers = &transfers_;
  signature_->use_tls = source.tls ? 1 : 0;
  return signature_->accept(source.host.c_str(), source.port, list_path_.c_str(),
                            settings_.list_name, timestamp_path.c_str(), list_.head) != 0;
}

bool update_run::fetch_list_from(const update_source &source) {
  list_not_modified_ = false;
  return transfers_.perform(settings_.list_name, [&](int, const vorn_transfer_deadline &deadline) {
    return fetch_list_once(source, deadline);
  });
}

bool update_run::kept_list_accepted(const update_source &source) {
  list_.body_tap = nullptr;
  signature_.reset(keys_.empty() ? nullptr : new signed_list_check(keys_, report));
  if (signature_ != nullptr) signature_->watch(list_);
  std::string signature;
  count_ = kept_.read_into(list_, signature_ != nullptr ? &signature : nullptr);
  if (count_ < 0) return false;
  if (signature_ != nullptr) {
    bounded_text timestamp_path;
    updater_text::file_path(timestamp_path, settings_.destination_path, list_timestamp_file);
    if (!signature_->accept_signature(signature, settings_.list_name, timestamp_path.c_str(),
                                      list_.head)) {
      report_about("The kept copy of update list '", settings_.list_name,
                   "' was refused; the list is fetched whole.");
      return false;
    }
    // A list signed again keeps its bytes and its validators: the newer
    // signature comes only when asked for.
    vorn_transfer_deadline deadline = settings_.deadline;
    deadline.window_ms = attempt_window_ms(deadline.window_ms, transfers_.budget_left_ms(), true);
    signature_->use_tls = source.tls ? 1 : 0;
    if (signature_->take_newer_signature(source.host.c_str(), source.port, list_path_.c_str(),
                                         settings_.list_name, timestamp_path.c_str(), list_.head,
                                         deadline))
      kept_.replace_signature(signature_->signature());
  }
  report_about("Update list '", settings_.list_name,
               "' not modified since the last start; using the copy kept on this computer.");
  return true;
}

bool update_run::list_served_by(const update_source &source) {
  // Validators belong to the source that gave them.
  conditional_ = kept_.ask_conditionally(source.url(), !keys_.empty());
  if (!fetch_list_from(source)) return false;
  if (list_not_modified_) {
    kept_.abandon();
    if (kept_list_accepted(source)) return true;
    kept_.discard();
    list_.clear();
    conditional_ = false;
    if (!fetch_list_from(source)) return false;
  }
  // A list whose signature is refused here may be whole at the next source.
  if (signature_ != nullptr && !list_signature_accepted(source)) {
    kept_.abandon();
    return false;
  }
  kept_.keep(source.url(), list_, signature_ != nullptr ? &signature_->signature() : nullptr);
  return true;
}

update_sources::outcome update_run::list_from(const update_source &source, bool other_left) {
  transfers_.set_other_source_left(other_left);
  list_path_.clear();
  list_path_.append(source.path_of(settings_.list_name).c_str());
  const bool served = list_served_by(source);
  const bool mirrored = sources_.list.size() > 1;
  if (served) {
    if (mirrored)
      report_about("Update list '", settings_.list_name,
                   ("' came from " + source.url() + ".").c_str());
    return update_sources::outcome::served;
  }
  if (transfers_.ended()) return update_sources::outcome::stop;
  if (other_left)
    report(("Update source " + source.url() + " could not give update list '" +
            settings_.list_name + "'; asking the next one.")
               .c_str());
  return update_sources::outcome::try_next;
}

bool update_run::fetch_list() {
  const bool fetched = sources_.ask([this](const update_source &source, bool other_left) {
    return list_from(source, other_left);
  });
  transfers_.set_other_source_left(false);
  if (!fetched) {
    report_about("Error fetching update file '", settings_.list_name,
                 "' from remote server, aborting update.");
    check_list_age(false);
    return false;
  }
  check_list_age(true);
  take_mirrors();
  if (verbose()) {
    char text[1024];
    std::snprintf(text, sizeof text, "Retrieved %d records from remote server.", count_);
    report(text);
  }
  return true;
}

void update_run::take_mirrors() {
  if (list_.directive_lines.empty()) return;
  if (signature_ == nullptr) {
    report("The update list names mirrors, but it is not signed: they are not used.");
    return;
  }
  const list_directives directives =
      read_list_directives(list_.directive_lines, list_.directives_overflowed != 0);
  for (const std::string &refused : directives.refused) report(refused.c_str());
  for (const update_source &mirror : directives.mirrors) {
    bool known = false;
    for (const update_source &source : sources_.list) known |= source.url() == mirror.url();
    if (known) continue;
    sources_.list.push_back(mirror);
    report(("The signed update list adds mirror " + mirror.url() + ".").c_str());
  }
}

// When the newest accepted list was made (with keys: signed) or accepted
// (without); false when no time is known. Without keys a list accepted now is
// recorded here and is the newest.
bool update_run::newest_list_time(bool fetched, long long now, uint64_t *stamp) {
  bounded_text path;
  if (!keys_.empty()) {
    if (fetched && signature_ != nullptr) {
      *stamp = signature_->accepted_timestamp();
      return true;
    }
    updater_text::file_path(path, settings_.destination_path, list_timestamp_file);
    return load_list_timestamp(path.c_str(), stamp) == 1;
  }
  updater_text::file_path(path, settings_.destination_path, list_accepted_file);
  if (!fetched) return load_list_timestamp(path.c_str(), stamp) == 1;
  *stamp = now < 0 ? 0 : static_cast<uint64_t>(now);
  bounded_text temporary;
  updater_text::file_path(temporary, settings_.destination_path, list_accepted_temporary);
  if (!save_list_timestamp(path.c_str(), temporary.c_str(), *stamp))
    report_about("Unable to record when the update list was accepted in '", path.c_str(), "'.");
  return true;
}

void update_run::check_list_age(bool fetched) {
  const long long now = static_cast<long long>(std::time(nullptr));
  uint64_t stamp = 0;
  if (!newest_list_time(fetched, now, &stamp)) return;
  const std::optional<stale_list> stale =
      judge_list_age(list_age_seconds(now, stamp), settings_.list_max_age_days);
  if (!stale) return;
  report(stale->text.c_str());
  if (outlets_.notice != nullptr) outlets_.notice(outlets_.user, stale->text.c_str());
}

bool update_run::prepare_pass() {
  updater_.message_callback = on_message;
  updater_.byte_progress_callback = on_byte_progress;
  updater_.percent_callback = on_percent;
  updater_.verbose = verbose();
  updater_.file_delay_ms = 0;
  updater_.user_data = this;
  updater_.port = settings_.port;
  updater_.check_sha256 = signature_ != nullptr;
  updater_.transfers = &transfers_;
  if (!updater_.set_destination_path(settings_.destination_path)) {
    report_about("Unable to set download target directory, to '", settings_.destination_path,
                 "', aborting update.");
    return false;
  }
  if (!updater_.set_temp_file(settings_.temp_path)) {
    report_about("Unable to access temporary download file '", settings_.temp_path,
                 "', aborting update.");
    return false;
  }
  if (!updater_.load_manifest(settings_.manifest_path))
    report_about("Unable to load local manifest file '", settings_.manifest_path,
                 "', creating new.");
  return true;
}

fetch_candidate update_run::candidate_of(const ketu_list_entry *entry) {
  fetch_candidate candidate;
  candidate.name = entry->name();
  candidate.size = entry->size;
  // Only names that are safe are looked at on disk.
  if (!ketu_is_safe_name(entry->name())) return candidate;
  bounded_text local;
  updater_text::file_path(local, settings_.destination_path, entry->name());
  vorn_file_info info;
  if (vorn_filename_get_file_info(local.c_str(), &info) && info.is_regular_file)
    candidate.disk_size = info.size;
  if (const ketu_file_entry *known = updater_.manifest.find_entry(entry->name())) {
    candidate.known = true;
    candidate.known_hash = known->hash;
    candidate.known_size = known->size;
  }
  return candidate;
}

bool update_run::choose_files() {
  // The list keeps digests packed; only those the choice compares (entries
  // the manifest knows) are written out as text.
  std::vector<const ketu_list_entry *> entries;
  std::vector<fetch_candidate> candidates;
  std::deque<std::string> compared_digests;
  for (const ketu_list_entry *entry = list_.head; entry != nullptr; entry = entry->next) {
    candidates.push_back(candidate_of(entry));
    if (candidates.back().known) {
      compared_digests.push_back(entry->digest());
      candidates.back().hash = compared_digests.back().c_str();
    }
    entries.push_back(entry);
  }
  const bool beta_mode = settings_.beta_mode != nullptr && settings_.beta_mode();
  const std::vector<fetch_verdict> verdicts = choose_fetches(candidates, beta_mode);
  refused_ = list_.refused_names;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!take_verdict(entries[i], candidates[i], verdicts[i])) return false;
  return true;
}

bool update_run::take_verdict(const ketu_list_entry *entry, const fetch_candidate &candidate,
                              fetch_verdict verdict) {
  if (verdict == fetch_verdict::no_name) {
    report("Error in run_executable_updater(), got null filename?");
    return true;
  }
  // The list decides file names below the executables directory: a name
  // that could reach outside it is never fetched, recorded or started.
  if (verdict == fetch_verdict::unsafe_name) {
    report_about("Refusing unsafe file name '", entry->name(), "' from the update list.");
    ++refused_;
    return true;
  }
  if (verbose() && candidate.disk_size == no_backing_file) {
    bounded_text local;
    updater_text::file_path(local, settings_.destination_path, entry->name());
    report_about("No backing file for '", local.c_str(), "'.");
  }
  // The manifest's own account of a changed entry (verbose only).
  const bool changed = verdict == fetch_verdict::first_plain ||
                       verdict == fetch_verdict::first_beta ||
                       verdict == fetch_verdict::passed_over;
  if (changed && verbose()) {
    std::unique_ptr<ketu_file_entry> copy(entry->make_file_entry());
    if (copy != nullptr) updater_.compare_entry(copy.get());
  }
  if (verbose()) {
    static constexpr struct {
      fetch_verdict verdict;
      const char *before, *after;
    } lines[] = {
        {fetch_verdict::wrong_size, "File '", "' had different expected size, forcing update."},
        {fetch_verdict::up_to_date, "File '", "' up to date."},
        {fetch_verdict::first_plain, "Found first file '", "'."},
        {fetch_verdict::first_beta, "Found first beta file '", "'."},
    };
    for (const auto &line : lines)
      if (line.verdict == verdict) report_about(line.before, entry->name(), line.after);
  }
  if (!fetches(verdict)) return true;
  fetched_.emplace_back(entry->make_file_entry());
  if (fetched_.back() == nullptr) {
    report("Out of memory while choosing the files to update, aborting update.");
    return false;
  }
  chosen_.append(fetched_.back().get());
  return true;
}

bool update_run::nothing_to_fetch() const {
  if (chosen_.count > 0) return false;
  if (refused_ > 0 && refused_ == list_.refused_names + count_) {
    // Not "up to date": a list of names we cannot use is a broken publication.
    report("Every entry of the update list was refused; nothing was updated.");
  } else {
    report("Everything appears to be up to date already.");
  }
  return true;
}

bool update_run::enough_disk_space() {
  long long needed = 0;
  for (int i = 0; i < chosen_.count; ++i)
    needed += static_cast<const ketu_file_entry *>(chosen_.slots[i])->size;
  struct statvfs info;
  // A file system that cannot say goes on: the writes themselves are checked.
  if (statvfs(settings_.destination_path, &info) != 0) return true;
  const long long free_bytes =
      static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
  if (needed <= free_bytes) return true;
  const std::string text = "Not enough disk space for the update: " + megabytes(needed) +
                           " needed, " + megabytes(free_bytes) + " free";
  report(text.c_str());
  if (outlets_.notice != nullptr) outlets_.notice(outlets_.user, text.c_str());
  return false;
}

int update_run::transfer_files() {
  if (chosen_.count == 1) {
    report("One file to update.");
  } else {
    char text[1024];
    std::snprintf(text, sizeof text, "%d files to update.", chosen_.count);
    report(text);
  }
  progress_time_ = std::time(nullptr);
  updater_.update_files(sources_, chosen_);
  // The save at the end of the pass may have failed too.
  tell_fatal();
  return updater_.bailed_out ? update_run_fatal : update_run_done;
}

// Tells the caller, once, that the manifest could not be saved.
void update_run::tell_fatal() {
  if (fatal_told_ || !updater_.bailed_out) return;
  fatal_told_ = true;
  if (outlets_.fatal != nullptr) outlets_.fatal(outlets_.user);
}

void update_run::on_byte_progress(void *self, long long received, long long total) {
  update_run &run = *static_cast<update_run *>(self);
  if (run.file_complete_ || received < run.file_received_) ++run.download_;
  run.file_received_ = received;
  run.file_complete_ = received == total;
  if (!run.verbose() || debug_level < 1) return;
  if (received != total) {
    debug_log(".");
    std::fflush(nullptr);
  } else {
    debug_log(".\n");
  }
}

void update_run::on_percent(void *self, double done, double total) {
  update_run &run = *static_cast<update_run *>(self);
  // The periodic save runs right before every report: a failed one ends the run.
  run.tell_fatal();
  const double percent = clamp_percent(done * 100 / (total <= 0 ? 1 : total));
  if (run.outlets_.progress != nullptr) {
    update_progress figures;
    figures.percent = percent;
    figures.received = static_cast<long long>(done);
    figures.total = static_cast<long long>(total);
    figures.download = run.download_;
    run.outlets_.progress(run.outlets_.user, figures);
  }
  std::time_t now = std::time(nullptr);
  if (now == run.progress_time_) return;
  if (!run.verbose() && debug_level >= 1) debug_log("%5.1f%% complete.\n", percent);
  run.progress_time_ = now;
}

void update_run::on_message(void *, const char *text) {
  if (debug_level >= 1) debug_log("%s\n", text);
}

}  // namespace

int run_executable_updater(const update_run_settings &settings, const update_run_outlets &outlets) {
  update_run run(settings, outlets);
  if (!run.read_sources() || !run.read_keys() || !run.fetch_list() || !run.prepare_pass() ||
      !run.choose_files())
    return update_run_abandoned;
  // Short of disk space the run fetches nothing: the installed build starts.
  if (run.nothing_to_fetch() || !run.enough_disk_space()) return update_run_done;
  return run.transfer_files();
}
