// One update run of the launcher, the way its updater thread runs it: the
// list fetched and, with KEYS, its signature checked, then the chosen build
// downloaded (its SHA-256 checked when the list was signed), flushed to disk
// and renamed into CONFIG/executables. scripts/bench times it against
// `curl -o` fetching the same build from the same server.
//
// Usage: virelan_bench_signed_update HOST PORT ROOT LIST CONFIG [KEYS]
// Exit status 0 when the build was installed. VIRELAN_BENCH_SOURCES, when
// set, is the run's list of update sources (base URLs separated by ";") in
// place of HOST, PORT and ROOT.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/debug_log.h"
#include "updater/executable_updater.h"
#include "updater/file_manifest.h"

int main(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT ROOT LIST CONFIG [KEYS]\n", argv[0]);
    return 2;
  }
  if (std::getenv("VIRELAN_BENCH_LOG") == nullptr) debug_messages_disable();
  const std::string executables = std::string(argv[5]) + "/executables";
  const std::string manifest = executables + "/update_manifest.lst";
  const std::string temporary = executables + "/download.tmp";
  update_run_settings settings;
  settings.host = argv[1];
  settings.port = std::atoi(argv[2]);
  settings.root_path = argv[3];
  settings.list_name = argv[4];
  settings.manifest_path = manifest.c_str();
  settings.destination_path = executables.c_str();
  settings.temp_path = temporary.c_str();
  settings.public_keys = argc == 7 ? argv[6] : nullptr;
  settings.sources = std::getenv("VIRELAN_BENCH_SOURCES");
  if (run_executable_updater(settings, update_run_outlets()) != 1) return 1;
  ketu_file_manifest installed;
  return installed.load_file(manifest.c_str()) == 1 ? 0 : 1;
}
