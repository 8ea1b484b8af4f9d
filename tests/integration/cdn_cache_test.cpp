// Varnish as the CDN cache an admin puts in front of the update server: the
// admin's example nginx configuration (packaging/nginx-virelan-updates.conf)
// serves a directory published with virelan-make-list, and the launcher
// updates through a Varnish in front of it. Builds are kept by the cache
// (Cache-Control: public, max-age) and the list is not kept stale (no-cache):
// a publish while players update gives each player the old list and the old
// build or the new list and the new build. A resume through the cache gets
// the rest of the same version, and never another version's tail: Varnish
// answers If-Range itself, and a cache that ignores it is refused by the
// validator its 206 carries.
//
// The VCLs below are the ones the README's publishing section gives admins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <memory>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/cache_peers.h"
#include "integration/example_nginx.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/update_lists.h"
#include "updater/executable_updater.h"

namespace {

using cache_peers::varnish_server;
using loopback_peers::example_nginx;
using loopback_peers::find_program;
using loopback_peers::program_result;
using loopback_peers::run_program;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const char root_path[] = "/downloads/torvane_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";

// Varnish's built-in VCL (varnishd -b): an answer with Cache-Control:
// no-cache is never served from the cache (it is marked hit-for-miss), so
// every request for the list reaches the server.
const std::string builtin_vcl = "";

// Keeps the list but asks the server again on every request (If-None-Match,
// If-Modified-Since; nginx answers 304 while it is unchanged). With a TTL
// of 0 s Varnish 7.1 fetches the list whole every time, never with a
// condition, so the copy is fresh for 1 ms and then kept only to be
// revalidated.
const std::string revalidating_vcl =
    "vcl 4.1;\n"
    "backend origin { .host = \"127.0.0.1\"; .port = \"@BACKEND_PORT@\"; }\n"
    "sub vcl_backend_response {\n"
    "  if (beresp.http.Cache-Control ~ \"(?i)no-cache\") {\n"
    "    set beresp.ttl = 1ms;\n"
    "    set beresp.grace = 0s;\n"
    "    set beresp.keep = 1d;\n"
    "    return (deliver);\n"
    "  }\n"
    "}\n";

// A cache that drops If-Range and answers any Range from whatever copy it
// holds, as some caches do.
const std::string ignores_if_range_vcl =
    "vcl 4.1;\n"
    "backend origin { .host = \"127.0.0.1\"; .port = \"@BACKEND_PORT@\"; }\n"
    "sub vcl_recv {\n"
    "  unset req.http.If-Range;\n"
    "}\n";

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A hit: Varnish names this request and the one that stored the copy
// ("X-Varnish: 32770 3"); a miss names only this one.
bool answered_from_cache(const std::string &headers) {
  const std::string name = "\r\nX-Varnish: ";
  const size_t at = headers.find(name);
  if (at == std::string::npos) return false;
  const std::string value =
      headers.substr(at + name.size(), headers.find("\r\n", at + 2) - at - name.size());
  return value.find(' ') != std::string::npos;
}

int no_pause(int) { return 0; }
int no_beta() { return 0; }
int not_verbose() { return 0; }

// The example nginx with an empty published directory; each test starts the
// caches it needs in front of it.
class CdnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
    ASSERT_TRUE(loopback_peers::make_directories(published()));
  }

  // A new Varnish with `vcl` in place of the one before (an empty cache).
  void start_cache(const std::string &vcl) {
    cache_.reset();
    cache_.reset(new varnish_server);
    std::string why;
    if (!cache_->start(nginx_.port(), vcl, &why)) VIRELAN_MISSING_PEER(why);
  }

 public:  // for the publish a run's progress outlet makes
  std::string published() const { return nginx_.root() + root_path; }

  // Puts a build into the published directory, readable by nginx's worker.
  // `later` dates it a minute on, so that a file replaced within the same
  // second still gets another ETag (nginx's is the time and the size).
  void put_build(const std::string &name, const std::string &content, bool later = false) {
    const std::string path = published() + "/" + name;
    write_file(path, content);
    chmod(path.c_str(), 0644);
    if (later) {
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      const utimbuf times = {st.st_atime + 60, st.st_mtime + 60};
      ASSERT_EQ(0, utime(path.c_str(), &times));
    }
  }

  // A new list of the published directory, as an admin publishes.
  void make_list() {
    const program_result r =
        run_program({std::string(VIRELAN_BIN_DIR) + "/virelan-make-list", published()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    chmod((published() + "/" + list_name).c_str(), 0644);
  }

  const std::string build_5_ = update_lists::random_bytes(2 * 1024 * 1024 + 5, 55);
  const std::string build_6_ = update_lists::random_bytes(2 * 1024 * 1024 + 6, 66);

 protected:
  // The requests nginx logged for a file of the published directory, with
  // the status it answered: "GET /downloads/torvane_v3/<name> HTTP/1.1\" 200".
  // `from`: the size of the log before the requests that count.
  size_t origin_answers(const std::string &name, int status, size_t from = 0) const {
    return occurrences(nginx_.access_log().substr(from), std::string("\"GET ") + root_path + "/" +
                                                             name + " HTTP/1.1\" " +
                                                             std::to_string(status) + " ");
  }

  // One player's update run through the cache, in `executables`.
  int update(const std::string &executables, const update_run_outlets &outlets = {}) {
    local_update_run run(cache_->port(), executables, list_name);
    run.settings.sleep_ms = no_pause;
    run.settings.beta_mode = no_beta;
    run.settings.verbose_mode = not_verbose;
    run.outlets = outlets;
    return run.run();
  }

  example_nginx nginx_;
  std::unique_ptr<varnish_server> cache_;
  temp_dir players_;
};

TEST_F(CdnCacheTest, TheBuildIsFetchedFromTheServerOnceAndTheListEveryTime) {
  start_cache(builtin_vcl);
  if (IsSkipped() || HasFatalFailure()) return;
  put_build("client_v0005", build_5_);
  make_list();

  for (const char *player : {"first", "second"}) {
    SCOPED_TRACE(player);
    const std::string executables = players_ / player;
    EXPECT_EQ(1, update(executables));
    EXPECT_TRUE(read_file(executables + "/client_v0005") == build_5_);
  }

  EXPECT_EQ(1u, origin_answers("client_v0005", 200)) << nginx_.access_log();
  EXPECT_EQ(2u, origin_answers(list_name, 200)) << nginx_.access_log();
  // Varnish names the request and the one that stored the copy on a hit.
  const std::string curl = find_program({"/usr/bin/curl", "/usr/local/bin/curl"});
  if (curl.empty()) VIRELAN_MISSING_PEER("curl is not installed");
  const program_result r = run_program(
      {curl, "-sS", "-o", "/dev/null", "-D", "-",
       "http://127.0.0.1:" + std::to_string(cache_->port()) + root_path + "/client_v0005"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(answered_from_cache(r.out)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\r\nAge: ")) << r.out;
}

// An unchanged list costs a player a 304 through the cache as it does from
// the server. With the built-in VCL the list is never kept, so Varnish fetches
// it whole from nginx for each request and answers the launcher's
// If-None-Match from that copy; with the revalidating VCL Varnish asks nginx
// on its kept copy's validators and nginx sends no list either. A new list
// behind the cache is a whole list to the next start.
TEST_F(CdnCacheTest, AnUnchangedListIsA304ToThePlayerThroughTheCache) {
  put_build("client_v0005", build_5_);
  make_list();
  const std::string reused =
      "' not modified since the last start; using the copy kept on this computer.";
  const struct {
    const char *name;
    const std::string &vcl;
    int origin_status;  // what nginx answered for the unchanged list
  } cases[] = {
      {"built-in", builtin_vcl, 200},
      {"revalidating", revalidating_vcl, 304},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start_cache(c.vcl);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string executables = players_ / c.name;
    EXPECT_EQ(1, update(executables));
    size_t from = nginx_.access_log().size();
    {
      log_capture log;
      EXPECT_EQ(1, update(executables));
      EXPECT_NE(log.text().find(reused), std::string::npos) << log.text();
    }
    EXPECT_EQ(1u, origin_answers(list_name, c.origin_status, from)) << nginx_.access_log();
    EXPECT_EQ(c.origin_status == 304 ? 0u : 1u, origin_answers(list_name, 200, from))
        << nginx_.access_log();

    put_build("client_v0006", build_6_);
    make_list();
    from = nginx_.access_log().size();
    log_capture log;
    EXPECT_EQ(1, update(executables));
    EXPECT_EQ(log.text().find(reused), std::string::npos) << log.text();
    EXPECT_TRUE(read_file(executables + "/client_v0006") == build_6_);
    EXPECT_EQ(1u, origin_answers(list_name, 200, from)) << nginx_.access_log();
    ASSERT_EQ(0, ::unlink((published() + "/client_v0006").c_str()));
    make_list();
  }
}

// An admin publishes the next build while a player's run is in the middle of
// its download. That player finishes the build its list named; every run
// after the publish gets the new list and the new build, never the old list
// from the cache.
TEST_F(CdnCacheTest, APublishDuringAnUpdateGivesTheOldBuildOrTheNewOneNeverAMix) {
  const struct {
    const char *name;
    const std::string &vcl;
    bool revalidated;  // the list is kept and asked for with a condition
  } cases[] = {
      {"Varnish's built-in VCL", builtin_vcl, false},
      {"a VCL that keeps the list and revalidates it", revalidating_vcl, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start_cache(c.vcl);
    if (IsSkipped() || HasFatalFailure()) return;
    // The previous row's publish is taken back.
    unlink((published() + "/client_v0006").c_str());
    const size_t log_before = nginx_.access_log().size();
    temp_dir players;
    put_build("client_v0005", build_5_);
    make_list();
    const std::string early = players / "early", during = players / "during";
    ASSERT_EQ(1, update(early));
    ASSERT_TRUE(read_file(early + "/client_v0005") == build_5_);

    // The publish happens once this run has its list and is downloading.
    struct publish_on_first_progress {
      CdnCacheTest *test;
      bool done = false;
    } publisher{this};
    update_run_outlets outlets;
    outlets.user = &publisher;
    outlets.progress = [](void *user, const update_progress &) {
      auto *p = static_cast<publish_on_first_progress *>(user);
      if (p->done) return;
      p->done = true;
      p->test->put_build("client_v0006", p->test->build_6_);
      p->test->make_list();
    };
    EXPECT_EQ(1, update(during, outlets));
    ASSERT_TRUE(publisher.done);

    EXPECT_TRUE(read_file(during + "/client_v0005") == build_5_);
    EXPECT_NE(std::string::npos, read_file(during + "/update_manifest.lst").find("client_v0005"));
    EXPECT_FALSE(path_exists(during + "/client_v0006"));
    EXPECT_FALSE(path_exists(during + "/download.tmp"));
    // The next runs of both players take the new build.
    for (const std::string &executables : {early, during}) {
      SCOPED_TRACE(executables);
      EXPECT_EQ(1, update(executables));
      EXPECT_TRUE(read_file(executables + "/client_v0006") == build_6_);
    }
    // Revalidated: the second player's first run and its run after the
    // publish found the list unchanged; the first player's run after the
    // publish got the new one.
    EXPECT_EQ(c.revalidated ? 2u : 0u, origin_answers(list_name, 304, log_before))
        << nginx_.access_log();
  }
}

// A download cut short resumes through the cache with Range and If-Range.
TEST_F(CdnCacheTest, AResumeThroughTheCacheGetsTheRestOfTheSameVersionOnly) {
  const long long have = 700000;
  const std::string name = "client_v0007";
  const struct {
    const char *name;
    const std::string &vcl;
    bool changed;  // the file changed on the server and the cache was purged
    int status;    // what the resume is answered with
    bool resumed;  // download() took the answer
  } cases[] = {
      // Varnish cuts the range out of its copy; the server is not asked.
      {"the same version, from the cache", builtin_vcl, false, 206, true},
      // Varnish compares If-Range with its new copy and sends it whole.
      {"a changed file, a cache that honours If-Range", builtin_vcl, true, 200, true},
      // The 206 is a range of the new file: its ETag is not the one asked.
      {"a changed file, a cache that ignores If-Range", ignores_if_range_vcl, true, 206, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start_cache(c.vcl);
    if (IsSkipped() || HasFatalFailure()) return;
    temp_dir dir;
    put_build(name, build_5_);
    const std::string path = std::string(root_path) + "/" + name;
    vorn_http_downloader first;
    ASSERT_EQ(1, first.set_connection("127.0.0.1", cache_->port(), 0));
    ASSERT_EQ(1, first.download("127.0.0.1", path.c_str(), (dir / "whole").c_str()));
    const std::string validator = resume_validator(first.etag, first.last_modified);
    ASSERT_FALSE(validator.empty());
    const std::string held = build_5_.substr(0, have);
    write_file(dir / "partial", held);
    const std::string &now = c.changed ? build_6_ : build_5_;
    if (c.changed) {
      put_build(name, build_6_.substr(0, build_5_.size()), true);
      const program_result ban = cache_->admin({"ban", "req.url", "~", "."});
      ASSERT_EQ(0, ban.status) << ban.out << ban.err;
    }
    const size_t origin_before = origin_answers(name, 200) + origin_answers(name, 206);

    vorn_http_downloader d;
    ASSERT_EQ(1, d.set_connection("127.0.0.1", cache_->port(), 0));
    d.expected_size = static_cast<long long>(build_5_.size());
    d.resume_from = have;
    d.if_range = validator.c_str();
    log_capture log;
    const int result = d.download("127.0.0.1", path.c_str(), (dir / "partial").c_str());

    EXPECT_EQ(c.status, d.status);
    if (c.resumed) {
      EXPECT_EQ(1, result) << log.text();
      EXPECT_TRUE(read_file(dir / "partial") == now.substr(0, build_5_.size()));
    } else {
      EXPECT_EQ(0, result);
      EXPECT_EQ(vorn_http_downloader::failed_range, d.failure);
      EXPECT_NE(validator, d.etag);
      EXPECT_TRUE(read_file(dir / "partial") == held);
    }
    // The unchanged file came out of the cache; a changed one was fetched
    // once more from the server.
    EXPECT_EQ(c.changed ? 1u : 0u,
              origin_answers(name, 200) + origin_answers(name, 206) - origin_before)
        << nginx_.access_log();
  }
}

}  // namespace
