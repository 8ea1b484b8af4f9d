// list_directives: what an update list says beyond its files. A directive is
// a comment line ("#" first), so a launcher that does not know it skips it
// as it skips every comment, and a list that carries directives installs the
// same builds everywhere:
//
//   #mirror https://mirror.example/game/
//
// names another source of the list's files (a folder with the same files, as
// in VIRELAN_UPDATE_URLS). A directive counts only inside a signed list: the
// signature covers it, so a server cannot add itself as a mirror, and an
// unsigned list's directives are ignored (the run says so).
//
// The list's fetch keeps the lines that look like directives
// (is_list_directive), within list_directive_limits; read_list_directives
// reads them once the signature was accepted. Plain data and pure functions:
// any thread; a value belongs to its holder.
#ifndef VIRELAN_UPDATER_LIST_DIRECTIVES_H
#define VIRELAN_UPDATER_LIST_DIRECTIVES_H

#include <cstddef>
#include <string>
#include <vector>

#include "updater/update_source.h"

namespace list_directive_limits {
// As many mirrors as the build may name; each may cost a failing run a stall.
constexpr std::size_t maximum_mirrors = update_source_limits::maximum_sources;
// Lines kept from one list: a few more than the mirrors, so that a list with
// a line too many is told as such rather than cut silently.
constexpr std::size_t maximum_lines = 2 * maximum_mirrors;
// A directive line: a URL of at most a host and a folder, and its word.
constexpr std::size_t maximum_line =
    16 + update_source_limits::maximum_host + update_source_limits::maximum_folder;
}  // namespace list_directive_limits

// True when the `length` bytes at `line` (one line of the list, without its
// line end) are a directive the list's fetch keeps: they begin with a known
// word ("#mirror") and a blank or end there.
bool is_list_directive(const char *line, std::size_t length);

struct list_directives {
  // The sources of "#mirror" lines, in the list's order, without repeats.
  std::vector<update_source> mirrors;
  // One short line per directive that was not taken, for the log.
  std::vector<std::string> refused;
};

// Reads the kept directive lines of a list whose signature was accepted.
// `overflowed`: the fetch dropped lines past maximum_lines (told once in
// `refused`). Never fails as a whole: a bad line is refused alone.
list_directives read_list_directives(const std::vector<std::string> &lines, bool overflowed);

#endif  // VIRELAN_UPDATER_LIST_DIRECTIVES_H
