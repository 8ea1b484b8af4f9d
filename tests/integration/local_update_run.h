// One update run against a server on loopback, set up as the launcher sets up
// its own: the executables directory's manifest and temporary download, the
// update server's root and list. The paths live here, so the settings that
// point at them stay valid for as long as this object does; a test changes
// `settings` and `outlets` as it needs before it calls run().
//
// Not copyable (the settings point into it). One thread.
#ifndef VIRELAN_TESTS_INTEGRATION_LOCAL_UPDATE_RUN_H
#define VIRELAN_TESTS_INTEGRATION_LOCAL_UPDATE_RUN_H

#include <string>

#include "updater/executable_updater.h"

class local_update_run {
 public:
  local_update_run(int port, const std::string &executables,
                   const char *list_name = "manifest_linux32_executables.txt.gz")
      : executables_(executables),
        manifest_(executables + "/update_manifest.lst"),
        temporary_(executables + "/download.tmp") {
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.root_path = "/downloads/torvane_v3";
    settings.list_name = list_name;
    settings.manifest_path = manifest_.c_str();
    settings.destination_path = executables_.c_str();
    settings.temp_path = temporary_.c_str();
  }
  local_update_run(const local_update_run &) = delete;
  local_update_run &operator=(const local_update_run &) = delete;

  int run() const { return run_executable_updater(settings, outlets); }

  const std::string &manifest() const { return manifest_; }
  const std::string &temporary() const { return temporary_; }

  update_run_settings settings;
  update_run_outlets outlets;

 private:
  const std::string executables_, manifest_, temporary_;
};

#endif  // VIRELAN_TESTS_INTEGRATION_LOCAL_UPDATE_RUN_H
