// Redirects, as a CDN and a moved folder send them, from a real nginx on
// loopback: the downloader follows 301, 302, 303, 307 and 308 (absolute,
// "//host", "/path" and relative targets, to another port and from plain
// HTTP up to HTTPS), takes the body from the last hop byte for byte, and
// refuses a chain longer than its limit, a loop and a step from HTTPS down to
// plain HTTP without writing a byte. A resumed download follows the redirect
// again with its Range and If-Range, and an update run installs from a
// source whose files are redirected to an edge folder.
#include <gtest/gtest.h>

#include <string>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/test_certificates.h"
#include "integration/tls_suite.h"
#include "integration/update_lists.h"
#include "net/tls_startup.h"
#include "updater/executable_updater.h"

namespace {

using loopback_peers::nginx_server;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;

struct redirect_peers {
  test_certificates::key_pair good;
  nginx_server nginx;
  int plain = 0, other = 0, tls = 0;
  std::string content = update_lists::random_bytes(200 * 1024 + 11, 5);

  bool start(std::string *why) {
    test_certificates::authority *trusted = test_certificates::trusted_authority(why);
    if (trusted == nullptr ||
        !trusted->issue("good", "DNS:localhost,IP:127.0.0.1", "", "", &good, why))
      return false;
    plain = loopback_peers::free_loopback_port();
    other = loopback_peers::free_loopback_port();
    tls = loopback_peers::free_loopback_port();
    nginx.publish("files/file.bin", content);
    return nginx.start_servers(servers(), plain, why);
  }

  std::string servers() const {
    const std::string p = std::to_string(plain), o = std::to_string(other), t = std::to_string(tls);
    // Relative targets go out as they are written.
    const std::string common = "    root @ROOT@;\n    absolute_redirect off;\n";
    std::string chain;
    for (int i = 1; i <= 5; ++i)
      chain += "    location = /chain/" + std::to_string(i) + " { return 302 /chain/" +
               std::to_string(i + 1) + "; }\n";
    return "  server {\n    listen 127.0.0.1:" + p + ";\n" + common +
           "    location = /r301 { return 301 /files/file.bin; }\n"
           "    location = /r302 { return 302 http://127.0.0.1:" +
           o +
           "/files/file.bin; }\n"
           "    location = /r303 { return 303 //127.0.0.1:" +
           o +
           "/files/file.bin; }\n"
           "    location = /dir/r307 { return 307 ../files/file.bin; }\n"
           "    location = /r308 { return 308 https://localhost:" +
           t +
           "/files/file.bin; }\n"
           "    location = /no-location { return 302; }\n"
           "    location = /loop { return 302 /loop; }\n"
           // Longer than the 2 KiB the reader keeps of a Location.
           "    location = /too-long { return 302 /files/file.bin?" +
           std::string(2100, 'q') +
           "; }\n"
           "    location /cdn/ { rewrite ^/cdn/(.*)$ https://localhost:" +
           t + "/edge/$1?sig=abc redirect; }\n" + chain +
           "    location = /chain/6 { return 302 /files/file.bin; }\n"
           "  }\n"
           "  server {\n    listen 127.0.0.1:" +
           o + ";\n" + common +
           "  }\n"
           "  server {\n    listen 127.0.0.1:" +
           t + " ssl;\n    ssl_certificate " + good.certificate + ";\n    ssl_certificate_key " +
           good.key + ";\n" + common + "    location = /down { return 302 http://127.0.0.1:" + p +
           "/files/file.bin; }\n"
           "  }\n";
  }
};

class RedirectTest : public tls_suite<redirect_peers> {
 protected:
  struct result {
    int ok = 0;
    int failure = 0;
    int redirects = 0;
    bool file_exists = false;
    std::string body;
    std::string log;
  };

  static result download(const std::string &host, int port, int tls, const std::string &path) {
    temp_dir dir;
    const std::string destination = dir / "out.bin";
    log_capture log;
    vorn_http_downloader d;
    d.verbose = 1;
    EXPECT_EQ(1, d.set_connection(host.c_str(), port, tls));
    result r;
    r.ok = d.download(host.c_str(), path.c_str(), destination.c_str());
    r.failure = d.failure;
    r.redirects = d.redirects;
    r.file_exists = path_exists(destination);
    if (r.file_exists) r.body = read_file(destination);
    r.log = log.text();
    return r;
  }
};

TEST_F(RedirectTest, EachRedirectIsFollowedToTheBody) {
  const std::string o = std::to_string(peers_->other), t = std::to_string(peers_->tls);
  const struct {
    const char *name;
    std::string path;
    int redirects;
    std::string hop;  // a verbose hop line's end
  } cases[] = {
      {"301 to a path", "/r301", 1,
       " to http://127.0.0.1:" + std::to_string(peers_->plain) + "/files/file.bin."},
      {"302 to another port", "/r302", 1, " to http://127.0.0.1:" + o + "/files/file.bin."},
      {"303 to //host", "/r303", 1, " to http://127.0.0.1:" + o + "/files/file.bin."},
      {"307 relative", "/dir/r307", 1, "/files/file.bin."},
      {"308 up to HTTPS", "/r308", 1, " to https://localhost:" + t + "/files/file.bin."},
      {"five hops", "/chain/2", 5, "/files/file.bin."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const result r = download("127.0.0.1", peers_->plain, 0, c.path);
    EXPECT_EQ(r.ok, 1) << r.log;
    EXPECT_EQ(r.redirects, c.redirects);
    EXPECT_TRUE(r.body == peers_->content) << "the body differs from the file";
    EXPECT_NE(r.log.find("Following a redirect ("), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(c.hop + "\n"), std::string::npos) << r.log;
  }
}

TEST_F(RedirectTest, WhatMayNotBeFollowedFailsWithoutAByte) {
  const struct {
    const char *name;
    int port;
    int tls;
    const char *path;
    const char *why;
  } cases[] = {
      {"six hops", peers_->plain, 0, "/chain/1", "more than 5 redirects"},
      {"a loop", peers_->plain, 0, "/loop", "more than 5 redirects"},
      {"HTTPS down to HTTP", peers_->tls, 1, "/down",
       "a redirect (302) from HTTPS down to plain HTTP is never followed"},
      {"no Location", peers_->plain, 0, "/no-location", "without one readable Location"},
      {"a Location too long to keep", peers_->plain, 0, "/too-long",
       "without one readable Location"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const result r = download(c.tls ? "localhost" : "127.0.0.1", c.port, c.tls, c.path);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.failure, vorn_http_downloader::failed_answer);
    EXPECT_FALSE(r.file_exists);
    EXPECT_NE(r.log.find(c.why), std::string::npos) << r.log;
  }
}

// A resume asks the original address again and takes the rest from wherever
// the redirect leads, when the version matches.
TEST_F(RedirectTest, AResumeFollowsTheRedirectWithItsRange) {
  temp_dir dir;
  const std::string destination = dir / "out.bin";
  const std::string &content = peers_->content;
  testing_support::write_file(destination, content.substr(0, 70000));
  vorn_http_downloader first;
  ASSERT_EQ(1, first.set_connection("127.0.0.1", peers_->other, 0));
  ASSERT_EQ(1, first.download("127.0.0.1", "/files/file.bin", (dir / "whole.bin").c_str()));
  const std::string etag = first.etag;

  vorn_http_downloader d;
  ASSERT_EQ(1, d.set_connection("127.0.0.1", peers_->plain, 0));
  d.expected_size = static_cast<long long>(content.size());
  d.resume_from = 70000;
  d.if_range = etag.c_str();
  log_capture log;
  EXPECT_EQ(1, d.download("127.0.0.1", "/r302", destination.c_str())) << log.text();
  EXPECT_EQ(d.status, 206);
  EXPECT_TRUE(read_file(destination) == content);
  EXPECT_NE(peers_->nginx.ranges_log().find("GET /files/file.bin HTTP/1.1 206 bytes=70000-"),
            std::string::npos)
      << peers_->nginx.ranges_log();
}

// A CDN's origin answers every file with a 302 to its edge: the run installs
// from there, and each attempt starts at the origin again.
TEST_F(RedirectTest, AnUpdateRunInstallsFromAnEdgeItIsRedirectedTo) {
  const std::string build = update_lists::random_bytes(50 * 1024 + 1, 9);
  const char list_name[] = "manifest_linux32_executables.txt.gz";
  peers_->nginx.publish(
      std::string("edge/") + list_name,
      loopback_peers::compress_text(update_lists::list_line("client-2", build), true));
  peers_->nginx.publish("edge/client-2", build);
  temp_dir config;
  local_update_run update(peers_->other, config / "executables", list_name);
  const std::string source = "http://127.0.0.1:" + std::to_string(peers_->plain) + "/cdn/";
  update.settings.sources = source.c_str();
  log_capture log;

  EXPECT_EQ(update.run(), 1) << log.text();
  EXPECT_EQ(read_file(config / "executables/client-2"), build);
}

}  // namespace
