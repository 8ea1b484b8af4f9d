// The launcher's process-wide state: the paths every part of the launcher works
// with and the options of the command line. The update runs' own state (the
// lock, the worker, the flags) is the update cycle's alone (update_cycle.h).
//
// The four paths and `verbose_mode` are set once by start-up on the GUI thread,
// before any updater worker exists, and only read afterwards (the worker reads
// `verbose_mode`, hence the atomic).
#ifndef VIRELAN_LAUNCHER_LAUNCHER_STATE_H
#define VIRELAN_LAUNCHER_LAUNCHER_STATE_H

#include <atomic>

#include "support/bounded_text.h"
#include "updater/update_layout.h"

// Base name of the configuration directory (~/.Virelan and its fallbacks).
constexpr const char *config_directory_base_name = "Virelan";
// File names inside the configuration directory.
constexpr const char *debug_log_file_name = "/torvane_launcher_log.txt";
// A log larger than this is set aside as ".old" at start-up.
constexpr long long debug_log_rotate_bytes = 1024 * 1024;
// A temporary settings file is written and renamed within milliseconds; one
// this old belongs to a launcher that was killed in between, never to a save
// still under way in another launcher (which takes no lock to save).
constexpr long stale_settings_temporary_seconds = 60;
// The updater's own (manifest, executables, lock, download area): update_layout.h.
constexpr const char *bootname_file_suffix = "/bootname.txt";
// The launcher's version text, shown in the window and passed to the client.
constexpr const char *launcher_version_text = "1.096-gtk-rc5";

extern bounded_text manifest_path;    // <config>/executables/update_manifest.lst
extern bounded_text executables_dir;  // <config>/executables
extern bounded_text bootname_path;    // <config>/bootname.txt: the image started last
extern bounded_text lock_path;        // <config>/executables/lock.tmp

extern std::atomic<int> verbose_mode;  // -v was given

class vorn_bitmap;
// The background picture as the toolkit's bitmap; made for the status
// panel's first paint (GUI thread), never freed.
extern vorn_bitmap *background_bitmap;
// The picture as the program carries it, decoded when the program was built
// (cmake/embed_picture.py): width x height pixels, three colour bytes and,
// when it has an alpha channel (not every pixel opaque), one alpha byte each,
// rows top to bottom.
extern const int background_width;
extern const int background_height;
extern const bool background_has_alpha;
extern const unsigned char background_rgb[];
extern const unsigned char background_alpha[];

// The display's usable size, as start-up found it.
extern int display_width;
extern int display_height;

// Builds manifest_path, executables_dir and bootname_path below `config_directory`.
void build_launcher_paths(const char *config_directory);

#endif  // VIRELAN_LAUNCHER_LAUNCHER_STATE_H
