// Verified TLS against real servers on loopback: nginx shows a good
// certificate and each kind of bad one on ports of its own, and the
// downloader must take the body from the good one byte for byte and refuse
// every bad one as failed_certificate with a line that names the reason.
// openssl s_server plays a server that speaks nothing newer than TLS 1.1.
//
// Every certificate is made here by the openssl program. The client trusts
// one test authority, named by SSL_CERT_FILE before the first connection:
// the client context reads the store once per process, and every case below
// differs in what the server shows, not in what the client trusts, so one
// store serves them all. (The missing store needs a process of its own:
// tls_no_trust_store_test.)
//
// nginx listens on the fixed ports 18681 to 18690 of this file; a taken port
// fails the set-up with nginx's words.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
#include "updater/remote_manifest.h"

namespace {

using loopback_peers::nginx_server;
using loopback_peers::tls_file_server;
using test_certificates::authority;
using test_certificates::key_pair;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;

// The ports of this file's nginx, one per certificate it shows.
enum tls_port : int {
  port_good = 18681,
  port_expired,
  port_not_yet_valid,
  port_self_signed,
  port_other_host,
  port_name_only,  // a good certificate for "localhost" without the address
  port_untrusted,
  port_untrusted_chain,  // the same, with the untrusted authority sent along
  port_by_name,          // two server blocks: the default for another name
  port_plain,
};

struct download_result {
  int ok = 0;
  int failure = 0;
  std::string body;
  std::string log;
};

// A TLS (or plain) download of `path` from host:port into a file.
download_result download(const std::string &host, int port, const std::string &path, int tls) {
  temp_dir dir;
  const std::string destination = dir / "out.bin";
  download_result r;
  log_capture log;
  vorn_http_downloader d;
  EXPECT_EQ(1, d.set_connection(host.c_str(), port, tls)) << host;
  r.ok = d.download(host.c_str(), path.c_str(), destination.c_str());
  r.failure = d.failure;
  r.log = log.text();
  if (path_exists(destination)) r.body = read_file(destination);
  return r;
}

struct tls_peers {
  authority *trusted = nullptr;
  authority untrusted;
  key_pair good, name_only, expired, not_yet_valid, self_signed, other_host, by_untrusted;
  std::string untrusted_chain;  // the leaf and the untrusted authority
  nginx_server nginx;
  std::string content = update_lists::random_bytes(300 * 1024 + 7, 41);

  bool start(std::string *why) {
    trusted = test_certificates::trusted_authority(why);
    if (trusted == nullptr) return false;
    const std::string both = "DNS:localhost,IP:127.0.0.1";
    if (!trusted->issue("good", both, "", "", &good, why) ||
        !trusted->issue("name-only", "DNS:localhost", "", "", &name_only, why) ||
        !trusted->issue("expired", both, "20200101000000Z", "20210101000000Z", &expired, why) ||
        !trusted->issue("not-yet-valid", both, "20990101000000Z", "21000101000000Z", &not_yet_valid,
                        why) ||
        !trusted->self_signed("self-signed", both, &self_signed, why) ||
        !trusted->issue("other-host", "DNS:other.example", "", "", &other_host, why) ||
        !untrusted.create("Unknown Authority", why) ||
        !untrusted.issue("by-untrusted", both, "", "", &by_untrusted, why))
      return false;
    untrusted_chain = untrusted.file(
        "chain.pem", read_file(by_untrusted.certificate) + read_file(untrusted.certificate()));
    nginx.publish("file.bin", content);
    nginx.publish("other/file.bin", "the default server's file");
    return nginx.start_servers(servers(), port_plain, why);
  }

  std::string servers() const {
    // `extra`: further directives, "root" among them when not the common one.
    auto block = [](int port, const key_pair &pair, const std::string &extra) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
             " ssl;\n    ssl_certificate " + pair.certificate + ";\n    ssl_certificate_key " +
             pair.key + ";\n" +
             (extra.find("root ") == std::string::npos ? "    root @ROOT@;\n" : "") + extra +
             "  }\n";
    };
    // Without SNI nginx answers from the port's default server, the first
    // block that listens on it: its certificate is for another name and its
    // root holds another file.
    const std::string by_name = block(port_by_name, other_host,
                                      "    server_name other.example;\n    root @ROOT@/other;\n") +
                                block(port_by_name, good, "    server_name localhost;\n");
    const key_pair chain = {untrusted_chain, by_untrusted.key};
    return block(port_good, good, "") + block(port_expired, expired, "") +
           block(port_not_yet_valid, not_yet_valid, "") + block(port_self_signed, self_signed, "") +
           block(port_other_host, other_host, "") + block(port_name_only, name_only, "") +
           block(port_untrusted, by_untrusted, "") + block(port_untrusted_chain, chain, "") +
           by_name + "  server {\n    listen 127.0.0.1:" + std::to_string(port_plain) +
           ";\n    root @ROOT@;\n  }\n";
  }
};

// Certificates and nginx, once for the suite.
class VerifiedTlsTest : public tls_suite<tls_peers> {};

TEST_F(VerifiedTlsTest, OnlyAGoodCertificateForTheHostIsAccepted) {
  struct tls_case {
    const char *name;
    const char *host;
    int port;
    const char *line;  // the log line of a refusal; null: the body arrives
  };
  const tls_case cases[] = {
      {"a good certificate, by name", "localhost", port_good, nullptr},
      {"a good certificate, by address", "127.0.0.1", port_good, nullptr},
      {"SNI picks the server block of the name", "localhost", port_by_name, nullptr},
      {"expired", "localhost", port_expired, "The certificate of localhost has expired."},
      {"not yet valid", "localhost", port_not_yet_valid,
       "The certificate of localhost is not yet valid."},
      {"self-signed", "localhost", port_self_signed,
       "The certificate of localhost is self-signed."},
      {"for another host name", "localhost", port_other_host,
       "The certificate of localhost is for another host name."},
      {"for the name but not the address", "127.0.0.1", port_name_only,
       "The certificate of 127.0.0.1 is for another address."},
      {"signed by an unknown authority", "localhost", port_untrusted,
       "The certificate of localhost is not signed by a trusted authority."},
      {"sent with its unknown authority", "localhost", port_untrusted_chain,
       "The certificate of localhost is not signed by a trusted authority."},
      // The control of the SNI case: without a name, the default block answers.
      {"an address sends no name", "127.0.0.1", port_by_name,
       "The certificate of 127.0.0.1 is for another address."},
  };
  for (const tls_case &c : cases) {
    SCOPED_TRACE(c.name);
    const download_result r = download(c.host, c.port, "/file.bin", 1);
    if (c.line == nullptr) {
      EXPECT_EQ(1, r.ok) << r.log;
      EXPECT_EQ(vorn_http_downloader::failed_nothing, r.failure);
      EXPECT_TRUE(r.body == peers_->content) << "the body differs from the served file";
    } else {
      EXPECT_EQ(0, r.ok);
      EXPECT_EQ(vorn_http_downloader::failed_certificate, r.failure) << r.log;
      EXPECT_NE(std::string::npos, r.log.find(std::string(c.line) + "\n")) << r.log;
      EXPECT_TRUE(r.body.empty()) << "a refused server's answer reached the file";
    }
  }
}

TEST_F(VerifiedTlsTest, APlainDownloadIsUntouched) {
  const download_result r = download("127.0.0.1", port_plain, "/file.bin", 0);

  EXPECT_EQ(1, r.ok) << r.log;
  EXPECT_TRUE(r.body == peers_->content) << "the body differs from the served file";
  EXPECT_EQ("", r.log);
}

TEST_F(VerifiedTlsTest, AServerWithNothingNewerThanTls11IsRefused) {
  // OpenSSL 3 allows TLS 1.1 only at security level 0.
  tls_file_server old_server;
  std::string why;
  if (!old_server.start(peers_->good.certificate, peers_->good.key, &why,
                        {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}))
    VIRELAN_MISSING_PEER(why);
  old_server.publish("file.bin", "content");

  const download_result r = download("127.0.0.1", old_server.port(), "/file.bin", 1);

  EXPECT_EQ(0, r.ok);
  // Not the certificate: the server cannot speak a version we accept.
  EXPECT_EQ(vorn_http_downloader::failed_network, r.failure) << r.log;
  EXPECT_NE(std::string::npos,
            r.log.find("The server 127.0.0.1 speaks only TLS versions older than 1.2, which are "
                       "not safe; the connection was refused.\n"))
      << r.log;
  EXPECT_TRUE(r.body.empty());
}

// openssl s_server -WWW answers HTTP/1.0 without a length: the body ends
// with the server's close_notify, which comes right behind the last record,
// so the read that takes the last bytes also meets the end. Every byte is
// delivered before the end is.
TEST_F(VerifiedTlsTest, ABodyEndedByTheServersCloseArrivesWhole) {
  tls_file_server server;
  std::string why;
  if (!server.start(peers_->good.certificate, peers_->good.key, &why)) VIRELAN_MISSING_PEER(why);
  for (const size_t size : {size_t{1}, size_t{16384}, size_t{700 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    const std::string content = update_lists::random_bytes(size, static_cast<int>(size % 97));
    server.publish("file.bin", content);
    const download_result r = download("localhost", server.port(), "/file.bin", 1);
    EXPECT_EQ(1, r.ok) << r.log << server.log();
    EXPECT_EQ(r.body.size(), content.size());
    EXPECT_TRUE(r.body == content) << "the body differs from the served file";
  }
}

TEST_F(VerifiedTlsTest, ARefusedCertificateIsNoNetworkFailureOfTheListFetch) {
  // The update run tries a source again only after a network failure; the same
  // certificate would be refused again.
  http_fetch_remote_manifest_data list;
  log_capture log;

  EXPECT_EQ(-1, list.fetch("localhost", port_expired, 1, "/list.txt.gz"));

  EXPECT_EQ(0, list.network_failure) << log.text();
  EXPECT_NE(std::string::npos, log.text().find("The certificate of localhost has expired.\n"))
      << log.text();
}

// An update run over HTTPS with mirrors: every source whose certificate is
// refused says why in one line and is left at once for the next, and the
// build comes whole from the first source that shows a good certificate.
// Never a fall back to plain HTTP.
TEST_F(VerifiedTlsTest, AnUpdateOverHttpsLeavesEachRefusedSourceForTheNext) {
  const std::string build = update_lists::random_bytes(64 * 1024 + 3, 7);
  const char list_name[] = "manifest_linux32_executables.txt.gz";
  peers_->nginx.publish(
      std::string("game/") + list_name,
      loopback_peers::compress_text(update_lists::list_line("client-2", build), true));
  peers_->nginx.publish("game/client-2", build);
  auto source = [](int port) { return "https://localhost:" + std::to_string(port) + "/game/"; };
  const std::string sources = source(port_expired) + ";" + source(port_self_signed) + ";" +
                              source(port_other_host) + ";" + source(port_untrusted) + ";" +
                              source(port_good);
  temp_dir config;
  local_update_run update(port_plain, config / "executables", list_name);
  update.settings.sources = sources.c_str();
  log_capture log;

  EXPECT_EQ(update.run(), 1);

  const std::string text = log.text();
  EXPECT_EQ(read_file(config / "executables/client-2"), build);
  for (const char *line : {"The certificate of localhost has expired.\n",
                           "The certificate of localhost is self-signed.\n",
                           "The certificate of localhost is for another host name.\n",
                           "The certificate of localhost is not signed by a trusted authority.\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_NE(text.find("Update list '" + std::string(list_name) + "' came from " +
                      source(port_good) + ".\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("File 'client-2' came from " + source(port_good) + ".\n"), std::string::npos)
      << text;
  // A refused certificate is no reason to try the same source again.
  EXPECT_EQ(text.find("Retrying download"), std::string::npos) << text;
}

}  // namespace
