// The boot sequence: on the GUI thread, one step per 20 ms timer tick, it waits
// for the updater lock and the finished update run, then starts the newest
// client image that did not just fail to start, replacing the launcher's
// process.
//
// Crash detection: "bootname.txt" in the configuration directory names the
// image the launcher last tried to start. That image is skipped when another
// exists, so an image that crashed on start is passed over next time. The
// launcher never clears the file; a client that started well removes it (the
// client's side of the contract, see the README).
//
// The order and the skip are plan_boot() (boot_choice.h); this file gathers
// its inputs (the manifest, the files on disk, "bootname.txt") and does the
// logging and the execs. The run's state is the update cycle's
// (update_cycle.h): one boot pass per finished update run, so a pass that
// started nothing leaves the window open with its messages and is not
// repeated until a new run (the B key) has finished. The cycle releases the
// lock before it counts a run finished, so the client never inherits it.
//
// Threads: the GUI thread only. The exec function is replaceable so that tests
// can drive the ticks in-process without the process being replaced.
#ifndef VIRELAN_LAUNCHER_BOOT_SEQUENCE_H
#define VIRELAN_LAUNCHER_BOOT_SEQUENCE_H

#include <string>
#include <vector>

class launcher_mw;

// Replaces the process; returns only when the exec failed.
using boot_exec_function = void (*)(const char *path, char *const argv[]);
extern boot_exec_function boot_exec;

// One step of the sequence (the timer's body once the window is constructed).
void boot_tick(launcher_mw *window);
// The manifest's names whose files are in the executables directory, in the
// manifest's order.
std::vector<std::string> load_boot_names();
// Records `name` as the image about to be started.
void write_crash_detect_file(const char *name);

#endif  // VIRELAN_LAUNCHER_BOOT_SEQUENCE_H
