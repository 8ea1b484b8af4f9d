// Where the updater's files are, as every program of ours names them: the
// update server's list (its root path and name, constants of the build, which
// virelan-make-list publishes and the launcher fetches), the files the
// updater keeps below the configuration directory, and the one list of the
// names the updater owns in the executables directory, which no entry of the
// server's list may take (ketu_name_refusal). Constants only: any thread.
#ifndef VIRELAN_UPDATER_UPDATE_LAYOUT_H
#define VIRELAN_UPDATER_UPDATE_LAYOUT_H

#include <cstddef>

// On the update server.
constexpr const char *update_root_path = "/downloads/torvane_v3";
constexpr const char *update_list_name = "manifest_linux32_executables.txt.gz";

// The updater's own files in the executables directory, beside the game's.
constexpr const char *lock_file_name = "lock.tmp";
constexpr const char *manifest_file_name = "update_manifest.lst";
constexpr const char *download_file_name = "download.tmp";
// The resume record of download.tmp and the temporary its atomic write goes
// through (ketu_file_updater::record_path).
constexpr const char *resume_record_name = "download.tmp.part";
constexpr const char *resume_record_temporary_name = "download.tmp.part.tmp";
// The signed list's record of the newest accepted list, and its temporary.
constexpr const char *list_timestamp_file = "list_timestamp.txt";
constexpr const char *list_timestamp_temporary = "list_timestamp.tmp";
// Without update keys, when the last list was accepted (unix seconds, one
// line): the age the freshness warning goes by (list_freshness.h), and its
// temporary.
constexpr const char *list_accepted_file = "list_accepted.txt";
constexpr const char *list_accepted_temporary = "list_accepted.tmp";
// The last accepted list kept for a conditional request (kept_list.h): its
// compressed bytes, its signature, the record of its validators and source,
// and the temporary each atomic write goes through.
constexpr const char *kept_list_file = "kept_list.gz";
constexpr const char *kept_list_temporary = "kept_list.gz.tmp";
constexpr const char *kept_signature_file = "kept_list.gz.minisig";
constexpr const char *kept_signature_temporary = "kept_list.gz.minisig.tmp";
constexpr const char *kept_record_file = "kept_list.txt";
constexpr const char *kept_record_temporary = "kept_list.txt.tmp";

// Every name above. A list entry named as one of them, or below one of them as
// a folder, is refused: it would replace the updater's file, or stand as a
// folder where the updater must write that file.
constexpr const char *updater_own_names[] = {
    lock_file_name,
    manifest_file_name,
    download_file_name,
    resume_record_name,
    resume_record_temporary_name,
    list_timestamp_file,
    list_timestamp_temporary,
    list_accepted_file,
    list_accepted_temporary,
    kept_list_file,
    kept_list_temporary,
    kept_signature_file,
    kept_signature_temporary,
    kept_record_file,
    kept_record_temporary,
};

// Below the configuration directory.
constexpr const char *executables_dir_suffix = "/executables";
constexpr const char *manifest_file_suffix = "/executables/update_manifest.lst";
constexpr const char *lock_file_suffix = "/executables/lock.tmp";
constexpr const char *download_file_suffix = "/executables/download.tmp";

namespace update_layout_detail {
constexpr bool joins(const char *whole, const char *head, const char *tail) {
  while (*head != '\0')
    if (*whole++ != *head++) return false;
  while (*tail != '\0')
    if (*whole++ != *tail++) return false;
  return *whole == '\0';
}
}  // namespace update_layout_detail

// The paths are spelled out for the launcher's fixed-size texts; they must
// stay the directory and the names above.
static_assert(update_layout_detail::joins(manifest_file_suffix, "/executables/",
                                          manifest_file_name));
static_assert(update_layout_detail::joins(lock_file_suffix, "/executables/", lock_file_name));
static_assert(update_layout_detail::joins(download_file_suffix, "/executables/",
                                          download_file_name));

#endif  // VIRELAN_UPDATER_UPDATE_LAYOUT_H
