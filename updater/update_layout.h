// Where the updater's files are, as every program of ours names them: the
// update server's list (its root path and name, constants of the build, which
// virelan-make-list publishes and the launcher fetches) and the files the
// updater keeps below the configuration directory. Constants only: any thread.
#ifndef VIRELAN_UPDATER_UPDATE_LAYOUT_H
#define VIRELAN_UPDATER_UPDATE_LAYOUT_H

// On the update server.
constexpr const char *update_root_path = "/downloads/torvane_v3";
constexpr const char *update_list_name = "manifest_linux32_executables.txt.gz";

// Below the configuration directory.
constexpr const char *executables_dir_suffix = "/executables";
constexpr const char *manifest_file_suffix = "/executables/update_manifest.lst";
constexpr const char *lock_file_suffix = "/executables/lock.tmp";
constexpr const char *download_file_suffix = "/executables/download.tmp";

#endif  // VIRELAN_UPDATER_UPDATE_LAYOUT_H
