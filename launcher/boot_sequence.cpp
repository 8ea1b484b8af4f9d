/*
 * Runs the launcher's boot from its timer. Each boot_tick advances the clock and, once the update
 * cycle holds its lock and has finished, makes a single boot pass. A pass lists the manifest's
 * images whose files exist and are reached without links, reads the name of the last image started
 * from the bootname file, and asks plan_boot for the order. It then execs each image in turn. The
 * name is written to that file before each exec, so the next plan_boot sees it as the last start.
 * When the lock is still missing after 3 seconds, or when no image is planned, the launcher window
 * is closed.
 */
#include "launcher/boot_sequence.h"

#include <fcntl.h>
#include <unistd.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <cstdio>
#include <cstring>

#include "launcher/boot_choice.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_window.h"
#include "launcher/update_cycle.h"
#include "support/bounded_text.h"
#include "support/debug_log.h"
#include "support/file_info.h"
#include "support/line_reader.h"
#include "support/process_launch.h"
#include "updater/file_manifest.h"

// Every exec goes through this pointer, which may be reassigned. When the call returns, the start
// is taken as failed and the next image is tried.
boot_exec_function boot_exec = vorn_boot_exec;

namespace {

void close_launcher(launcher_mw *window) {
  // Takes effect once the current event is handled; the toolkit then ends its
  // loop and the process exits with status 0.
  wxWindow *top = wxGetTopLevelParent(window);
  if (top != nullptr) top->Destroy();
}

void log_lines(const char *const *lines) {
  if (debug_level <= 0) return;
  for (; *lines != nullptr; ++lines) debug_log("%s", *lines);
}

}  // namespace

// Writes the name and a newline. When fdopen fails the descriptor is closed, and a failed fclose
// counts as a failed write.
void write_crash_detect_file(const char *name) {
  // Never through a link, and never into a FIFO or device put in its place.
  const int fd = vorn_open_regular_file(
      bootname_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  std::FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr && fd >= 0) ::close(fd);
  bool written = false;
  if (file != nullptr) {
    written = std::fprintf(file, "%s\n", name) > 0;
    if (std::fclose(file) != 0) written = false;
  }
  if (!written && debug_level > 0)
    debug_log("write_crash_detect_file(), unable to open file '%s' for writing.\n",
              bootname_path.c_str());
}

std::vector<std::string> load_boot_names() {
  // Every pass starts from the file alone: nothing of an earlier pass stays.
  std::vector<std::string> names;
  ketu_file_manifest manifest;
  // Zero or fewer entries, either when loading or after dropping those whose files are missing,
  // gives an empty list.
  if (manifest.load_file(manifest_path.c_str()) <= 0) return names;
  if (manifest.prune_missing(executables_dir.c_str()) <= 0) return names;
  for (const ketu_file_entry *e = manifest.head; e != nullptr; e = e->next) {
    if (e->name == nullptr) continue;
    // An image reached through a link among its directories is never started
    // (the file system decides that, so it is checked here, not in the plan).
    if (!vorn_directory_part_has_no_link(executables_dir.c_str(), e->name)) continue;
    names.push_back(e->name);
  }
  return names;
}

void boot_tick(launcher_mw *window) {
  window->elapsed_ms += launcher_mw::tick_ms;
  window->animate_windows(launcher_mw::tick_ms);
  update_cycle &cycle = launcher_update_cycle();

  if (!cycle.has_lock()) {
    // Another launcher may hold the lock. It is tried again on each tick, and the update thread
    // starts as soon as the lock is taken.
    if (cycle.take_lock()) {
      if (debug_level > 1) debug_log("OnTimer(), late start of updater thread.\n");
      cycle.start();
      return;
    }
    if (window->elapsed_ms <= 3000) return;
    static const char *const give_up[] = {
        "\n", "Sorry, it looks like there's another version of the launcher downloading\n",
        "updates right now.  Please try again when it's finished.\n", "\n", nullptr};
    log_lines(give_up);
    close_launcher(window);
    return;
  }
  // The boot waits for at least one second, for the update run to finish, and for the options view
  // to close.
  if (window->elapsed_ms <= 1000 || !cycle.finished() || window->options_view) return;
  // One pass per finished update run.
  if (!cycle.claim_boot_pass()) return;

  const std::vector<std::string> names = load_boot_names();
  bounded_text previous;
  if (std::FILE *file = vorn_fopen_regular_for_reading(bootname_path.c_str())) {
    char line[1024];
    // Only the first line is read. With no file, `previous` stays empty and matches no image.
    if (fget_line(file, line, sizeof line) > 0) previous.assign(line);
    std::fclose(file);
  }
  std::vector<const char *> candidates;
  // These pointers point into `names`, which lives longer than the plan built from them.
  for (const std::string &name : names) candidates.push_back(name.c_str());
  const std::vector<boot_attempt> plan =
      plan_boot(candidates, get_beta_test_enable() != 0, previous.c_str());

  const int count = static_cast<int>(plan.size());
  if (count == 0) {
    static const char *const none[] = {
        "\n",
        "Sorry, no executables found - cannot start game.\n",
        "This launcher will attempt to download one if you restart it.\n",
        "If this message continues to occur, please notify the game admin.\n",
        "\n",
        nullptr};
    log_lines(none);
    close_launcher(window);
  }
  if (debug_level > 2)
    debug_log("Loaded %d entries from current manifest file '%s'.\n", count, manifest_path.c_str());
  for (const boot_attempt &attempt : plan)
    if (debug_level > 1) debug_log("Got executable filename '%s'.\n", attempt.name);

  for (const boot_attempt &attempt : plan) {
    const char *name = attempt.name;
    if (attempt.step != boot_step::start) {
      if (debug_level > 0) debug_log("Previous boot of image '%s' failed.\n", name);
      if (attempt.step == boot_step::skip_failed) {
        if (debug_level > 0) debug_log("Skipping, will try older images.\n");
        continue;
      }
      if (debug_level > 0) debug_log("No other images, retrying.\n");
    }
    // The name is written before the exec, so the next boot sees it as the last image started and
    // skips it when other images are left.
    write_crash_detect_file(name);
    bounded_text path;
    path.append(executables_dir.c_str());
    path.append("/");
    path.append(name);
    if (debug_level > 2) debug_log("Trying executable '%s'.\n", path.c_str());
    // The image receives its own name, "-l" and the launcher's version text as its arguments.
    char *argv[] = {const_cast<char *>(name), const_cast<char *>("-l"),
                    const_cast<char *>(launcher_version_text), nullptr};
    boot_exec(path.c_str(), argv);
    if (debug_level > 0) {
      debug_log("Boot exec for filename '%s' failed.\n", path.c_str());
      debug_log("Trying next in line.\n");
    }
  }
  if (debug_level > 0) {
    debug_log("Sorry, no valid executables found - cannot start game.\n");
    debug_log("If this message continues to occur, please notify the game admin.\n");
  }
}
