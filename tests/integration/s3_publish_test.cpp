// packaging/publish-s3.sh against a real S3-compatible store on loopback:
// s3rver from the npm registry (tests/peers/, installed by scripts/deps),
// written to by Debian's rclone and read over plain HTTP by curl and by the
// launcher's update run, as players read a bucket behind a CDN.
//
// What the store does, seen here (s3rver 3.7.1): anonymous GETs of objects
// over path-style URLs (http://127.0.0.1:PORT/BUCKET/KEY) are answered
// without any bucket policy; the Cache-Control given at upload comes back on
// each GET, with an ETag (the MD5 of the bytes in quotes) and Last-Modified;
// one Range gets a 206, and If-None-Match of the current ETag a 304 (which
// carries neither ETag nor Cache-Control). It ignores If-Range: a Range with
// a stale validator still gets a 206 of the new bytes, where nginx sends the
// whole file. The launcher's resume stays safe there only because each file
// is checked against its listed size (and, with a key, SHA-256) and builds
// are never replaced in place, which the recipe enforces.
//
// The order of the uploads is read from s3rver's own log ("Stored object
// "KEY" ..." once an upload is complete), the store's view of it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/minisign_peer.h"
#include "integration/update_lists.h"
#include "updater/file_manifest.h"

namespace {

using loopback_peers::child_process;
using loopback_peers::find_program;
using loopback_peers::make_directories;
using loopback_peers::program_result;
using loopback_peers::run_program;
using testing_support::log_capture;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const std::string recipe = std::string(VIRELAN_SOURCE_DIR) + "/packaging/publish-s3.sh";
const std::string make_list_tool = std::string(VIRELAN_BIN_DIR) + "/virelan-make-list";
const std::string s3rver_bin =
    std::string(VIRELAN_SOURCE_DIR) + "/tests/peers/node_modules/s3rver/bin/s3rver.js";
const char list_name[] = "manifest_linux32_executables.txt.gz";
const char signature_name[] = "manifest_linux32_executables.txt.gz.minisig";
const char bucket[] = "games";
// The remote the recipe is given, configured through RCLONE_CONFIG_STORE_*.
const char remote[] = "store";
const char build_cache[] = "public, max-age=31536000, immutable";
const char list_cache[] = "no-cache";
// node takes about a second to load s3rver on this machine; a loaded CI
// machine may take several.
constexpr int store_start_seconds = 20;
// An rclone run against loopback takes well under a second.
constexpr int publish_timeout_s = 60;

// s3rver on a free loopback port, with one bucket and its data in a
// temporary directory; its log (stdout) goes to a file the test reads.
class s3_store {
 public:
  bool start(std::string *why) {
    const std::string node = find_program({"/usr/bin/node", "/usr/local/bin/node"});
    if (node.empty()) {
      *why = "node is not installed (Debian package nodejs)";
      return false;
    }
    if (access(s3rver_bin.c_str(), R_OK) != 0) {
      *why = "s3rver is not installed in tests/peers (run scripts/deps)";
      return false;
    }
    make_directories(dir_ / "data");
    // Port 0: s3rver names the port it got in its first log line.
    // clang-format off
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", log_path(),
        node, s3rver_bin, "-d", dir_ / "data", "-a", "127.0.0.1", "-p", "0",
        "--no-vhost-buckets", "--configure-bucket", bucket};
    // clang-format on
    if (!process_.start(argv, "", dir_ / "stderr.log")) {
      *why = "cannot start node";
      return false;
    }
    const std::string marker = "S3rver listening on 127.0.0.1:";
    testing_support::eventually(store_start_seconds, [&] {
      const std::string log = read_file(log_path());
      const size_t at = log.find(marker);
      if (at != std::string::npos) port_ = std::atoi(log.c_str() + at + marker.size());
      return port_ > 0 || !process_.running();
    });
    if (port_ > 0) return true;
    *why = "s3rver did not start: " + read_file(log_path());
    return false;
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The object's URL, a blank in the key sent as %20.
  std::string url(const std::string &key) const {
    std::string path;
    for (char c : key) path += c == ' ' ? std::string("%20") : std::string(1, c);
    return endpoint() + "/" + bucket + "/" + path;
  }
  // The keys of the uploads the store completed, in the order it completed
  // them.
  std::vector<std::string> stored_keys() const {
    std::vector<std::string> keys;
    const std::string log = read_file(log_path()), marker = "Stored object \"";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
      at += marker.size();
      keys.push_back(log.substr(at, log.find('"', at) - at));
    }
    return keys;
  }
  std::string log() const { return read_file(log_path()); }

 private:
  std::string log_path() const { return dir_ / "s3rver.log"; }

  temp_dir dir_;
  child_process process_;
  int port_ = -1;
};

// One GET over plain HTTP by curl, as a player's launcher or a CDN asks.
struct http_answer {
  int status = 0;
  std::string cache_control;  // "" when none
  std::string body;
};

http_answer http_get(const std::string &url) {
  temp_dir dir;
  http_answer answer;
  const program_result r =
      run_program({"curl", "-sS", "-D", dir / "headers", "-o", dir / "body", url});
  EXPECT_EQ(r.status, 0) << url << ": " << r.err;
  const std::string headers = read_file(dir / "headers");
  if (headers.compare(0, 5, "HTTP/") == 0) answer.status = std::atoi(headers.c_str() + 9);
  std::string lower = headers;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const size_t at = lower.find("\ncache-control: ");
  if (at != std::string::npos) {
    const size_t from = at + 16;
    answer.cache_control = headers.substr(from, headers.find('\r', from) - from);
  }
  answer.body = read_file(dir / "body");
  return answer;
}

// Members are public: the table of spoilt directories reaches them from its
// functions.
class S3PublishTest : public testing::Test {
 public:
  void SetUp() override {
    if (find_program({"/usr/bin/rclone", "/usr/local/bin/rclone"}).empty())
      VIRELAN_MISSING_PEER("rclone is not installed (Debian package rclone)");
    if (find_program({"/usr/bin/curl"}).empty())
      VIRELAN_MISSING_PEER("curl is not installed (Debian package curl)");
    REQUIRE_MINISIGN();
    std::string why;
    if (!store_.start(&why)) VIRELAN_MISSING_PEER(why);
    // The remote as an admin sets one up in the environment; the user's own
    // rclone configuration is kept out.
    const std::map<std::string, std::string> environment = {
        {"RCLONE_CONFIG", dir_ / "no-rclone.conf"},
        {"RCLONE_CONFIG_STORE_TYPE", "s3"},
        {"RCLONE_CONFIG_STORE_PROVIDER", "Other"},
        {"RCLONE_CONFIG_STORE_ENDPOINT", store_.endpoint()},
        {"RCLONE_CONFIG_STORE_ACCESS_KEY_ID", "S3RVER"},
        {"RCLONE_CONFIG_STORE_SECRET_ACCESS_KEY", "S3RVER"},
        {"RCLONE_CONFIG_STORE_FORCE_PATH_STYLE", "true"},
    };
    for (const auto &variable : environment)
      setenv(variable.first.c_str(), variable.second.c_str(), 1);
    key_ = minisign_peer::make_key_pair(dir_.path(), "admin");
    publish_dir_ = dir_ / "publish";
    make_directories(publish_dir_);
  }

  // Puts `content` at `name` in the published directory.
  void put(const std::string &name, const std::string &content) {
    const std::string path = publish_dir_ + "/" + name;
    make_directories(path.substr(0, path.rfind('/')));
    write_file(path, content);
  }

  // virelan-make-list over the directory, signed with the admin's key. Waits
  // for the next second first: the launcher refuses a different list under
  // the timestamp of one it accepted.
  void make_list() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const program_result r =
        run_program({make_list_tool, publish_dir_, "--sign", key_.secret_path});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  program_result publish(const std::string &prefix, bool prune = false) {
    std::vector<std::string> argv = {"bash", recipe};
    if (prune) argv.push_back("--prune");
    argv.insert(argv.end(), {publish_dir_, remote, bucket, prefix});
    return run_program(argv, publish_timeout_s);
  }

  std::string local(const std::string &name) const { return read_file(publish_dir_ + "/" + name); }

  // The key's position in the store's log of completed uploads, or -1.
  long upload_index(const std::string &key) const {
    const std::vector<std::string> keys = store_.stored_keys();
    const auto at = std::find(keys.begin(), keys.end(), key);
    return at == keys.end() ? -1 : at - keys.begin();
  }

  temp_dir dir_;
  s3_store store_;
  minisign_peer::key_pair key_;
  std::string publish_dir_;
};

TEST_F(S3PublishTest, BuildsGoUpBeforeTheListAndTheListBeforeItsSignatureEachWithItsCaching) {
  const std::vector<std::string> builds = {"client_v0001", "client_v0001beta",
                                           "data/level one.pak"};
  for (size_t i = 0; i < builds.size(); ++i)
    put(builds[i], update_lists::random_bytes(40 * 1024 + i, static_cast<unsigned>(i + 1)));
  // A leftover of an interrupted virelan-make-list.
  put(".virelan-make-list.Ab12Cd", "half a list");
  make_list();
  // Debian's rclone refuses to start with this set unless the recipe hands
  // it over to rclone's own option.
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (access(bundle.c_str(), R_OK) == 0) setenv("AWS_CA_BUNDLE", bundle.c_str(), 1);
  const program_result r = publish("torvane/v3");
  unsetenv("AWS_CA_BUNDLE");
  ASSERT_EQ(r.status, 0) << r.out << r.err << store_.log();

  const struct {
    std::string name;
    const char *cache_control;
  } objects[] = {{builds[0], build_cache},
                 {builds[1], build_cache},
                 {builds[2], build_cache},
                 {list_name, list_cache},
                 {signature_name, list_cache}};
  for (const auto &o : objects) {
    SCOPED_TRACE(o.name);
    const http_answer a = http_get(store_.url("torvane/v3/" + o.name));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == local(o.name)) << "the bytes differ";
    EXPECT_EQ(a.cache_control, o.cache_control);
  }
  EXPECT_EQ(http_get(store_.url("torvane/v3/.virelan-make-list.Ab12Cd")).status, 404);

  const long list_at = upload_index(std::string("torvane/v3/") + list_name);
  const long signature_at = upload_index(std::string("torvane/v3/") + signature_name);
  for (const std::string &build : builds) {
    const long build_at = upload_index("torvane/v3/" + build);
    EXPECT_GE(build_at, 0) << build << " was never stored";
    EXPECT_LT(build_at, list_at) << build << " was stored after the list\n" << store_.log();
  }
  EXPECT_LT(list_at, signature_at) << store_.log();
}

TEST_F(S3PublishTest, LauncherUpdatesFromTheBucketToEachNewBuild) {
  temp_dir home;
  local_update_run update(0, home / "executables", list_name);
  const std::string source = store_.url("torvane/v3/");
  update.settings.sources = source.c_str();
  update.settings.public_keys = key_.line.c_str();

  const struct {
    const char *build;
    unsigned seed;
  } releases[] = {{"client_v0001", 1}, {"client_v0002", 2}};
  for (const auto &release : releases) {
    SCOPED_TRACE(release.build);
    const std::string bytes = update_lists::random_bytes(70 * 1024, release.seed);
    put(release.build, bytes);
    make_list();
    const program_result r = publish("torvane/v3");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    log_capture log;
    EXPECT_EQ(update.run(), update_run_done) << log.text();
    EXPECT_TRUE(read_file(home / "executables/" + release.build) == bytes) << log.text();
    ketu_file_manifest manifest;
    ASSERT_GT(manifest.load_file(update.manifest().c_str()), 0);
    const ketu_file_entry *entry = manifest.find_entry(release.build);
    ASSERT_NE(entry, nullptr) << "not recorded";
    EXPECT_EQ(entry->size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(std::string(entry->hash), update_lists::sha256_hex(bytes));
  }
  // Only what changed went up again: the first build once, the list twice.
  const std::vector<std::string> keys = store_.stored_keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "torvane/v3/client_v0001"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), std::string("torvane/v3/") + list_name), 2);
}

// A publish that would leave the bucket with a list naming a file it does
// not hold, or a build replaced in place, stops before the list goes up: the
// live list and signature stay the ones before.
TEST_F(S3PublishTest, PublishStopsBeforeTheListWhenItCannotBeWhole) {
  const struct {
    const char *name;
    // Spoils the directory after a good publish of client_v0001.
    void (*spoil)(S3PublishTest *test);
    const char *says;  // a piece of the recipe's or rclone's words
  } cases[] = {
      {"a listed file removed after the list was made",
       [](S3PublishTest *t) {
         t->put("client_v0002", "the second build");
         t->make_list();
         unlink((t->publish_dir_ + "/client_v0002").c_str());
       },
       "names client_v0002, which is not in"},
      {"a listed file grown after the list was made",
       [](S3PublishTest *t) {
         t->put("client_v0002", "the second build");
         t->make_list();
         t->put("client_v0002", "the second build, rebuilt");
       },
       "gives client_v0002 16 bytes"},
      {"a published build rebuilt in place at the same size",
       [](S3PublishTest *t) {
         std::string bytes = t->local("client_v0001");
         bytes[0] = static_cast<char>(bytes[0] ^ 1);
         t->put("client_v0001", bytes);
         t->make_list();
       },
       "immutable file modified"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "case" + std::to_string(n++);
    temp_dir fresh;
    publish_dir_ = fresh / "publish";
    make_directories(publish_dir_);
    put("client_v0001", update_lists::random_bytes(4096, 7));
    make_list();
    ASSERT_EQ(publish(prefix).status, 0);
    const std::string list = local(list_name), signature = local(signature_name);

    c.spoil(this);
    const program_result r = publish(prefix);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(http_get(store_.url(prefix + "/" + list_name)).body == list);
    EXPECT_TRUE(http_get(store_.url(prefix + "/" + signature_name)).body == signature);
  }
}

TEST_F(S3PublishTest, PruneRemovesOnlyWhatTheLiveListNoLongerNames) {
  put("client_v0001", "the first build");
  make_list();
  ASSERT_EQ(publish("v3").status, 0);
  unlink((publish_dir_ + "/client_v0001").c_str());
  put("client_v0002", "the second build");
  make_list();

  // The bucket still lists client_v0001: nothing may go yet.
  program_result r = publish("v3", true);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("publish it before pruning"), std::string::npos) << r.err;
  EXPECT_EQ(http_get(store_.url("v3/client_v0001")).status, 200);

  ASSERT_EQ(publish("v3").status, 0);
  EXPECT_EQ(http_get(store_.url("v3/client_v0001")).status, 200) << "a publish deleted a build";
  r = publish("v3", true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(http_get(store_.url("v3/client_v0001")).status, 404);
  for (const std::string &name :
       {std::string("client_v0002"), std::string(list_name), std::string(signature_name)}) {
    const http_answer a = http_get(store_.url("v3/" + name));
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_TRUE(a.body == local(name)) << name;
  }
}

}  // namespace
