/*
 * Starts the worker thread that performs one executable update run and ends the launcher without
 * destructors. start_updater fills the updater's hooks (window progress, beta and verbose modes,
 * port, public keys) and clears `update_done` and `boot_pass_done` before the thread exists. The
 * thread builds its temporary download path under the config directory, runs the updater, then
 * releases the updater lock and sets `update_done`, which the boot sequence waits for.
 */
#include "launcher/updater_thread.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/boot_sequence.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_window.h"
#include "support/bounded_text.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/file_lock.h"
#include "support/threads.h"
#include "updater/executable_updater.h"
#include "virelan/build_config.h"

namespace {

void window_set_progress(void *window, const update_progress &report) {
  static_cast<launcher_mw *>(window)->set_progress(report.percent);
}
int current_beta_mode() { return get_beta_test_enable(); }
int current_verbose_mode() { return verbose_mode.load(); }

}  // namespace

int updater_thread_main(void *window) {
  bounded_text temporary;
  temporary.append(vorn_client_get_config_directory());
  temporary.append("/executables/download.tmp");
  if (run_executable_updater(window, VIRELAN_UPDATE_HOST, update_root_path, update_list_name,
                             manifest_path.c_str(), executables_dir.c_str(),
                             temporary.c_str()) == update_run_fatal)
    std::exit(1);
  // The lock first: once `update_done` is seen, the boot may exec a client
  // image, which would otherwise inherit the locked descriptor.
  vorn_unlock_file(updater_lock.load());
  update_done = 1;
  return 0;
}

void start_updater(launcher_mw *window) {
  updater_hooks.progress = window_set_progress;
  updater_hooks.beta_mode = current_beta_mode;
  updater_hooks.verbose_mode = current_verbose_mode;
  updater_hooks.port = VIRELAN_UPDATE_PORT;
  updater_hooks.public_keys = VIRELAN_UPDATE_PUBLIC_KEY;
  // Cleared before the thread is created, so the boot sequence cannot act on a value left by an
  // earlier run.
  update_done = 0;
  boot_pass_done = 0;
  if (vorn_thread_create("executable updater", updater_thread_main, window)) {
    updater_started = 1;
    window->update_display();
    return;
  }
  if (debug_level > 0) debug_log("Launcher failed to spawn download thread, aborting.\n");
  std::exit(1);
}

void quit_launcher(int status) {
  // std::_Exit runs no atexit handlers and no static destructors, and may leave stdio buffers
  // unwritten, so every output stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}
