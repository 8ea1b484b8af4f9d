// Update passes whose downloads are cut, reset or answered oddly: what the
// next attempt (in the same pass or the next one) asks for, what it keeps, and
// that only a whole, checked file is ever installed. The crafted server cuts
// and resets; nginx serves the ranges a resumed download asks for. The pauses
// between attempts are recorded, not slept.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/update_lists.h"
#include "updater/executable_updater.h"
#include "updater/file_updater.h"

namespace {

using update_lists::random_bytes;
using update_lists::sha256_hex;

using loopback_peers::crafted_server;
using loopback_peers::nginx_server;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const char root_path[] = "/downloads/torvane_v3";

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<int> *pauses_seen = nullptr;
int record_pause(int milliseconds) {
  if (pauses_seen != nullptr) pauses_seen->push_back(milliseconds);
  return 0;
}

// Two builds; the list gives each its SHA-256, as a signed list does.
const std::string build_a = random_bytes(3 * 1024 * 1024 + 11, 7);
const std::string build_b = random_bytes(1024 * 1024 + 3, 8);

// One update pass over one entry in the executables directory of `config`,
// against 127.0.0.1:port. Everything the pass reports is kept.
class update_pass {
 public:
  update_pass(const temp_dir &config, int port, const std::string &name, const std::string &content,
              bool check_sha256 = false)
      : executables_(config / "executables") {
    loopback_peers::make_directories(executables_);
    updater_.message_callback = on_message;
    updater_.user_data = this;
    updater_.port = port;
    updater_.sleep_ms = record_pause;
    updater_.check_sha256 = check_sha256;
    pauses_seen = &pauses;
    EXPECT_EQ(1, updater_.set_destination_path(executables_.c_str()));
    EXPECT_EQ(1, updater_.set_temp_file((executables_ + "/download.tmp").c_str()));
    updater_.load_manifest((executables_ + "/update_manifest.lst").c_str());
    entries_.append(ketu_file_entry::create(name.c_str(), sha256_hex(content).c_str(),
                                            static_cast<int32_t>(content.size())));
  }
  ~update_pass() {
    pauses_seen = nullptr;
    for (int i = 0; i < entries_.count; ++i)
      delete static_cast<ketu_file_entry *>(entries_.slots[i]);
  }

  // True when the entry was installed.
  bool run() {
    EXPECT_EQ(0, updater_.update_files("127.0.0.1", root_path, entries_));
    return updater_.files_updated == 1;
  }

  std::string messages;
  std::vector<int> pauses;

 private:
  static void on_message(void *self, const char *text) {
    static_cast<update_pass *>(self)->messages += std::string(text) + "\n";
  }

  std::string executables_;
  ketu_file_updater updater_;
  vorn_pointer_array entries_;
};

class InterruptedDownloadTest : public ::testing::Test {
 protected:
  std::string local(const std::string &name) const {
    return config_->path() + "/executables/" + name;
  }
  std::string temp() const { return local("download.tmp"); }
  std::string record() const { return local("download.tmp.part"); }
  // A fresh configuration directory (each row of a table starts afresh).
  void new_config() { config_.reset(new temp_dir); }

  // A crafted server answering `name` below the root path with `content`.
  static bool start_crafted(crafted_server &server, const std::vector<std::string> &arguments,
                            const std::string &content, std::string *why) {
    std::vector<std::string> all = arguments;
    all.insert(all.end(), {"--body", server.file("body.bin", content)});
    return server.start(all, why);
  }

  // A pass against a server that cuts every answer halfway: it fails through
  // the network and leaves a partial download of `name` behind. The cut
  // answers carry `etag` when it is given, as the server that finishes the
  // download gives the same file.
  void leave_partial(const std::string &name, const std::string &content,
                     const std::string &etag = "") {
    crafted_server cutter;
    std::string why;
    std::vector<std::string> arguments = {"--mode", "cut", "--failures", "1000"};
    if (!etag.empty()) arguments.insert(arguments.end(), {"--etag", etag});
    if (!start_crafted(cutter, arguments, content, &why)) VIRELAN_MISSING_PEER(why);
    update_pass pass(*config_, cutter.port(), name, content);
    EXPECT_FALSE(pass.run());
    ASSERT_TRUE(path_exists(record()));
    const std::string partial = read_file(temp());
    ASSERT_GT(partial.size(), 0u);
    ASSERT_LT(partial.size(), content.size());
    ASSERT_TRUE(content.compare(0, partial.size(), partial) == 0);
  }

  std::unique_ptr<temp_dir> config_{new temp_dir};
};

TEST_F(InterruptedDownloadTest, ACutDownloadIsFinishedWithARangeFromNginx) {
  nginx_server nginx;
  std::string why;
  if (!nginx.start(&why)) VIRELAN_MISSING_PEER(why);
  nginx.publish(std::string(root_path + 1) + "/client-a", build_a);
  // The cut happened on the way from this nginx: its answers named its ETag.
  vorn_http_downloader probe;
  ASSERT_EQ(1, probe.set_connection("127.0.0.1", nginx.port(), 0));
  ASSERT_EQ(1, probe.download("127.0.0.1", (std::string(root_path) + "/client-a").c_str(),
                              (config_->path() + "/probe").c_str()));
  leave_partial("client-a", build_a, probe.etag);
  if (HasFatalFailure()) return;
  const size_t log_before = nginx.ranges_log().size();
  const size_t have = read_file(temp()).size();

  update_pass pass(*config_, nginx.port(), "client-a", build_a, true);
  EXPECT_TRUE(pass.run()) << pass.messages;

  EXPECT_TRUE(read_file(local("client-a")) == build_a);
  EXPECT_EQ(1u, occurrences(pass.messages, "Resuming download of file 'client-a' from byte " +
                                               std::to_string(have)))
      << pass.messages;
  EXPECT_TRUE(testing_support::eventually(5, [&] {
    return nginx.ranges_log().substr(log_before) ==
           "GET /downloads/torvane_v3/client-a HTTP/1.1 206 bytes=" + std::to_string(have) + "-\n";
  })) << nginx.ranges_log();
  EXPECT_FALSE(path_exists(record()));
  EXPECT_FALSE(path_exists(temp()));
}

// Within one pass: failures of the network are tried again (resuming), with
// growing pauses; failures the server states are not.
TEST_F(InterruptedDownloadTest, NetworkFailuresAreRetriedAndStatedFailuresAreNot) {
  const struct {
    const char *name;
    std::vector<std::string> arguments;
    bool installed;
    int connections;
    std::vector<int> pauses;
  } cases[] = {
      {"two resets, then the answer",
       {"--mode", "flaky", "--failures", "2"},
       true,
       3,
       {2000, 4000}},
      {"resets without end", {"--mode", "flaky", "--failures", "1000"}, false, 3, {2000, 4000}},
      {"two cuts, then the rest", {"--mode", "cut", "--failures", "2"}, true, 3, {2000, 4000}},
      {"not found", {"--mode", "404"}, false, 1, {}},
      {"refused at the listed size", {"--mode", "huge-length"}, false, 1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir config;
    crafted_server server;
    std::string why;
    if (!start_crafted(server, c.arguments, build_b, &why)) VIRELAN_MISSING_PEER(why);
    update_pass pass(config, server.port(), "client-b", build_b, true);

    EXPECT_EQ(c.installed, pass.run()) << pass.messages;

    EXPECT_EQ(c.connections, server.connections());
    EXPECT_EQ(c.pauses, pass.pauses);
    EXPECT_EQ(c.pauses.size(), occurrences(pass.messages, "Retrying download of file 'client-b'"))
        << pass.messages;
    if (!c.pauses.empty()) {
      EXPECT_NE(std::string::npos,
                pass.messages.find("Retrying download of file 'client-b' in 4 s (attempt 3 of 3)."))
          << pass.messages;
    }
    if (c.installed) {
      EXPECT_TRUE(read_file(config.path() + "/executables/client-b") == build_b);
    }
  }
}

// The next attempt asks for the rest; an answer that cannot be appended is
// never spliced on: the file is fetched whole instead.
TEST_F(InterruptedDownloadTest, AnAnswerThatCannotBeAppendedStartsOverFromTheBeginning) {
  const struct {
    const char *name;
    const char *mode;
    int connections;
    bool restarted;
  } cases[] = {
      // A 200 to the range is the whole file, taken as it comes.
      {"a server that ignores ranges", "ok", 1, false},
      {"a range one byte early", "bad-range", 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    new_config();
    leave_partial("client-a", build_a);
    if (HasFatalFailure()) return;
    const size_t have = read_file(temp()).size();
    crafted_server server;
    std::string why;
    if (!start_crafted(server, {"--mode", c.mode}, build_a, &why)) VIRELAN_MISSING_PEER(why);
    update_pass pass(*config_, server.port(), "client-a", build_a, true);

    EXPECT_TRUE(pass.run()) << pass.messages;

    EXPECT_TRUE(read_file(local("client-a")) == build_a);
    EXPECT_EQ(c.connections, server.connections());
    EXPECT_EQ(1u, occurrences(server.log(), "range bytes=" + std::to_string(have) + "-\n"))
        << server.log();
    EXPECT_EQ(
        c.restarted ? 1u : 0u,
        occurrences(pass.messages, "Restarting download of file 'client-a' from the beginning."))
        << pass.messages;
    EXPECT_FALSE(path_exists(record()));
  }
}

TEST_F(InterruptedDownloadTest, APartialDownloadOfAnotherEntryIsDiscarded) {
  leave_partial("client-a", build_a);
  if (HasFatalFailure()) return;
  crafted_server server;
  std::string why;
  if (!start_crafted(server, {"--mode", "ranged"}, build_b, &why)) VIRELAN_MISSING_PEER(why);
  update_pass pass(*config_, server.port(), "client-b", build_b, true);

  EXPECT_TRUE(pass.run()) << pass.messages;

  EXPECT_TRUE(read_file(local("client-b")) == build_b);
  EXPECT_EQ(std::string::npos, server.log().find("range ")) << server.log();
  EXPECT_EQ(1u, occurrences(pass.messages,
                            "Discarding an interrupted download that does not "
                            "belong to file 'client-b'."))
      << pass.messages;
}

namespace {
// The peak resident memory of this process so far, in KiB.
long long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}
}  // namespace

// A resume record that does not read as the entry's own is never trusted:
// one damaged on disk, or a file far past the size any record can have,
// starts the download from byte 0. The large one is read no further than
// resume_record_limit: a gigabyte in its place costs no memory.
TEST_F(InterruptedDownloadTest, ADamagedOrOversizeRecordStartsFromTheBeginning) {
  struct Case {
    const char *name;
    bool oversize;
  };
  for (const Case c : {Case{"damaged", false}, Case{"oversize", true}}) {
    SCOPED_TRACE(c.name);
    new_config();
    leave_partial("client-b", build_b);
    if (HasFatalFailure()) return;
    if (c.oversize) {
      // The entry's own record, then zeros to 1 GiB (a sparse file).
      ASSERT_EQ(0, truncate(record().c_str(), 1LL << 30));
    } else {
      std::string text = read_file(record());
      text.replace(text.size() / 2, 1, "#");
      write_file(record(), text);
    }
    crafted_server server;
    std::string why;
    if (!start_crafted(server, {"--mode", "ranged"}, build_b, &why)) VIRELAN_MISSING_PEER(why);
    update_pass pass(*config_, server.port(), "client-b", build_b, true);
    const long long peak_before = peak_kib();

    EXPECT_TRUE(pass.run()) << pass.messages;

    EXPECT_LT(peak_kib() - peak_before, 64 * 1024);
    EXPECT_TRUE(read_file(local("client-b")) == build_b);
    EXPECT_EQ(std::string::npos, server.log().find("range ")) << server.log();
    EXPECT_FALSE(path_exists(record()));
  }
}

// The bytes kept from a cut download are checked with the rest: a prefix that
// went bad on disk fails the whole file's SHA-256, the file is not installed,
// and nothing of it is kept for the next try, which fetches it whole.
TEST_F(InterruptedDownloadTest, ABadSpliceIsNeverInstalled) {
  leave_partial("client-a", build_a);
  if (HasFatalFailure()) return;
  std::string partial = read_file(temp());
  partial[partial.size() / 2] ^= 0x55;
  write_file(temp(), partial);
  crafted_server server;
  std::string why;
  if (!start_crafted(server, {"--mode", "ranged"}, build_a, &why)) VIRELAN_MISSING_PEER(why);

  {
    update_pass pass(*config_, server.port(), "client-a", build_a, true);
    EXPECT_FALSE(pass.run());
    EXPECT_NE(std::string::npos, pass.messages.find("File 'client-a' arrived with SHA-256 "))
        << pass.messages;
    EXPECT_EQ(0u, pass.pauses.size());
  }
  EXPECT_FALSE(path_exists(local("client-a")));
  EXPECT_FALSE(path_exists(record()));
  EXPECT_EQ("", read_file(temp()));

  update_pass again(*config_, server.port(), "client-a", build_a, true);
  EXPECT_TRUE(again.run()) << again.messages;
  EXPECT_TRUE(read_file(local("client-a")) == build_a);
  EXPECT_EQ(1u, occurrences(server.log(), "range ")) << server.log();
}

// The record beside the temporary file is the updater's own: a list entry of
// that name is never fetched over it.
TEST(ResumeRecordNameTest, TheRecordCannotBeAListEntry) {
  for (const char *name : {"download.tmp.part", "/download.tmp.part", "download.tmp.part.tmp"})
    EXPECT_EQ(0, ketu_is_safe_name(name)) << name;
}

// The list: a reset is tried again like a file, from the start.
TEST(ListRetryTest, TheListIsFetchedAgainAfterANetworkFailure) {
  const std::string list_name = "manifest_linux32_executables.txt.gz";
  const std::string content = "the client\n";
  const std::string list = loopback_peers::compress_text(
      sha256_hex(content) + " " + std::to_string(content.size()) + " client\n", true);
  crafted_server server;
  std::string why;
  if (!server.start(
          {"--failures", "2", "--route",
           std::string(root_path) + "/" + list_name + "=flaky:" + server.file("list.gz", list),
           "--route", std::string(root_path) + "/client=ok:" + server.file("client", content),
           "--mode", "404"},
          &why))
    VIRELAN_MISSING_PEER(why);
  std::vector<int> pauses;
  pauses_seen = &pauses;
  temp_dir config;
  local_update_run update(server.port(), config / "executables", list_name.c_str());
  update.settings.sleep_ms = record_pause;
  testing_support::log_capture log;

  const int result = update.run();

  pauses_seen = nullptr;
  EXPECT_EQ(1, result);
  EXPECT_EQ((std::vector<int>{2000, 4000}), pauses);
  EXPECT_NE(std::string::npos, log.text().find("Retrying download of file '" + list_name +
                                               "' in 2 s (attempt 2 of 3).\n"))
      << log.text();
  EXPECT_EQ(content, read_file(config / "executables" + "/client"));
}

}  // namespace
