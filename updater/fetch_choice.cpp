/*
 * Turns each list entry, with its manifest and disk facts, into one verdict in a single pass over
 * the list; two flags remember whether a plain or a beta entry has been seen yet, and fetches()
 * tells which verdicts lead to a download.
 */
#include "updater/fetch_choice.h"

#include <cstring>

#include "updater/file_manifest.h"

bool fetches(fetch_verdict verdict) {
  return verdict == fetch_verdict::wrong_size || verdict == fetch_verdict::first_plain ||
         verdict == fetch_verdict::first_beta;
}

std::vector<fetch_verdict> choose_fetches(const std::vector<fetch_candidate> &list,
                                          bool beta_mode) {
  std::vector<fetch_verdict> verdicts;
  verdicts.reserve(list.size());
  bool first_plain = true;
  bool first_beta = true;
  for (const fetch_candidate &entry : list) {
    // Nameless and refused entries leave the loop before the flags change, so they use up neither
    // kind's "first".
    if (entry.name == nullptr) {
      verdicts.push_back(fetch_verdict::no_name);
      continue;
    }
    if (!ketu_is_safe_name(entry.name)) {
      verdicts.push_back(fetch_verdict::unsafe_name);
      continue;
    }
    // The match is case-sensitive: "Beta.bin" counts as plain.
    const bool beta = std::strstr(entry.name, "beta") != nullptr;
    fetch_verdict verdict;
    // The size on disk is checked before the manifest, so a file whose size disagrees is fetched
    // even when the manifest calls it current, and whatever beta mode says.
    if (entry.disk_size != no_backing_file && entry.disk_size != entry.size) {
      verdict = fetch_verdict::wrong_size;
    } else {
      // A missing digest on either side counts as changed.
      const bool same = entry.known && entry.known_size == entry.size &&
                        entry.known_hash != nullptr && entry.hash != nullptr &&
                        std::strcmp(entry.known_hash, entry.hash) == 0;
      // Example: plain entries a (up to date) then b (changed) give up_to_date and passed_over,
      // since a already used up the plain "first".
      if (same)
        verdict = fetch_verdict::up_to_date;
      else if (!beta && first_plain)
        verdict = fetch_verdict::first_plain;
      else if (beta && first_beta && beta_mode)
        verdict = fetch_verdict::first_beta;
      else
        verdict = fetch_verdict::passed_over;
    }
    (beta ? first_beta : first_plain) = false;
    verdicts.push_back(verdict);
  }
  return verdicts;
}
