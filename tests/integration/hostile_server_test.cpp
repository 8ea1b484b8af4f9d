// The update run against hostile and broken update servers (crafted_server.py
// on loopback, the list or one file answered in a hostile mode). Each run goes
// in a forked child, so that its peak memory (the child's maximum resident
// set) and its log are its own. Every row must end in a bounded time with the
// failure the same fault ends in when it is honest (a failed list fetch, a
// failed file download), a log line that names the limit, little memory,
// nothing large left in download.tmp, a small log, and the installed build
// and manifest as they were.
//
// The deadline's clock is driven: each reading moves it a second, so a
// minute of stall passes in sixty socket waits of 20 ms.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/hostile_lists.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/update_lists.h"
#include "support/debug_log.h"
#include "updater/executable_updater.h"
#include "updater/file_manifest.h"

namespace {

using update_lists::digest_of;
using update_lists::list_line;

using loopback_peers::compress_text;
using loopback_peers::crafted_server;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const char root_path[] = "/downloads/torvane_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";
const std::string list_path = std::string(root_path) + "/" + list_name;

const std::string old_build = "the installed build v1\n";
const std::string new_build(100, 'n');  // client_v2, listed with 100 bytes

using hostile_lists::gzip_of_repeated;
using hostile_lists::sanitizer_memory_factor;

long long simulated_ms = 0;
long long simulated_clock() { return simulated_ms += 1000; }

int verbose_off() { return 0; }
// The pauses between attempts pass at once; the attempts themselves are real.
int no_pause(int) { return 0; }
int beta_off() { return 0; }

struct hostile_case {
  const char *name;
  // How the list and client_v2 are answered: a crafted_server mode; "ok"
  // serves the good list (or `list_body`) and the new build.
  const char *list_mode;
  const char *file_mode;
  std::string list_body;  // when not empty, what "ok" serves for the list
  const char *limit;      // the log line that names what refused
  long long memory_kib;   // peak resident set of the run
};

const long long small_run_kib = 64 * 1024;
// The entry cap holds 1,500,000 entries of the shortest kind in memory
// before it refuses the list (a real list of 1,000,000 takes some 170 MB).
const long long entries_run_kib = 200 * 1024;

std::vector<hostile_case> hostile_cases() {
  const std::string many_entries = gzip_of_repeated("0123456789 1 f\n", 3000000LL * 15);
  return {
      {"silent after accept (list)", "silent", "ok", "", "transfer stalled", small_run_kib},
      {"silent after accept (file)", "ok", "silent", "", "transfer stalled", small_run_kib},
      {"slow drip (list)", "drip", "ok", "", "transfer stalled", small_run_kib},
      {"slow drip (file)", "ok", "drip", "", "transfer stalled", small_run_kib},
      {"endless header lines (list)", "endless-headers", "ok", "", "more than 1000 header lines",
       small_run_kib},
      {"endless header lines (file)", "ok", "endless-headers", "", "more than 1000 header lines",
       small_run_kib},
      {"oversize Content-Length (file)", "ok", "huge-length", "",
       "announces 2000000000 bytes where 100 were expected", small_run_kib},
      {"oversize Content-Length (list)", "huge-length", "ok", "",
       "more than the limit of 268435456", small_run_kib},
      {"no length, far beyond the listed size (file)", "ok", "endless-unframed", "",
       "the body goes on past 100 bytes, the expected size", small_run_kib},
      {"chunked body without end (file)", "ok", "endless-chunked", "",
       "the body goes on past 100 bytes, the expected size", small_run_kib},
      {"chunked body without end (list)", "endless-chunked", "ok", "", "ZLip inflate failed?",
       small_run_kib},
      {"gzip bomb of one line", "ok", "ok", gzip_of_repeated("a", 600LL << 20),
       "the list inflates to more than 536870912 bytes", small_run_kib},
      {"gzip bomb of blank lines", "ok", "ok", gzip_of_repeated("\n", 600LL << 20),
       "the list inflates to more than 536870912 bytes", small_run_kib},
      {"gzip bomb of short entries", "ok", "ok", gzip_of_repeated("0123456789 1 f\n", 600LL << 20),
       "entries, list refused", entries_run_kib},
      {"millions of entries beyond the cap", "ok", "ok", many_entries, "entries, list refused",
       entries_run_kib},
  };
}

// What one run in a child left behind.
struct run_outcome {
  int status = -1;
  double seconds = 0;
  long long peak_kib = 0;
  std::string log;
};

class HostileServerTest : public ::testing::Test {
 protected:
  // Also called between rows: client_v1 installed alone, as a fresh run finds it.
  void SetUp() override {
    loopback_peers::make_directories(executables());
    unlink((executables() + "/client_v2").c_str());
    unlink(temp_path().c_str());
    unlink((temp_path() + ".part").c_str());
    write_file(executables() + "/client_v1", old_build);
    ketu_file_manifest manifest;
    ketu_file_entry *entry = ketu_file_entry::create("client_v1", digest_of(old_build).c_str(),
                                                     static_cast<int32_t>(old_build.size()));
    manifest.merge_entry(entry);
    delete entry;
    ASSERT_EQ(manifest.save_file(manifest_path().c_str()), 1);
    manifest_before_ = read_file(manifest_path());
  }

  std::string executables() const { return config_ / "executables"; }
  std::string manifest_path() const { return executables() + "/update_manifest.lst"; }
  std::string temp_path() const { return executables() + "/download.tmp"; }

  // Starts the server for `c`; false (with `why`) when it cannot run.
  bool start(crafted_server &server, const hostile_case &c, std::string *why) {
    const std::string good_list =
        compress_text(list_line("client_v2", new_build) + list_line("client_v1", old_build), true);
    const std::string list_body = c.list_body.empty() ? good_list : c.list_body;
    const std::string list_route =
        list_path + "=" + c.list_mode + ":" + server.file("list.gz", list_body);
    const std::string file_route = std::string(root_path) + "/client_v2=" + c.file_mode + ":" +
                                   server.file("client_v2", new_build);
    return server.start({"--route", list_route, "--route", file_route, "--delay", "0.01", "--hold",
                         "30", "--mode", "404"},
                        why);
  }

  // One update run against `port` in a forked child.
  run_outcome run(int port) {
    const std::string log_path = config_ / "log.txt";
    unlink(log_path.c_str());
    const auto begin = std::chrono::steady_clock::now();
    std::fflush(nullptr);  // the child flushes its copy of what is buffered
    const pid_t pid = fork();
    if (pid == 0) {
      if (vorn_client_debug_logfile_is_open()) vorn_client_debug_logfile_close();
      vorn_client_set_debug_logfile_name(log_path.c_str());
      debug_level = 1;
      debug_messages_enable();
      set_debug_category_mask(0);
      local_update_run update(port, executables(), list_name);
      update.settings.verbose_mode = verbose_off;
      update.settings.beta_mode = beta_off;
      update.settings.deadline.clock = simulated_clock;
      update.settings.deadline.wait_ms = 20;
      update.settings.sleep_ms = no_pause;
      _exit(update.run());
    }
    run_outcome outcome;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      outcome.peak_kib = usage.ru_maxrss;
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    outcome.log = path_exists(log_path) ? read_file(log_path) : "";
    return outcome;
  }

  long long temp_size() const {
    struct stat info;
    return stat(temp_path().c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
  }

  temp_dir config_;
  std::string manifest_before_;
};

TEST_F(HostileServerTest, EveryHostileAnswerEndsBoundedAndLeavesTheInstalledBuild) {
  const std::string list_failed = std::string("Error fetching update file '") + list_name +
                                  "' from remote server, aborting update.";
  const std::string file_failed = "Unable to update file 'client_v2' - download failed.";
  for (const hostile_case &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    SetUp();  // each row starts from the same executables directory
    crafted_server server;
    std::string why;
    if (!start(server, c, &why)) VIRELAN_MISSING_PEER(why);

    const run_outcome o = run(server.port());

    const bool list_case = std::string(c.file_mode) == "ok";
    EXPECT_EQ(o.status, list_case ? 0 : 1) << o.log;
    EXPECT_NE(o.log.find(list_case ? list_failed : file_failed), std::string::npos) << o.log;
    EXPECT_NE(o.log.find(c.limit), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("Everything appears to be up to date already."), std::string::npos);
    // A minute of driven stall, or a cap reached at loopback speed.
    EXPECT_LT(o.seconds, 30.0);
    EXPECT_LT(o.peak_kib, c.memory_kib * sanitizer_memory_factor);
    EXPECT_LT(o.log.size(), 16u * 1024u);
    // A stalled file download is a network failure: what arrived stays for the
    // next run to resume, never more than the listed size and only the build's
    // own first bytes. Every refusal empties the temporary file.
    if (!list_case && std::string(c.limit) == "transfer stalled") {
      EXPECT_LE(temp_size(), static_cast<long long>(new_build.size()));
      EXPECT_EQ(new_build.compare(0, static_cast<size_t>(temp_size()), read_file(temp_path())), 0);
    } else {
      EXPECT_LE(temp_size(), 0);
    }
    EXPECT_EQ(read_file(executables() + "/client_v1"), old_build);
    EXPECT_FALSE(path_exists(executables() + "/client_v2"));
    EXPECT_EQ(read_file(manifest_path()), manifest_before_);
    std::printf("[ figures  ] %-48s %6.2f s %8lld KiB peak\n", c.name, o.seconds, o.peak_kib);
  }
}

// Answers that are odd but valid, or broken in a way a client can miss,
// through a whole update run: each with the outcome it must have.
TEST_F(HostileServerTest, ProtocolOddities) {
  const std::string list_text =
      list_line("client_v2", new_build) + list_line("client_v1", old_build);
  const std::string gzip_list = compress_text(list_text, true);
  const std::string counted_list_answer =
      "Content-Length: " + std::to_string(gzip_list.size()) + "\r\n\r\n" + gzip_list;
  struct oddity {
    const char *name;
    std::string list_answer;  // the whole answer for the list, raw
    bool installs;            // client_v2 installed; otherwise the list fetch fails
    const char *message;      // a line the log must hold, or null
  } cases[] = {
      {"100 and 103 before the 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
       "HTTP/1.1 200 OK\r\n" +
           counted_list_answer,
       true, nullptr},
      {"an empty reason phrase", "HTTP/1.1 200 \r\n" + counted_list_answer, true, nullptr},
      {"two gzip members",
       "HTTP/1.1 200 OK\r\nContent-Length: " +
           std::to_string(compress_text(list_line("client_v2", new_build), true).size() +
                          compress_text(list_line("client_v1", old_build), true).size()) +
           "\r\n\r\n" + compress_text(list_line("client_v2", new_build), true) +
           compress_text(list_line("client_v1", old_build), true),
       true, nullptr},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + counted_list_answer,
       false, "got conflicting content lengths"},
      {"a list compressed twice",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(compress_text(gzip_list, true).size()) + "\r\n\r\n" +
           compress_text(gzip_list, true),
       false, "the list is compressed twice"},
      {"a malformed last line",
       "HTTP/1.1 200 OK\r\nContent-Length: " +
           std::to_string(compress_text(list_text + "0123456789abcdef 12", true).size()) +
           "\r\n\r\n" + compress_text(list_text + "0123456789abcdef 12", true),
       false, "the list does not read as a list"},
  };
  for (const oddity &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    crafted_server server;
    std::string why;
    if (!server.start(
            {"--route", list_path + "=raw", "--raw", server.file("list.raw", c.list_answer),
             "--route",
             std::string(root_path) + "/client_v2=ok:" + server.file("client_v2", new_build),
             "--mode", "404"},
            &why))
      VIRELAN_MISSING_PEER(why);

    const run_outcome o = run(server.port());

    EXPECT_EQ(o.status, c.installs ? 1 : 0) << o.log;
    if (c.installs) {
      EXPECT_NE(o.log.find("One file to update."), std::string::npos) << o.log;
      EXPECT_EQ(read_file(executables() + "/client_v2"), new_build);
    } else {
      EXPECT_NE(o.log.find(std::string("Error fetching update file '") + list_name +
                           "' from remote server, aborting update."),
                std::string::npos)
          << o.log;
      EXPECT_EQ(o.log.find("Everything appears to be up to date already."), std::string::npos);
      EXPECT_FALSE(path_exists(executables() + "/client_v2"));
      EXPECT_EQ(read_file(manifest_path()), manifest_before_);
    }
    if (c.message != nullptr) {
      EXPECT_NE(o.log.find(c.message), std::string::npos) << o.log;
    }
  }
}

// 60 KB of Connection: lines of many words each: the answer is still good, and
// the log gets one warning for it, not one per word.
TEST_F(HostileServerTest, AConnectionWordFloodCostsOneWarning) {
  crafted_server server;
  std::string why;
  const std::string list =
      compress_text(list_line("client_v2", new_build) + list_line("client_v1", old_build), true);
  if (!server.start({"--route", list_path + "=ok:" + server.file("list.gz", list), "--route",
                     std::string(root_path) +
                         "/client_v2=connection-flood:" + server.file("client_v2", new_build),
                     "--mode", "404"},
                    &why))
    VIRELAN_MISSING_PEER(why);

  const run_outcome o = run(server.port());

  EXPECT_EQ(o.status, 1) << o.log;
  EXPECT_EQ(read_file(executables() + "/client_v2"), new_build);
  size_t warnings = 0;
  for (size_t at = o.log.find("got questionable Connection: line"); at != std::string::npos;
       at = o.log.find("got questionable Connection: line", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_LT(o.log.size(), 16u * 1024u);
}

// A million entries, the largest list we benchmark, is still a list.
TEST_F(HostileServerTest, AListOfAMillionEntriesIsRead) {
  std::string text = list_line("client_v2", new_build) + list_line("client_v1", old_build);
  for (int i = 0; i < 1000000; ++i) text += list_line("data/file_" + std::to_string(i), "x");
  crafted_server server;
  std::string why;
  if (!server.start(
          {"--route", list_path + "=ok:" + server.file("list.gz", compress_text(text, true)),
           "--route",
           std::string(root_path) + "/client_v2=ok:" + server.file("client_v2", new_build),
           "--mode", "404"},
          &why))
    VIRELAN_MISSING_PEER(why);

  const run_outcome o = run(server.port());

  EXPECT_EQ(o.status, 1) << o.log.substr(0, 4000);
  EXPECT_EQ(read_file(executables() + "/client_v2"), new_build);
}

}  // namespace
