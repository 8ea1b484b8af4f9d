// A process whose trust store names nothing that can be loaded: every TLS
// connection is refused before its handshake, with a line that says why,
// while plain HTTP works as ever. A program of its own, since the client
// context reads the store once per process (verified_tls_test trusts a test
// authority instead).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/loopback_peers.h"
#include "net/tls_startup.h"

namespace {

using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;

TEST(TlsNoTrustStoreTest, EveryTlsConnectionIsRefusedAndPlainHttpStillWorks) {
  // Set before anything connects: the client context is made on the first
  // TLS connection.
  setenv("SSL_CERT_FILE", "/nonexistent/virelan-test/ca.pem", 1);
  unsetenv("SSL_CERT_DIR");
  ASSERT_EQ(1, vorn_ssl_startup());
  // Any listening server will do: the refusal comes before a byte of TLS.
  loopback_peers::nginx_server nginx;
  std::string why;
  if (!nginx.start(&why)) VIRELAN_MISSING_PEER(why);
  nginx.publish("file.bin", "plain content");
  temp_dir dir;
  const std::string destination = dir / "out.bin";

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    log_capture log;
    vorn_http_downloader d;
    ASSERT_EQ(1, d.set_connection("127.0.0.1", nginx.port(), 1));
    EXPECT_EQ(0, d.download("127.0.0.1", "/file.bin", destination.c_str()));
    EXPECT_EQ(vorn_http_downloader::failed_certificate, d.failure);
    EXPECT_NE(std::string::npos,
              log.text().find("The connection to 127.0.0.1 was refused: no trusted certificate "
                              "authorities were found on this computer.\n"))
        << log.text();
    EXPECT_FALSE(path_exists(destination));
  }
  // Nginx saw no TLS request: nothing reached it but the TCP connects.
  EXPECT_EQ("", nginx.ranges_log());

  vorn_http_downloader plain;
  ASSERT_EQ(1, plain.set_connection("127.0.0.1", nginx.port(), 0));
  EXPECT_EQ(1, plain.download("127.0.0.1", "/file.bin", destination.c_str()));
  EXPECT_EQ("plain content", read_file(destination));
}

}  // namespace
