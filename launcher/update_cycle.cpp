/*
 * Runs the executable updater on a worker thread and carries its reports back to the GUI thread as
 * queued events. The worker fills update_run_settings from the build configuration and start-up's
 * paths, and each outlet posts an update_message. On the GUI thread, deliver() turns these
 * messages into the cycle's state and calls the single watcher. A run goes take_lock(), then
 * start(), then progress and notice messages, then one finished or fatal message; on finished the
 * worker is joined and the lock released, and on fatal the process ends.
 */
#include "launcher/update_cycle.h"

#include <wx/app.h>
#include <wx/event.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "support/bounded_text.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/file_lock.h"
#include "updater/update_layout.h"
#include "virelan/build_config.h"

namespace {

// Event type whose payload is an update_message; bind_queue() binds it once on the application.
wxDEFINE_EVENT(update_message_event, wxThreadEvent);

// --- The worker's side: it reaches the GUI thread only through
// post_update_message(). ---

long long steady_ms() {
  // A steady clock keeps the rate's time stamps free of wall-clock jumps.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void post_progress(void *, const update_progress &figures) {
  update_message message;
  message.kind = update_message::progress;
  message.figures = figures;
  // Stamped on the worker, when the figures are made, so time spent in the queue does not skew the
  // rate.
  message.at_ms = steady_ms();
  post_update_message(message);
}

void post_notice(void *, const char *text) {
  update_message message;
  message.kind = update_message::notice;
  // snprintf cuts a long notice to the buffer's size and always terminates it.
  std::snprintf(message.text, sizeof message.text, "%s", text);
  post_update_message(message);
}

void post_fatal(void *) {
  update_message message;
  message.kind = update_message::fatal;
  post_update_message(message);
}

// Passed as functions, so the run reads the values current when it calls them rather than copies
// taken at start.
int current_beta_mode() { return get_beta_test_enable(); }
int current_verbose_mode() { return verbose_mode.load(); }

// The worker's body: one run, then its last message. It reads the paths that
// start-up built before any worker existed, and nothing else of the launcher.
void *worker_main(void *) {
  bounded_text temporary;
  temporary.append(vorn_client_get_config_directory());
  temporary.append(download_file_suffix);
  update_run_settings settings;
  settings.host = VIRELAN_UPDATE_HOST;
  settings.port = VIRELAN_UPDATE_PORT;
  settings.root_path = update_root_path;
  settings.list_name = update_list_name;
  settings.sources = VIRELAN_UPDATE_URLS;
  settings.manifest_path = manifest_path.c_str();
  settings.destination_path = executables_dir.c_str();
  settings.temp_path = temporary.c_str();
  settings.public_keys = VIRELAN_UPDATE_PUBLIC_KEY;
  settings.list_max_age_days = VIRELAN_LIST_MAX_AGE_DAYS;
  settings.beta_mode = current_beta_mode;
  settings.verbose_mode = current_verbose_mode;
  update_run_outlets outlets;
  outlets.progress = post_progress;
  outlets.fatal = post_fatal;
  outlets.notice = post_notice;
  const int result = run_executable_updater(settings, outlets);
  update_message last;
  // Any result other than update_run_fatal counts as a finished run.
  last.kind = result == update_run_fatal ? update_message::fatal : update_message::finished;
  post_update_message(last);
  return nullptr;
}

}  // namespace

// --- The GUI thread's side. ---

bool update_cycle::take_lock() {
  // Calling it while the lock is held is harmless. After a failed attempt the state is none, so a
  // later call tries again.
  if (lock_state_ == lock_state::held) return true;
  lock_ = vorn_lock_file(lock_path.c_str());
  lock_state_ = lock_ >= 0 ? lock_state::held : lock_state::none;
  return lock_ >= 0;
}

// Resets the per-run state and starts the worker. If no thread can be created, the process exits
// with status 1.
void update_cycle::start() {
  bind_queue();
  join_worker();  // a finished run's worker was joined already; this is cheap
  finished_ = false;
  boot_pass_claimed_ = false;
  rate_ = transfer_rate();
  detail_.clear();
  notice_.clear();
  if (pthread_create(&worker_, nullptr, worker_main, nullptr) == 0) {
    worker_alive_ = true;
    started_ = true;
    running_ = true;
    notify();
    return;
  }
  if (debug_level > 0) debug_log("Launcher failed to spawn download thread, aborting.\n");
  std::exit(1);
}

// Gives true once per finished run. start() clears the claim, so a run started again after a beta
// toggle gets its own pass.
bool update_cycle::claim_boot_pass() {
  if (!finished_ || boot_pass_claimed_) return false;
  boot_pass_claimed_ = true;
  return true;
}

void update_cycle::bind_queue() {
  if (queue_bound_) return;
  // The lambda keeps `this`, which stays valid because the cycle is never destroyed.
  wxTheApp->Bind(update_message_event,
                 [this](wxThreadEvent &event) { deliver(event.GetPayload<update_message>()); });
  queue_bound_ = true;
}

// Only one watcher is kept; a second call replaces the first.
void update_cycle::watch(const void *who, std::function<void()> on_change) {
  bind_queue();
  watcher_ = who;
  on_change_ = std::move(on_change);
}

void update_cycle::unwatch(const void *who) {
  // A stale watcher leaving does not drop a newer one.
  if (watcher_ != who) return;
  watcher_ = nullptr;
  on_change_ = nullptr;
}

void update_cycle::deliver(const update_message &message) {
  switch (message.kind) {
    case update_message::progress: {
      percent_ = message.figures.percent;
      const bool moved =
          rate_.add(message.figures.download, message.figures.received, message.at_ms);
      // The amount shows at once; after that the line changes when the rate
      // does, a few times a second.
      if (moved || detail_.empty())
        detail_ = progress_detail(message.figures.received, message.figures.total, rate_.known(),
                                  rate_.bytes_per_second());
      break;
    }
    case update_message::notice:
      notice_ = message.text;
      break;
    case update_message::finished:
      // The worker posts this as its last act before returning, so the join waits at most for that
      // return.
      join_worker();
      release_lock();
      running_ = false;
      finished_ = true;
      detail_.clear();
      break;
    case update_message::fatal:
      // The worker has logged why; nothing of this process may go on.
      quit_launcher(1);
  }
  notify();
}

void update_cycle::quit_if_running() {
  if (running_) quit_launcher(0);
}

// Unlike release_lock(), this puts the lock state back to none and clears started_, as if no run
// had happened.
void update_cycle::reset() {
  join_worker();
  if (lock_state_ == lock_state::held) vorn_unlock_file(lock_);
  lock_state_ = lock_state::none;
  lock_ = -1;
  started_ = running_ = finished_ = boot_pass_claimed_ = false;
  percent_ = 0;
  detail_.clear();
  notice_.clear();
  rate_ = transfer_rate();
}

void update_cycle::notify() {
  if (on_change_) on_change_();
}

void update_cycle::release_lock() {
  if (lock_state_ != lock_state::held) return;
  vorn_unlock_file(lock_);
  // Marks the lock released rather than none; take_lock() locks again in either case.
  lock_state_ = lock_state::released;
}

void update_cycle::join_worker() {
  if (!worker_alive_) return;
  pthread_join(worker_, nullptr);
  worker_alive_ = false;
}

update_cycle &launcher_update_cycle() {
  // Never destroyed: it must outlive every static destructor that could run
  // while a message is still queued.
  static update_cycle *cycle = new update_cycle;
  return *cycle;
}

// Called on the worker thread. The event carries its own copy of the message, and wxQueueEvent
// takes ownership of the event.
void post_update_message(const update_message &message) {
  auto *event = new wxThreadEvent(update_message_event);
  event->SetPayload(message);
  wxQueueEvent(wxTheApp, event);
}

void quit_launcher(int status) {
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors, so buffered C output is flushed first.
  std::_Exit(status);
}
