// update_cycle: the one owner of the launcher's update runs. It holds the
// updater lock, starts and joins the worker thread, keeps the run's state
// (started, running, finished, the one boot pass per finished run) and the
// progress the window shows. Nothing else writes any of it.
//
// DESIGN
//
// Threads. Every member function runs on the GUI thread. The worker (the
// "executable updater" thread) performs one update run and touches nothing of
// this object and no window: it posts update_message values to the
// application through the toolkit's thread-safe queue (wxQueueEvent), and the
// GUI thread applies them in deliver(). The window watches the cycle and is
// told after every change; it reads the state and never sees the worker. A
// window that goes away stops watching, and later messages change only the
// state here.
//
// Ordering guarantees.
// - Messages arrive in the order the worker posted them; `finished` or
//   `fatal` is the last one of a run.
// - On `finished` the GUI thread joins the worker (it has nothing left to do
//   but return), releases the updater lock, and only then counts the run as
//   finished. The boot waits for finished(), so it never execs a client that
//   would inherit the locked descriptor, and no worker is left when it does.
//   A second launcher that takes the lock finds the run's files complete.
// - On `fatal` (the manifest could not be saved; the worker has logged why)
//   the GUI thread ends the process with status 1 at once.
// - While a run goes on the process never ends through the toolkit, which
//   would destroy the application the worker posts to and run the static
//   destructors under it: Q, a close of the window from outside and OnExit
//   end it with quit_launcher(), which runs no destructors.
//
// The 20 ms boot timer and the keys stay the window's; they ask this object.
#ifndef VIRELAN_LAUNCHER_UPDATE_CYCLE_H
#define VIRELAN_LAUNCHER_UPDATE_CYCLE_H

#include <pthread.h>

#include <functional>
#include <string>

#include "launcher/download_progress.h"
#include "updater/executable_updater.h"

// What the worker tells the GUI thread; small, copied through the queue.
struct update_message {
  enum kind_t { progress, notice, finished, fatal };
  kind_t kind = progress;
  update_progress figures;  // progress: the pass's figures
  long long at_ms = 0;      // progress: when the worker saw them (steady clock)
  char text[160] = "";      // notice: the line for the player; "" takes it back
};

class update_cycle {
 public:
  update_cycle() = default;
  update_cycle(const update_cycle &) = delete;
  update_cycle &operator=(const update_cycle &) = delete;

  // Tries to take the updater lock now. True when this launcher holds it; on
  // false the caller retries later (the boot timer does).
  bool take_lock();
  // This launcher took the lock for its run: it holds it, or released it when
  // the run finished.
  bool has_lock() const { return lock_state_ != lock_state::none; }

  // Starts an update run (the lock must be held): clears finished(), starts
  // the worker and tells the watcher. A worker that cannot be started is
  // logged and ends the process with status 1.
  void start();
  bool started() const { return started_; }
  // A run was started and its `finished` message is not handled yet.
  bool running() const { return running_; }
  // The run is over and the lock released (the boot may go on).
  bool finished() const { return finished_; }
  // True once per finished run: the boot sequence makes its one pass then.
  bool claim_boot_pass();

  // What the window shows: the share of the run done (kept after the run, as
  // the bar is), and the detail line ("" unless a download is under way).
  double percent() const { return percent_; }
  const std::string &detail() const { return detail_; }
  // The run's word to the player ("Update server not answering - retrying in
  // 4 s", "Not enough disk space ..."): "" when it has none. It outranks the
  // detail line, and stays after the run until the next one starts.
  const std::string &notice() const { return notice_; }

  // One watcher (the status panel): on_change runs after every change.
  // unwatch() forgets it only when `who` is the one watching.
  void watch(const void *who, std::function<void()> on_change);
  void unwatch(const void *who);

  // Applies one message of the worker. The toolkit calls it with what the
  // worker posted; tests may call it to play a worker's part.
  void deliver(const update_message &message);

  // Ends the process with quit_launcher(0) when a run goes on; returns
  // otherwise (a close from outside, OnExit).
  void quit_if_running();

  // Tests: back to the state before start-up. No run may be going on.
  void reset();

 private:
  enum class lock_state { none, held, released };

  // Routes the queued messages to deliver(); once, on the GUI thread.
  void bind_queue();
  void notify();
  void release_lock();
  void join_worker();

  lock_state lock_state_ = lock_state::none;
  int lock_ = -1;  // the held lock file's descriptor
  pthread_t worker_{};
  bool worker_alive_ = false;  // started and not joined
  bool started_ = false;
  bool running_ = false;
  bool finished_ = false;
  bool boot_pass_claimed_ = false;
  bool queue_bound_ = false;
  double percent_ = 0;
  std::string detail_;
  std::string notice_;
  transfer_rate rate_;
  const void *watcher_ = nullptr;
  std::function<void()> on_change_;
};

// The launcher's one update cycle.
update_cycle &launcher_update_cycle();

// Any thread: queues `message` for launcher_update_cycle().deliver() on the
// GUI thread. The worker's only way out; the application must outlive it.
void post_update_message(const update_message &message);

// Ends the launcher now with `status`, on the GUI thread, whether or not an
// update run is going on, and writes nothing: standard output is flushed and
// the process ends without running static destructors, which would otherwise
// tear down the log and the paths the worker is still using. A run cut short
// this way is like a killed one: its download sits in the temporary file, and
// the manifest and the installed images are as the last save left them.
[[noreturn]] void quit_launcher(int status);

#endif  // VIRELAN_LAUNCHER_UPDATE_CYCLE_H
