// The real launcher under Xvfb against a hostile update server
// (crafted_server.py on the build's update port): the list or the new build
// is answered in a hostile mode. Whatever the server does, the launcher must
// give up in a bounded time, hold little memory (its VmHWM, read while it is
// still the launcher), leave nothing large in download.tmp, keep its log
// small, and start the build it already had.
//
// These rows end through the caps, at loopback speed. The rows that end
// through the progress deadline (a silent or dripping server) would take the
// real minute here; the update-run table (hostile_server_test) drives them
// with a simulated clock, and the downloader's own tests prove the real-time
// wiring in a few seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "e2e/launcher_harness.h"
#include "integration/hostile_lists.h"
#include "integration/loopback_peers.h"

namespace {

using loopback_peers::compress_text;
using loopback_peers::crafted_server;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::write_file;

const std::string root_path = "/downloads/torvane_v3";
const std::string list_path = root_path + "/manifest_linux32_executables.txt.gz";

using e2e::file_size;
using e2e::peak_while_running;
using hostile_lists::gzip_of_repeated;
using hostile_lists::sanitizer_memory_factor;

struct e2e_case {
  const char *name;
  const char *list_mode;  // "ok": the good list, or `list_body`
  const char *file_mode;  // how client_v2 is answered
  std::string list_body;
  const char *boots;  // the build that must start
  const char *limit;  // a line the log must hold
  long long memory_kib;
};

class HostileServerE2eTest : public e2e::launcher_test {
 protected:
  void SetUp() override {
    launcher_test::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(loopback_peers::make_directories(exe_dir()));
  }


  static std::string image(const std::string &name) {
    return "#!/bin/sh\n"
           "rm -f \"$HOME/.Virelan/bootname.txt\"\n"
           "printf '%s\\n' \"$0\" > \"$VIRELAN_DEMO_RECORD\"\n"
           "# " +
           name + "\n";
  }
  static std::string digest(const std::string &name) {
    return "0123456789abcdef0123456789abcdef" + std::string(name.size() % 10, 'a');
  }
  static std::string line(const std::string &name) {
    return digest(name) + " " + std::to_string(image(name).size()) + " " + name + "\n";
  }

  // client_v1 installed and in the manifest; nothing else.
  void install_v1() {
    unlink((exe_dir() + "/client_v2").c_str());
    unlink((exe_dir() + "/download.tmp").c_str());
    unlink(log_path().c_str());
    unlink(record_path().c_str());
    write_file(exe_dir() + "/client_v1", image("client_v1"));
    chmod((exe_dir() + "/client_v1").c_str(), 0755);
    write_file(exe_dir() + "/update_manifest.lst", line("client_v1"));
  }
};

TEST_F(HostileServerE2eTest, TheLauncherGivesUpBoundedAndStartsTheInstalledBuild) {
  const std::string good_list = compress_text(line("client_v2") + line("client_v1"), true);
  const std::vector<e2e_case> cases = {
      {"endless header lines (list)", "endless-headers", "ok", "", "client_v1",
       "more than 1000 header lines", 128 * 1024},
      {"oversize Content-Length (file)", "ok", "huge-length", "", "client_v1",
       "announces 2000000000 bytes where", 128 * 1024},
      {"no length, far beyond the listed size (file)", "ok", "endless-unframed", "", "client_v1",
       "the body goes on past", 128 * 1024},
      {"chunked body without end (file)", "ok", "endless-chunked", "", "client_v1",
       "the body goes on past", 128 * 1024},
      {"gzip bomb of one line", "ok", "ok", gzip_of_repeated("a", 600LL << 20), "client_v1",
       "the list inflates to more than", 128 * 1024},
      {"gzip bomb of short entries", "ok", "ok", gzip_of_repeated("0123456789 1 f\n", 600LL << 20),
       "client_v1", "entries, list refused", 240 * 1024},
      {"Connection: word flood (file)", "ok", "connection-flood", "", "client_v2",
       "got questionable Connection: line", 128 * 1024},
  };
  for (const e2e_case &c : cases) {
    SCOPED_TRACE(c.name);
    install_v1();
    crafted_server server;
    std::string why;
    const std::string list = c.list_body.empty() ? good_list : c.list_body;
    if (!server.start(
            {"--port", std::to_string(VIRELAN_TEST_UPDATE_PORT), "--hold", "30", "--route",
             list_path + "=" + c.list_mode + ":" + server.file("list.gz", list), "--route",
             root_path + "/client_v2=" + c.file_mode + ":" +
                 server.file("client_v2", image("client_v2")),
             "--mode", "404"},
            &why)) {
      VIRELAN_MISSING_PEER(why);
    }
    e2e::launch_options o = options({"-u"});
    o.environment = {"VIRELAN_DEMO_RECORD=" + record_path()};
    const auto begin = std::chrono::steady_clock::now();
    e2e::launcher_process launcher(o);
    long long peak = 0;
    const bool started = e2e::eventually(40, [&] {
      peak = std::max(peak, peak_while_running(launcher.pid(), e2e::launcher_path()));
      return path_exists(record_path()) && !read_file(record_path()).empty();
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string log = path_exists(log_path()) ? read_file(log_path()) : "";
    ASSERT_TRUE(started) << log << launcher.standard_error();
    EXPECT_EQ(read_file(record_path()), exe_dir() + "/" + c.boots + "\n") << log;
    EXPECT_NE(log.find(c.limit), std::string::npos) << log;
    EXPECT_LT(peak, c.memory_kib * sanitizer_memory_factor);
    EXPECT_GT(peak, 0);
    EXPECT_LT(file_size(exe_dir() + "/download.tmp"), 64 * 1024);
    EXPECT_LT(log.size(), 64u * 1024u);
    EXPECT_EQ(launcher.wait(10), 0);
    std::printf("[ figures  ] %-44s %6.2f s to the start %8lld KiB VmHWM\n", c.name, seconds, peak);
    std::fflush(stdout);
  }
}

}  // namespace
