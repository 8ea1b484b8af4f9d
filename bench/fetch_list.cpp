// One fetch of the update list with http_fetch_remote_manifest_data: download,
// inflate and parse, the way the update run does it. scripts/bench times it
// against `curl -s URL | gzip -dc > /dev/null` on the same list.
//
// With KEYS (the update keys, as the launcher's build holds them) the list's
// signature is checked too, as a launcher built with a key does: PATH.minisig
// fetched, the signature verified over the compressed bytes, the trusted
// comment and every digest checked (the timestamp file goes to a temporary
// directory). It prints the time of that check beside the whole fetch.
//
// Usage: virelan_bench_fetch_list HOST PORT PATH [KEYS]
// Prints the number of entries; exit status 0 when the fetch succeeded.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/debug_log.h"
#include "updater/minisign.h"
#include "updater/remote_manifest.h"
#include "updater/signed_list.h"

namespace {
void print_report(const char *text) { std::fprintf(stderr, "%s\n", text); }
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH [KEYS]\n", argv[0]);
    return 2;
  }
  debug_messages_disable();
  std::vector<minisign::public_key> keys;
  if (argc == 5 && minisign::parse_public_keys(argv[4], &keys) <= 0) {
    std::fprintf(stderr, "malformed keys\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  http_fetch_remote_manifest_data list;
  signed_list_check check(keys, print_report);
  if (!keys.empty()) check.watch(list);
  int count = list.fetch(argv[1], std::atoi(argv[2]), 0, argv[3]);
  const double fetched = seconds_since(start);
  if (count >= 0 && !keys.empty()) {
    char directory[] = "/tmp/virelan-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) return 1;
    const std::string timestamp = std::string(directory) + "/" + list_timestamp_file;
    const char *slash = std::strrchr(argv[3], '/');
    const auto verify_start = std::chrono::steady_clock::now();
    if (!check.accept(argv[1], std::atoi(argv[2]), argv[3], slash != nullptr ? slash + 1 : argv[3],
                      timestamp.c_str(), list.head))
      count = -1;
    const double verified = seconds_since(verify_start);
    unlink(timestamp.c_str());
    rmdir(directory);
    std::printf("fetch %.3f s, signature check %.3f s\n", fetched, verified);
  }
  std::printf("%d entries\n", count);
  return count >= 0 ? 0 : 1;
}
