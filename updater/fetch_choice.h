// Which entries of the server's list an update run fetches: a pure decision
// over plain data, with no files, clock or network. The run gathers the
// inputs (each list entry with the manifest's entry of that name and the size
// of the listed file on disk, and beta mode), asks choose_fetches() and then
// does the reporting and the downloads itself.
//
// The rule: a listed file present on disk with another size is fetched again,
// wherever it stands and whatever beta mode says. Otherwise an entry that the
// manifest does not hold with the same size and digest is fetched only when it
// is the first plain entry of the list, or (in beta mode) the first entry
// whose name contains "beta" (case-sensitive). Every named entry, fetched or
// not, uses up the "first" of its kind, so the newest build of each kind
// decides. Entries without a name, or with a name that could leave the
// executables directory, are never fetched and use up nothing.
//
// The function keeps no state and touches only its arguments: any thread may
// call it. The texts belong to the caller and are only read.
#ifndef VIRELAN_UPDATER_FETCH_CHOICE_H
#define VIRELAN_UPDATER_FETCH_CHOICE_H

#include <vector>

// disk_size when the listed path is not a regular file (missing, a directory).
constexpr long long no_backing_file = -1;

struct fetch_candidate {
  const char *name = nullptr;  // null: a list line that gave no name
  const char *hash = nullptr;
  long long size = 0;                     // as the list gives it
  long long disk_size = no_backing_file;  // the regular file's size on disk
  // The manifest's entry of the same name, when it holds one.
  bool known = false;
  const char *known_hash = nullptr;
  long long known_size = 0;
};

enum class fetch_verdict {
  no_name,      // a list line without a name: skipped
  unsafe_name,  // a name that could leave the executables directory: refused
  wrong_size,   // on disk with another size: fetched again
  up_to_date,   // the manifest holds it with this size and digest
  first_plain,  // the first plain entry, and it changed: fetched
  first_beta,   // the first beta entry, it changed, beta mode is on: fetched
  passed_over,  // changed, but not the first of its kind, or beta mode is off
};

// True for the verdicts that fetch the entry.
bool fetches(fetch_verdict verdict);

// One verdict per entry of `list`, in its order.
std::vector<fetch_verdict> choose_fetches(const std::vector<fetch_candidate> &list, bool beta_mode);

#endif  // VIRELAN_UPDATER_FETCH_CHOICE_H
