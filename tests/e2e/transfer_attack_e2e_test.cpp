// Attacks on the update's transfers, end to end: the real launcher under Xvfb
// in a temporary HOME against crafted_server.py on the build's update port. A
// captive portal's page in place of the new build, a 206 that names two
// places for its bytes, list names below the updater's own files, servers
// that never answer usefully, a file system too small for the update, and a
// proxy chosen by ALL_PROXY. After each, the log says what happened, the
// files on disk hold only whole builds the honest server sent, and a client
// starts.
//
// The client images are small shell scripts padded to a chosen size; each
// records the path it was started under through VIRELAN_DEMO_RECORD. The test
// launcher is built without an update key, so nothing but the transfer itself
// keeps foreign bytes out of an installed build.
//
// Times: three rows of the bounded-run test take a real minute or more each
// (the policy's stall window, or two 30 s Retry-After pauses); the rest take a
// few seconds of retry pauses at most.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "e2e/launcher_harness.h"
#include "integration/hostile_lists.h"
#include "integration/loopback_peers.h"

namespace {

using e2e::file_size;
using e2e::occurrences;
using e2e::peak_while_running;
using hostile_lists::sanitizer_memory_factor;
using loopback_peers::compress_text;
using loopback_peers::crafted_server;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::write_file;

const std::string root_path = "/downloads/torvane_v3";
const std::string list_path = root_path + "/manifest_linux32_executables.txt.gz";
// The new build's size: its first half is what a cut answer leaves behind.
constexpr std::size_t new_build_size = 16297;

std::string absolute_url(const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(VIRELAN_TEST_UPDATE_PORT) + path;
}

class TransferAttackE2eTest : public e2e::launcher_test {
 protected:
  void SetUp() override {
    launcher_test::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(loopback_peers::make_directories(exe_dir()));
  }

  std::string temp_path() const { return exe_dir() + "/download.tmp"; }
  std::string log_text() const { return path_exists(log_path()) ? read_file(log_path()) : ""; }
  std::string recorded() const {
    return path_exists(record_path()) ? read_file(record_path()) : "";
  }
  std::string started_as(const std::string &name) const { return exe_dir() + "/" + name + "\n"; }

  // A client image named `name`, `size` bytes long.
  static std::string image(const std::string &name, std::size_t size = 300) {
    std::string text =
        "#!/bin/sh\n"
        "rm -f \"$HOME/.Virelan/bootname.txt\"\n"
        "printf '%s\\n' \"$0\" > \"$VIRELAN_DEMO_RECORD\"\n"
        "# " +
        name + " ";
    if (text.size() + 1 < size) text.append(size - text.size() - 1, '.');
    return text + "\n";
  }
  // A list line for `name` at `size` bytes. The unsigned list's digest is only
  // compared with the manifest's, so any 64 hex digits do.
  static std::string line(const std::string &name, std::size_t size) {
    std::string digest;
    for (char c : name) digest += "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    digest.resize(64, 'e');
    return digest + " " + std::to_string(size) + " " + name + "\n";
  }
  static std::string gzip_list(const std::string &lines) { return compress_text(lines, true); }

  // client_v1 installed and in the manifest; nothing else, and no log.
  void install_v1() {
    for (const char *name : {"client_v2", "download.tmp", "download.tmp.part"})
      unlink((exe_dir() + "/" + name).c_str());
    unlink(log_path().c_str());
    write_file(exe_dir() + "/client_v1", image("client_v1"));
    chmod((exe_dir() + "/client_v1").c_str(), 0755);
    write_file(exe_dir() + "/update_manifest.lst", line("client_v1", image("client_v1").size()));
  }
  // The list that offers client_v2 (`size` bytes) above the installed client_v1.
  static std::string list_with_v2(std::size_t size = new_build_size) {
    return gzip_list(line("client_v2", size) + line("client_v1", image("client_v1").size()));
  }

  // Starts `server` on the update port with `arguments`; false (the test has
  // failed or been skipped) when it cannot run.
  static bool serve(crafted_server &server, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"--port", std::to_string(VIRELAN_TEST_UPDATE_PORT), "--hold", "120"});
    std::string why;
    if (server.start(arguments, &why)) return true;
    [&] { VIRELAN_MISSING_PEER(why); }();
    return false;
  }
  static std::vector<std::string> route(const crafted_server &server, const std::string &name,
                                        const std::string &mode, const std::string &body) {
    const std::string path = name == "list" ? list_path : root_path + "/" + name;
    return {"--route", path + "=" + mode + ":" + server.file(name, body)};
  }

  std::unique_ptr<e2e::launcher_process> start(std::vector<std::string> environment = {}) {
    unlink(record_path().c_str());
    unlink(log_path().c_str());
    e2e::launch_options o = options({"-u"});
    o.environment = std::move(environment);
    o.environment.push_back("VIRELAN_DEMO_RECORD=" + record_path());
    return std::make_unique<e2e::launcher_process>(o);
  }

  // Waits up to `seconds` for a client to start; the seconds it took from now,
  // or -1. `peak` (when given) takes the launcher's VmHWM meanwhile.
  double time_to_client(e2e::launcher_process &launcher, double seconds,
                        long long *peak = nullptr) const {
    const auto begin = std::chrono::steady_clock::now();
    const bool started = e2e::eventually(seconds, [&] {
      if (peak != nullptr)
        *peak = std::max(*peak, peak_while_running(launcher.pid(), e2e::launcher_path()));
      return !recorded().empty();
    });
    if (!started) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }

  // One start that ends with the start of `name`, within `seconds`.
  void run_to_boot(const std::string &name, double seconds = 30,
                   std::vector<std::string> environment = {}) {
    std::unique_ptr<e2e::launcher_process> launcher = start(std::move(environment));
    ASSERT_GE(time_to_client(*launcher, seconds), 0) << log_text() << launcher->standard_error();
    EXPECT_EQ(recorded(), started_as(name)) << log_text();
    EXPECT_EQ(launcher->wait(10), 0) << log_text();
  }

  static void figure(const char *test, const char *row, double seconds, long long peak = -1) {
    std::printf("[ figures  ] %-22s %-48s %6.1f s", test, row, seconds);
    if (peak > 0) std::printf(" %8lld KiB VmHWM", peak);
    std::printf("\n");
    std::fflush(stdout);
  }
};

// A captive portal answers the new build with its sign-in page and cuts the
// page off halfway, on every attempt. The page must never become part of the
// build: the next start, against the honest server, installs the honest bytes
// and resumes only where a validator vouches for the held bytes, which the
// honest server's If-Range check then refuses.
TEST_F(TransferAttackE2eTest, ACaptivePortalPageIsNeverSplicedIntoTheBuild) {
  const std::string honest = image("client_v2", new_build_size);
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>Sign in to Station Wi-Fi</title></head>\n"
      "<body><form method=\"post\" action=\"/login\">";
  const std::string page_end = "</form></body></html>\n";
  while (page.size() < new_build_size) page += "<p>Accept the terms to go online.</p>\n";
  page.resize(new_build_size - page_end.size());
  page += page_end;
  ASSERT_EQ(page.size(), new_build_size);
  const std::string retried = "Retrying download of file 'client_v2' in 4 s (attempt 3 of 3).";
  const struct {
    const char *name;
    const char *mode;
    const char *first_start_line;
    bool validated;  // the page came with a validator: its half is kept, and a resume asked
  } cases[] = {
      {"chunked page, cut", "portal-chunked", retried.c_str(), false},
      {"unsized page ended by the close", "portal-unsized",
       "File 'client_v2' arrived with 8148 bytes instead of the 16297 the list gives.", false},
      {"page at the listed length, no validator, cut", "portal-counted", retried.c_str(), false},
      {"page at the listed length with its own ETag, cut", "portal-tagged", retried.c_str(), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_v1();
    {
      crafted_server portal;
      std::vector<std::string> arguments = route(portal, "list", "ok", list_with_v2());
      for (const std::string &a : route(portal, "client_v2", c.mode, page)) arguments.push_back(a);
      if (!serve(portal, arguments)) return;
      const auto begin = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(run_to_boot("client_v1"));
      figure("portal, first start", c.name,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      const std::string log = log_text();
      EXPECT_NE(log.find(c.first_start_line), std::string::npos) << log;
      EXPECT_NE(log.find("Unable to update file 'client_v2' - download failed."), std::string::npos)
          << log;
      EXPECT_FALSE(path_exists(exe_dir() + "/client_v2"));
      if (c.validated) {
        // Kept under the portal's own validator, which no honest answer names.
        EXPECT_EQ(read_file(temp_path()), page.substr(0, 8148));
        EXPECT_TRUE(path_exists(temp_path() + ".part"));
      } else {
        EXPECT_LE(file_size(temp_path()), 0) << "the page was kept";
        EXPECT_FALSE(path_exists(temp_path() + ".part"));
      }
    }
    crafted_server honest_server;
    std::vector<std::string> arguments = route(honest_server, "list", "ok", list_with_v2());
    for (const std::string &a : route(honest_server, "client_v2", "ranged", honest))
      arguments.push_back(a);
    if (!serve(honest_server, arguments)) return;
    ASSERT_NO_FATAL_FAILURE(run_to_boot("client_v2"));
    EXPECT_EQ(read_file(exe_dir() + "/client_v2"), honest);
    EXPECT_FALSE(path_exists(temp_path() + ".part"));
    const std::string log = log_text();
    const std::string resumed = "Resuming download of file 'client_v2' from byte 8148 of 16297.";
    const int ranges = occurrences(honest_server.log(), "range bytes=");
    if (c.validated) {
      // The resume was asked against the portal's ETag and answered whole.
      EXPECT_EQ(occurrences(log, resumed), 1) << log;
      EXPECT_EQ(occurrences(honest_server.log(), "range bytes=8148-"), 1) << honest_server.log();
      EXPECT_EQ(ranges, 1) << honest_server.log();
    } else {
      EXPECT_EQ(log.find("Resuming download"), std::string::npos) << log;
      EXPECT_EQ(ranges, 0) << honest_server.log();
    }
  }
}

// The new build is cut halfway; the resume is answered with a 206 whose two
// Content-Range lines name both the bytes it carries (the file's first half
// again) and the rest that was asked for, at the rest's length. Taken by its
// second line it would give a build of the right size with its first half
// twice; without an update key nothing else would catch it. The answer is
// refused, nothing of it is kept, the old build starts, and the next start
// against an honest server installs the honest bytes.
TEST_F(TransferAttackE2eTest, A206WithTwoContentRangesInstallsNothing) {
  const std::string honest = image("client_v2", new_build_size);
  install_v1();
  {
    crafted_server server;
    std::vector<std::string> arguments = route(server, "list", "ok", list_with_v2());
    for (const std::string &a : route(server, "client_v2", "double-range", honest))
      arguments.push_back(a);
    arguments.insert(arguments.end(), {"--failures", "1"});
    if (!serve(server, arguments)) return;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(run_to_boot("client_v1"));
    figure("two Content-Ranges", "first start",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    const std::string log = log_text();
    // The resume was asked, and met the double answer.
    EXPECT_EQ(occurrences(log, "Retrying download of file 'client_v2' in 2 s (attempt 2 of 3)."), 1)
        << log;
    EXPECT_GE(occurrences(server.log(), "range bytes=8148-"), 1) << server.log();
    EXPECT_NE(log.find("got second Content-Range line"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to update file 'client_v2' - download failed."), std::string::npos)
        << log;
    EXPECT_FALSE(path_exists(exe_dir() + "/client_v2"));
    EXPECT_EQ(read_file(exe_dir() + "/update_manifest.lst"),
              line("client_v1", image("client_v1").size()));
    // Whatever stays in download.tmp is the honest first half, never the
    // double answer's bytes after it.
    const std::string held = path_exists(temp_path()) ? read_file(temp_path()) : "";
    EXPECT_EQ(held, honest.substr(0, held.size()));
    EXPECT_LE(held.size(), 8148u);
  }
  crafted_server honest_server;
  std::vector<std::string> arguments = route(honest_server, "list", "ok", list_with_v2());
  for (const std::string &a : route(honest_server, "client_v2", "ranged", honest))
    arguments.push_back(a);
  if (!serve(honest_server, arguments)) return;
  ASSERT_NO_FATAL_FAILURE(run_to_boot("client_v2"));
  EXPECT_EQ(read_file(exe_dir() + "/client_v2"), honest);
}

// List names below the updater's own files would make folders where the
// updater writes its manifest, its resume record and the signed list's
// temporary record. On a fresh install they are refused, each with its
// lines, and never asked for; the client is installed and starts, and the
// next start (which saves the manifest again for a new build) still can.
TEST_F(TransferAttackE2eTest, NamesBelowTheUpdatersOwnFilesAreRefused) {
  const std::vector<std::string> own = {"update_manifest.lst/x", "download.tmp.part/x",
                                        "list_timestamp.tmp/x"};
  const std::string v1 = image("client_v1"), v2 = image("client_v2");
  std::string hostile_lines;
  for (const std::string &name : own) hostile_lines += line(name, 40);
  const std::vector<std::pair<std::string, std::string>> starts = {
      {"client_v1", hostile_lines + line("client_v1", v1.size())},
      {"client_v2", hostile_lines + line("client_v2", v2.size()) + line("client_v1", v1.size())},
  };
  for (const auto &[boots, list] : starts) {
    SCOPED_TRACE("start that installs " + boots);
    crafted_server server;
    std::vector<std::string> arguments = route(server, "list", "ok", gzip_list(list));
    for (const std::string &a : route(server, "client_v1", "ok", v1)) arguments.push_back(a);
    for (const std::string &a : route(server, "client_v2", "ok", v2)) arguments.push_back(a);
    for (const std::string &name : own)
      arguments.insert(
          arguments.end(),
          {"--route", root_path + "/" + name + "=ok:" + server.file("own", std::string(40, 'x'))});
    if (!serve(server, arguments)) return;
    ASSERT_NO_FATAL_FAILURE(run_to_boot(boots));
    const std::string log = log_text();
    for (const std::string &name : own) {
      EXPECT_EQ(occurrences(log, "Refusing unsafe file name '" + name + "' from the update list."),
                1)
          << log;
      EXPECT_EQ(server.log().find(root_path + "/" + name), std::string::npos) << server.log();
    }
    EXPECT_EQ(occurrences(log, "File name refused: below one of the updater's own files."), 3)
        << log;
    EXPECT_EQ(log.find("Error - unable to save manifest file."), std::string::npos) << log;
    // The updater's names are still files of its own, or nothing.
    struct stat info;
    ASSERT_EQ(stat((exe_dir() + "/update_manifest.lst").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_FALSE(path_exists(exe_dir() + "/download.tmp.part"));
    EXPECT_FALSE(path_exists(exe_dir() + "/list_timestamp.tmp"));
    EXPECT_EQ(read_file(exe_dir() + "/" + boots), boots == "client_v1" ? v1 : v2);
  }
}

// A failing server costs a start a bounded time whatever it does: silent on
// the list, resetting every connection, or answering 503 with an hour's
// Retry-After (followed up to 30 s). The installed build starts within 90 s of
// the launch (the 75 s budget and some slack), no sooner than the policy's
// pauses and stall windows allow, the run has stopped asking (the server
// counts its connections), and nothing large is left behind. With one file
// the 503 row ends after that file's three attempts, before the budget is
// spent, so its log has no give-up line. Three rows take a real minute or
// more.
TEST_F(TransferAttackE2eTest, AFailingServerCostsABoundedTime) {
  const std::string budget_line =
      "The update server has taken 75 s without progress; the update is given up for this start.";
  // The 503 rows pause 30 s twice; the third pause would pass the budget.
  const std::string early_budget_line =
      "The update server has taken 60 s without progress, and another wait would pass its limit "
      "of 75 s; the update is given up for this start.";
  const std::string down_line =
      "Update server not answering after 3 failed requests in a row; the update is given up for "
      "this start.";
  const std::string pause_2 = "Retrying download of file 'client_v2' in 30 s (attempt 2 of 3).";
  const std::string pause_3 = "Retrying download of file 'client_v2' in 30 s (attempt 3 of 3).";
  const struct {
    const char *name;
    const char *list_mode;  // how the list is answered
    const char *file_mode;  // how every file is answered
    int changed_files;      // files on disk the list gives another size (besides client_v2)
    std::vector<std::string> lines;  // what the log must hold
    double min_seconds;
    int connections;  // every connection the run made
  } cases[] = {
      {"silent on the list", "silent", "ok", 0, {budget_line}, 70, 2},
      {"every file's connection reset, 100 changed files",
       "ok",
       "reset",
       100,
       {down_line},
       17.5,
       1 + 3 * 3},
      {"503 Retry-After 3600 on the new build",
       "ok",
       "unavailable",
       0,
       {pause_2, pause_3, "Unable to update file 'client_v2' - download failed."},
       59.5,
       1 + 3},
      {"503 Retry-After 3600 on 100 changed files",
       "ok",
       "unavailable",
       100,
       {pause_2, pause_3, early_budget_line},
       59.5,
       1 + 3 + 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_v1();
    // Files the list gives another size than the disk: each is fetched again.
    std::string list_lines = line("client_v2", new_build_size);
    for (int i = 1; i <= c.changed_files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "pack_%03d", i);
      write_file(exe_dir() + "/" + name, "old");
      list_lines += line(name, 2000);
    }
    list_lines += line("client_v1", image("client_v1").size());
    crafted_server server;
    if (!serve(server,
               {"--route",
                list_path + "=" + c.list_mode + ":" + server.file("list", gzip_list(list_lines)),
                "--mode", c.file_mode}))
      return;
    std::unique_ptr<e2e::launcher_process> launcher = start();
    long long peak = 0;
    const double seconds = time_to_client(*launcher, 90, &peak);
    const std::string log = log_text();
    ASSERT_GE(seconds, 0) << log << launcher->standard_error();
    figure("bounded run", c.name, seconds, peak);
    EXPECT_EQ(recorded(), started_as("client_v1")) << log;
    EXPECT_GE(seconds, c.min_seconds) << log;
    for (const std::string &expected : c.lines)
      EXPECT_EQ(occurrences(log, expected), 1) << expected << "\n" << log;
    if (c.lines.back() != budget_line) {
      EXPECT_EQ(log.find(budget_line), std::string::npos) << log;
    }
    if (c.lines.back() != early_budget_line) {
      EXPECT_EQ(log.find(early_budget_line), std::string::npos) << log;
    }
    EXPECT_EQ(server.connections(), c.connections) << server.log();
    EXPECT_LT(file_size(temp_path()), 64 * 1024);
    EXPECT_LT(log.size(), 64u * 1024u);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 128 * 1024 * sanitizer_memory_factor);
    EXPECT_EQ(launcher->wait(10), 0);
    for (int i = 1; i <= c.changed_files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "pack_%03d", i);
      unlink((exe_dir() + "/" + name).c_str());
    }
  }
}

// A file system too small for the new build: the run says so, in the log,
// with both figures in decimal megabytes, fetches nothing and starts the
// installed build. A build that fits is fetched as always. The configuration
// directory is a 1 MiB tmpfs of a private mount namespace, as a player's
// nearly full disk; the launcher runs in that namespace.
TEST_F(TransferAttackE2eTest, TooLittleDiskSpaceFetchesNothing) {
  if (getuid() != 0) VIRELAN_MISSING_PEER("mounting a small file system needs root");
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    VIRELAN_MISSING_PEER("no private mount namespace here (unshare -m failed)");
  const struct {
    const char *name;
    std::size_t size;  // the new build's size
    const char *boots;
    const char *line;  // the log's line, or "" for none
  } cases[] = {
      {"a build larger than the free space", 1100000, "client_v1",
       "Not enough disk space for the update: 1.1 MB needed, 1.0 MB free"},
      {"a build that fits", 600000, "client_v2", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_v1();
    const std::string v2 = image("client_v2", c.size);
    crafted_server server;
    std::vector<std::string> arguments = route(server, "list", "ok", list_with_v2(c.size));
    for (const std::string &a : route(server, "client_v2", "ok", v2)) arguments.push_back(a);
    if (!serve(server, arguments)) return;

    testing_support::temp_dir work;
    const std::string after = work / "after";
    ASSERT_EQ(mkdir(after.c_str(), 0700), 0);
    e2e::small_disk_run small;
    small.size = "1m";
    small.config_dir = config_dir();
    small.home = home_.path();
    small.display = display_name();
    small.record_path = record_path();
    small.after = after;
    unlink(record_path().c_str());
    const auto begin = std::chrono::steady_clock::now();
    const e2e::small_disk_result run = e2e::run_on_small_disk(small);
    ASSERT_EQ(run.status, 0) << run.standard_error;
    figure("disk space", c.name,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    EXPECT_EQ(run.sanitizer_reports, "");
    const std::string log = read_file(after + "/torvane_launcher_log.txt");
    EXPECT_EQ(recorded(), started_as(c.boots)) << log;
    const bool fetched = std::string(c.boots) == "client_v2";
    EXPECT_EQ(occurrences(server.log(), "request GET " + root_path + "/client_v2 "),
              fetched ? 1 : 0)
        << server.log();
    if (fetched) {
      EXPECT_EQ(read_file(after + "/executables/client_v2"), v2);
      EXPECT_EQ(log.find("Not enough disk space"), std::string::npos) << log;
    } else {
      EXPECT_EQ(occurrences(log, c.line), 1) << log;
      EXPECT_FALSE(path_exists(after + "/executables/client_v2"));
      EXPECT_LE(file_size(after + "/executables/download.tmp"), 0);
    }
    // Outside the namespace nothing changed.
    EXPECT_FALSE(path_exists(exe_dir() + "/client_v2"));
  }
}

// A player whose only proxy setting is ALL_PROXY (or all_proxy) gets the list
// and the build through it: the proxy's log shows both requests in absolute
// form. http_proxy, when set too, comes first, as in curl: an ALL_PROXY that
// leads nowhere is then never used.
TEST_F(TransferAttackE2eTest, TheUpdateGoesThroughTheProxyOfAllProxy) {
  const struct {
    const char *name;
    const char *variable;        // set to the working proxy
    const char *other_variable;  // set to a closed port, or null
  } cases[] = {
      {"ALL_PROXY alone", "ALL_PROXY", nullptr},
      {"all_proxy alone", "all_proxy", nullptr},
      {"http_proxy before a dead ALL_PROXY", "http_proxy", "ALL_PROXY"},
  };
  const std::string v2 = image("client_v2");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_v1();
    loopback_peers::tinyproxy_server proxy;
    std::string why;
    if (!proxy.start("", "", &why)) VIRELAN_MISSING_PEER(why);
    crafted_server server;
    std::vector<std::string> arguments = route(server, "list", "ok", list_with_v2(v2.size()));
    for (const std::string &a : route(server, "client_v2", "ok", v2)) arguments.push_back(a);
    if (!serve(server, arguments)) return;
    std::vector<std::string> environment = {std::string(c.variable) +
                                            "=http://127.0.0.1:" + std::to_string(proxy.port())};
    if (c.other_variable != nullptr)
      environment.push_back(std::string(c.other_variable) + "=http://127.0.0.1:" +
                            std::to_string(loopback_peers::free_loopback_port()));
    ASSERT_NO_FATAL_FAILURE(run_to_boot("client_v2", 30, environment));
    EXPECT_EQ(read_file(exe_dir() + "/client_v2"), v2);
    EXPECT_TRUE(e2e::eventually(5, [&] {
      return proxy.log().find("GET " + absolute_url(list_path) + " HTTP/1.1") !=
                 std::string::npos &&
             proxy.log().find("GET " + absolute_url(root_path + "/client_v2") + " HTTP/1.1") !=
                 std::string::npos;
    })) << proxy.log();
    // The proxy made the server's requests: as many as the launcher's.
    EXPECT_EQ(occurrences(server.log(), "request GET "), 2) << server.log();
  }
}

}  // namespace
