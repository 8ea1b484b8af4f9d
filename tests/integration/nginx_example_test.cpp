// The game admin's example nginx configuration (packaging/nginx-virelan-updates.conf)
// run for real: its server block, with only the listen lines and the root
// replaced, serves a directory published with virelan-make-list to the
// launcher's update run and to curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/example_nginx.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "updater/executable_updater.h"

namespace {

using loopback_peers::example_nginx;
using loopback_peers::find_program;
using loopback_peers::make_directories;
using loopback_peers::program_result;
using loopback_peers::run_program;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const char root_path[] = "/downloads/torvane_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";

std::string repeated(const std::string &piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int no_beta() { return 0; }
int not_verbose() { return 0; }
void record_progress(void *user, const update_progress &report) {
  static_cast<std::vector<double> *>(user)->push_back(report.percent);
}

// The example serving a directory of two plain builds, published with
// virelan-make-list as an admin would.
class NginxExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
    const std::string published = nginx_.root() + root_path;
    ASSERT_TRUE(make_directories(published));
    for (const auto &build :
         {std::make_pair("client_v0005", old_build_), std::make_pair("client_v0006", new_build_)}) {
      write_file(published + "/" + build.first, build.second);
      chmod((published + "/" + build.first).c_str(), 0644);
    }
    const program_result r =
        run_program({std::string(VIRELAN_BIN_DIR) + "/virelan-make-list", published});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  example_nginx nginx_;
  const std::string old_build_ = repeated("client build 5\n", 1000);
  // Large enough to arrive in many pieces through sendfile.
  const std::string new_build_ = repeated("client build 6, a longer one\n", 100000);
};

TEST_F(NginxExampleTest, LauncherInstallsTheNewestBuildAndIsUpToDateOnTheNextRun) {
  temp_dir config;
  const std::string executables = config / "executables";
  local_update_run update(nginx_.port(), executables, list_name);
  update.settings.beta_mode = no_beta;
  update.settings.verbose_mode = not_verbose;
  update.outlets.progress = record_progress;
  auto run = [&](std::vector<double> *progress) {
    update.outlets.user = progress;
    return update.run();
  };
  std::vector<double> first_progress, second_progress;
  log_capture log;

  EXPECT_EQ(run(&first_progress), 1);
  const std::string first_log = log.text();
  EXPECT_EQ(run(&second_progress), 1);

  EXPECT_NE(first_log.find("One file to update.\n"), std::string::npos) << first_log;
  EXPECT_TRUE(read_file(executables + "/client_v0006") == new_build_);
  EXPECT_FALSE(path_exists(executables + "/client_v0005"));
  ASSERT_FALSE(first_progress.empty());
  EXPECT_DOUBLE_EQ(first_progress.back(), 100.0);
  const std::string second_log = log.text().substr(first_log.size());
  EXPECT_NE(second_log.find("Everything appears to be up to date already.\n"), std::string::npos)
      << second_log;
  EXPECT_TRUE(second_progress.empty());
}

// The headers a cache or CDN in front of the server goes by, and what is
// never served, as curl sees them (asking for gzip, as a browser would).
TEST_F(NginxExampleTest, ListIsRevalidatedBuildsMayBeCachedAndHiddenFilesAreNotServed) {
  const std::string curl = find_program({"/usr/bin/curl", "/usr/local/bin/curl"});
  if (curl.empty()) VIRELAN_MISSING_PEER("curl is not installed");
  const std::string published = nginx_.root() + root_path;
  // What an interrupted virelan-make-list would leave behind.
  write_file(published + "/.virelan-make-list.tmp", "half a list");
  chmod((published + "/.virelan-make-list.tmp").c_str(), 0644);
  write_file(published + "/" + list_name + ".minisig", "a signature\n");
  chmod((published + "/" + list_name + ".minisig").c_str(), 0644);
  const struct {
    std::string path;
    std::string status;
    std::vector<std::string> present;  // header lines, in lower case
    std::vector<std::string> absent;   // header names, in lower case
  } cases[] = {
      {std::string(root_path) + "/" + list_name,
       "200",
       {"content-type: application/octet-stream", "cache-control: no-cache"},
       {"content-encoding:", "max-age"}},
      // The list's signature changes with it.
      {std::string(root_path) + "/" + list_name + ".minisig",
       "200",
       {"content-type: application/octet-stream", "cache-control: no-cache"},
       {"content-encoding:", "max-age"}},
      {std::string(root_path) + "/client_v0006",
       "200",
       {"content-type: application/octet-stream", "cache-control: public, max-age=86400",
        "content-length: " + std::to_string(new_build_.size())},
       {"content-encoding:"}},
      // A build listed before it was uploaded: the miss is not kept.
      {std::string(root_path) + "/client_v0007", "404", {}, {"cache-control:"}},
      {std::string(root_path) + "/.virelan-make-list.tmp", "404", {}, {}},
      // No listing of what is published.
      {std::string(root_path) + "/", "403", {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const program_result r = run_program(
        {curl, "-sS", "-o", "/dev/null", "-D", "-", "-H", "Accept-Encoding: gzip, deflate",
         "http://127.0.0.1:" + std::to_string(nginx_.port()) + c.path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string headers = lower(r.out);

    EXPECT_EQ(headers.substr(0, 13), "http/1.1 " + c.status + " ") << r.out;
    for (const std::string &line : c.present)
      EXPECT_NE(headers.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << r.out;
    for (const std::string &name : c.absent)
      EXPECT_EQ(headers.find(name), std::string::npos) << name << "\n" << r.out;
  }
}

}  // namespace
