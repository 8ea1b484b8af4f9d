// Update runs through Debian's tinyproxy on loopback, chosen by http_proxy
// (or HTTP_PROXY, or ALL_PROXY) as a player sets it: the list and the file
// arrive through the proxy (its log shows both requests), no_proxy sends them
// past it, and a proxy that is down or refuses fails the run with a line that
// names it (never its password). The same through Debian's squid, a caching
// proxy: an update run, a resumed download (Range and If-Range through it)
// and NO_PROXY.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/cache_peers.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/update_lists.h"
#include "updater/executable_updater.h"

namespace {

using cache_peers::squid_server;
using loopback_peers::compress_text;
using loopback_peers::nginx_server;
using loopback_peers::tinyproxy_server;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;

const char root_path[] = "/downloads/torvane_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";
const std::string build = "the client, fetched through a proxy\n";

int no_pause(int) { return 0; }

// Unsets the six proxy variables for one test, sets `proxy` (a variable's
// name) to `url` and no_proxy to `no_proxy` when given, and puts all back.
class proxy_environment {
 public:
  proxy_environment(const char *proxy, const std::string &url, const char *no_proxy = nullptr) {
    for (const char *name : names_) {
      const char *value = getenv(name);
      saved_.push_back(value != nullptr ? value : "");
      had_.push_back(value != nullptr);
      unsetenv(name);
    }
    setenv(proxy, url.c_str(), 1);
    if (no_proxy != nullptr) setenv("no_proxy", no_proxy, 1);
  }
  ~proxy_environment() {
    for (size_t i = 0; i < 6; ++i) {
      if (had_[i])
        setenv(names_[i], saved_[i].c_str(), 1);
      else
        unsetenv(names_[i]);
    }
  }

 private:
  const char *names_[6] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  std::vector<std::string> saved_;
  std::vector<bool> had_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
    nginx_.publish(std::string(root_path + 1) + "/client", build);
    nginx_.publish(
        std::string(root_path + 1) + "/" + list_name,
        compress_text("0123456789abcdef0123 " + std::to_string(build.size()) + " client\n", true));
  }

  int run() {
    local_update_run update(nginx_.port(), executables_, list_name);
    update.settings.sleep_ms = no_pause;
    return update.run();
  }
  std::string through(const std::string &path) const {
    return "GET http://127.0.0.1:" + std::to_string(nginx_.port()) + root_path + "/" + path +
           " HTTP/1.1";
  }

  nginx_server nginx_;
  temp_dir config_;
  const std::string executables_ = config_ / "executables";
};

TEST_F(ProxyTest, TheListAndTheFileComeThroughTheProxy) {
  const struct {
    const char *name;
    const char *user;  // what the proxy requires ("" nothing)
    const char *credentials;
    const char *variable;  // the one variable set
  } cases[] = {
      {"http_proxy", "", "", "http_proxy"},
      {"HTTP_PROXY alone", "", "", "HTTP_PROXY"},
      {"ALL_PROXY alone", "", "", "ALL_PROXY"},
      {"a proxy that asks for a password", "alice", "alice:s3cret@", "http_proxy"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tinyproxy_server proxy;
    std::string why;
    if (!proxy.start(c.user, "s3cret", &why)) VIRELAN_MISSING_PEER(why);
    const std::string url =
        std::string("http://") + c.credentials + "127.0.0.1:" + std::to_string(proxy.port());
    proxy_environment environment(c.variable, url);
    unlink((executables_ + "/client").c_str());
    unlink((executables_ + "/update_manifest.lst").c_str());

    EXPECT_EQ(1, run());

    EXPECT_EQ(build, read_file(executables_ + "/client"));
    EXPECT_TRUE(testing_support::eventually(5, [&] {
      return proxy.log().find(through(list_name)) != std::string::npos &&
             proxy.log().find(through("client")) != std::string::npos;
    })) << proxy.log();
  }
}

TEST_F(ProxyTest, HostsInNoProxyAreFetchedDirectly) {
  tinyproxy_server proxy;
  std::string why;
  if (!proxy.start("", "", &why)) VIRELAN_MISSING_PEER(why);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  proxy_environment environment("http_proxy", url, "localhost, 127.0.0.0/8");

  EXPECT_EQ(1, run());

  EXPECT_EQ(build, read_file(executables_ + "/client"));
  EXPECT_EQ(std::string::npos, proxy.log().find("Request")) << proxy.log();
}

// The run fails as an unreachable server fails: the list is not fetched,
// nothing on disk changes, and the log names the proxy without its password.
TEST_F(ProxyTest, AProxyThatIsDownOrRefusesFailsTheRunClearly) {
  tinyproxy_server strict;
  std::string why;
  if (!strict.start("alice", "s3cret", &why)) VIRELAN_MISSING_PEER(why);
  const int closed_port = loopback_peers::free_loopback_port();
  const struct {
    const char *name;
    const char *variable;
    std::string url;
    std::string line;
  } cases[] = {
      {"nothing listens", "http_proxy",
       "http://alice:topsecret@127.0.0.1:" + std::to_string(closed_port),
       "connect to the proxy '127.0.0.1:" + std::to_string(closed_port) + "' failed."},
      {"wrong password", "http_proxy",
       "http://alice:topsecret@127.0.0.1:" + std::to_string(strict.port()),
       // tinyproxy answers a wrong password with 401, a missing one with 407.
       " through the proxy '127.0.0.1:" + std::to_string(strict.port()) + "'."},
      {"an unsupported scheme", "http_proxy", "socks5://127.0.0.1:1080",
       "the http_proxy setting cannot be used: only http:// proxies are supported."},
      // A socks all_proxy must not send the update out directly.
      {"an unsupported scheme in all_proxy", "all_proxy", "socks5://127.0.0.1:1080",
       "the all_proxy setting cannot be used: only http:// proxies are supported."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    proxy_environment environment(c.variable, c.url);
    log_capture log;

    EXPECT_EQ(0, run());

    EXPECT_NE(std::string::npos, log.text().find(c.line)) << log.text();
    EXPECT_NE(std::string::npos,
              log.text().find(std::string("Error fetching update file '") + list_name +
                              "' from remote server, aborting update."));
    EXPECT_EQ(std::string::npos, log.text().find("topsecret")) << log.text();
    EXPECT_FALSE(path_exists(executables_ + "/client"));
  }
}

// squid in front of the same nginx. Its access log has one line per request:
// "... TCP_MISS/200 <bytes> GET http://127.0.0.1:<port>/... - HIER_DIRECT/...".
class SquidTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (!squid_.start(&why)) VIRELAN_MISSING_PEER(why);
  }

  std::string squid_url() const { return "http://127.0.0.1:" + std::to_string(squid_.port()); }
  std::string url_of(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + root_path + "/" + path;
  }
  // squid logged a GET of `path` answered with `status`.
  bool squid_logged(const std::string &path, int status) const {
    const std::string log = squid_.access_log();
    const std::string request = " GET " + url_of(path) + " ";
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
      const size_t line = log.rfind('\n', at) + 1;  // npos + 1: the first line
      if (log.substr(line, at - line).find("/" + std::to_string(status) + " ") != std::string::npos)
        return true;
    }
    return false;
  }

  squid_server squid_;
};

TEST_F(SquidTest, AnUpdateRunThroughSquidInstallsTheBuild) {
  proxy_environment environment("http_proxy", squid_url());

  EXPECT_EQ(1, run());

  EXPECT_EQ(build, read_file(executables_ + "/client"));
  EXPECT_TRUE(testing_support::eventually(5, [&] {
    return squid_logged(list_name, 200) && squid_logged("client", 200);
  })) << squid_.access_log();
}

// A download cut short is resumed through squid with Range and If-Range: the
// rest of the same file comes as a 206 and is appended; when the file changed
// on the server meanwhile, the answer is the whole new file, never the new
// file's tail after the old one's head.
TEST_F(SquidTest, AResumeThroughSquidGetsTheRestOrTheWholeChangedFile) {
  const std::string first = update_lists::random_bytes(1024 * 1024 + 7, 21);
  const std::string second = update_lists::random_bytes(first.size(), 22);
  const long long have = 400000;
  const struct {
    const char *name;
    bool changed;
    int status;
  } cases[] = {
      {"the same file", false, 206},
      {"the file changed on the server", true, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("big-") + (c.changed ? "changed" : "same");
    nginx_.publish(std::string(root_path + 1) + "/" + name, first);
    // The held bytes came straight from the server: squid holds no copy
    // that could answer in its place.
    temp_dir dir;
    vorn_http_downloader direct;
    direct.proxy_from_environment = 0;
    ASSERT_EQ(1, direct.set_connection("127.0.0.1", nginx_.port(), 0));
    ASSERT_EQ(1, direct.download("127.0.0.1", (std::string(root_path) + "/" + name).c_str(),
                                 (dir / "whole").c_str()));
    const std::string validator = direct.etag;
    ASSERT_FALSE(validator.empty());
    testing_support::write_file(dir / "partial", first.substr(0, have));
    if (c.changed) {
      nginx_.publish(std::string(root_path + 1) + "/" + name, second);
      // nginx's ETag is the time and the size: a later time makes it another.
      const std::string path = nginx_.root() + root_path + "/" + name;
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      const utimbuf later = {st.st_atime + 60, st.st_mtime + 60};
      ASSERT_EQ(0, utime(path.c_str(), &later));
    }
    proxy_environment environment("http_proxy", squid_url());
    vorn_http_downloader d;
    ASSERT_EQ(1, d.set_connection("127.0.0.1", nginx_.port(), 0));
    d.expected_size = static_cast<long long>(first.size());
    d.resume_from = have;
    d.if_range = validator.c_str();

    EXPECT_EQ(1, d.download("127.0.0.1", (std::string(root_path) + "/" + name).c_str(),
                            (dir / "partial").c_str()));

    EXPECT_EQ(c.status, d.status);
    EXPECT_TRUE(read_file(dir / "partial") == (c.changed ? second : first));
    EXPECT_TRUE(testing_support::eventually(5, [&] { return squid_logged(name, c.status); }))
        << squid_.access_log();
  }
}

TEST_F(SquidTest, AHostInNoProxyBypassesSquid) {
  proxy_environment environment("HTTP_PROXY", squid_url());
  setenv("NO_PROXY", "127.0.0.1", 1);  // put back by `environment`

  EXPECT_EQ(1, run());

  EXPECT_EQ(build, read_file(executables_ + "/client"));
  // squid logs every request it forwards (and the start-up's probe, which
  // sent none, as "error:transaction-end-before-headers").
  EXPECT_EQ(std::string::npos, squid_.access_log().find(" GET ")) << squid_.access_log();
}

}  // namespace
