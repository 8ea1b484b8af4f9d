// The client side's decisions without a network: which trust store is chosen
// for an environment and a file system, what a connection is told to verify
// and to send as SNI for a host, and the line a player reads for each refused
// certificate.
#include "net/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <set>
#include <string>

#include "net/tls_trust_store.h"

namespace {

// ---------------------------------------------------------------------------
// The store.

constexpr const char *debian_bundle = "/etc/ssl/certs/ca-certificates.crt";
// When both Fedora bundles exist, the chooser takes this one over the extracted bundle below, as
// the two-bundle case expects.
constexpr const char *fedora_bundle = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char *new_fedora_bundle = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char *opensuse_bundle = "/etc/ssl/ca-bundle.pem";
constexpr const char *alpine_bundle = "/etc/ssl/cert.pem";
// The only directory the chooser probes; it is chosen beside a bundle (the Debian case) or on its
// own.
constexpr const char *hashed_directory = "/etc/ssl/certs";

// Answers the chooser's existence question from the set passed as its user argument, so a path
// counts as present only when the case lists it.
bool exists_in(void *user, const char *path) {
  return static_cast<const std::set<std::string> *>(user)->count(path) > 0;
}

// Turns null into "(none)" so that EXPECT_EQ can compare results that may be null as std::string;
// building a std::string from a null pointer is undefined.
std::string or_none(const char *path) { return path != nullptr ? path : "(none)"; }

// A non-empty variable beats every layout and sets from_environment, even when its path is
// missing; empty variables behave as unset; only then are the distribution paths probed, in a
// fixed order.
TEST(TlsTrustStoreTest, ChoiceFollowsTheEnvironmentThenTheDistributionLayouts) {
  struct store_case {
    const char *name;
    const char *cert_file;  // SSL_CERT_FILE, null when unset
    const char *cert_dir;   // SSL_CERT_DIR
    std::set<std::string> existing;
    const char *bundle;  // expected
    const char *directory;
    // True in exactly the cases that give a non-empty SSL_CERT_FILE or SSL_CERT_DIR.
    bool from_environment;
  };
  const store_case cases[] = {
      {"SSL_CERT_FILE alone replaces the system store",
       "/tmp/test-ca.pem",
       nullptr,
       {debian_bundle, hashed_directory},
       "/tmp/test-ca.pem",
       nullptr,
       true},
      {"SSL_CERT_DIR alone replaces the system store",
       nullptr,
       "/tmp/hashed",
       {debian_bundle, hashed_directory},
       nullptr,
       "/tmp/hashed",
       true},
      {"both variables are used together",
       "/tmp/a.pem",
       "/tmp/d",
       {},
       "/tmp/a.pem",
       "/tmp/d",
       true},
      {"a set variable is taken even when nothing is there",
       "/nonexistent/ca.pem",
       nullptr,
       {debian_bundle},
       "/nonexistent/ca.pem",
       nullptr,
       true},
      {"empty variables count as unset",
       "",
       "",
       {debian_bundle, hashed_directory},
       debian_bundle,
       hashed_directory,
       false},
      {"Debian: the bundle and the hashed directory",
       nullptr,
       nullptr,
       {debian_bundle, hashed_directory},
       debian_bundle,
       hashed_directory,
       false},
      {"Fedora and RHEL", nullptr, nullptr, {fedora_bundle}, fedora_bundle, nullptr, false},
      {"newer Fedora with only the extracted bundle",
       nullptr,
       nullptr,
       {new_fedora_bundle},
       new_fedora_bundle,
       nullptr,
       false},
      {"Fedora's two bundles: the first in the order wins",
       nullptr,
       nullptr,
       {new_fedora_bundle, fedora_bundle},
       fedora_bundle,
       nullptr,
       false},
      {"openSUSE", nullptr, nullptr, {opensuse_bundle}, opensuse_bundle, nullptr, false},
      {"Alpine", nullptr, nullptr, {alpine_bundle}, alpine_bundle, nullptr, false},
      {"only a hashed directory",
       nullptr,
       nullptr,
       {hashed_directory},
       nullptr,
       hashed_directory,
       false},
      {"nothing anywhere", nullptr, nullptr, {}, nullptr, nullptr, false},
  };
  for (const store_case &c : cases) {
    // The case is const, but the set's address has to pass through the chooser's void* user
    // argument, so the loop hands over a mutable copy.
    std::set<std::string> existing = c.existing;
    const tls_trust_store store =
        choose_tls_trust_store(c.cert_file, c.cert_dir, exists_in, &existing);
    EXPECT_EQ(or_none(c.bundle), or_none(store.bundle_file)) << c.name;
    EXPECT_EQ(or_none(c.directory), or_none(store.certificate_directory)) << c.name;
    EXPECT_EQ(c.from_environment, store.from_environment) << c.name;
    // found() follows what was chosen: in "nothing anywhere" both fields are null and it is false.
    EXPECT_EQ(c.bundle != nullptr || c.directory != nullptr, store.found()) << c.name;
  }
}

// Both an empty store and a store whose paths do not exist give no context, so a client is never
// built without trust anchors.
TEST(TlsTrustStoreTest, NoStoreMeansNoClientContext) {
  EXPECT_EQ(nullptr, make_tls_client_context(tls_trust_store{}));
  tls_trust_store missing;
  missing.bundle_file = "/nonexistent/ca.pem";
  missing.certificate_directory = "/nonexistent/certs";
  EXPECT_EQ(nullptr, make_tls_client_context(missing));
}

// ---------------------------------------------------------------------------
// What a connection verifies and sends for its host.

class TlsExpectedHostTest : public ::testing::Test {
 protected:
  // Each test gets a fresh client context, so settings made on one test's connections do not carry
  // into the next.
  void SetUp() override {
    context_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, context_);
  }
  // Also runs after a failed ASSERT in SetUp; SSL_CTX_free accepts null.
  void TearDown() override { SSL_CTX_free(context_); }

  SSL_CTX *context_ = nullptr;
};

// Names lose a trailing dot and are both sent as SNI and checked as the DNS host. IP literals,
// with or without brackets, are only checked as addresses and send no SNI. For example, "::1"
// reads back in OpenSSL's expanded form "0:0:0:0:0:0:0:1". Refused hosts set nothing.
TEST_F(TlsExpectedHostTest, NamesAreCheckedAndSentAddressesOnlyChecked) {
  struct host_case {
    const char *host;
    int accepted;
    const char *name;     // checked as a DNS name and sent as SNI; null: neither
    const char *address;  // checked as an IP address; null: not
  };
  // A name exactly tls_host_name_limit characters long is still taken; one character more is
  // refused.
  const std::string longest(tls_host_name_limit, 'a');
  const std::string too_long(tls_host_name_limit + 1, 'a');
  const host_case cases[] = {
      {"updates.example.org", 1, "updates.example.org", nullptr},
      {"updates.example.org.", 1, "updates.example.org", nullptr},
      {"localhost", 1, "localhost", nullptr},
      {"127.0.0.1", 1, nullptr, "127.0.0.1"},
      {"::1", 1, nullptr, "0:0:0:0:0:0:0:1"},
      {"2001:db8::5", 1, nullptr, "2001:DB8:0:0:0:0:0:5"},
      {"[2001:db8::5]", 1, nullptr, "2001:DB8:0:0:0:0:0:5"},
      {longest.c_str(), 1, longest.c_str(), nullptr},
      {too_long.c_str(), 0, nullptr, nullptr},
      {"", 0, nullptr, nullptr},
      {"[]", 0, nullptr, nullptr},
  };
  for (const host_case &c : cases) {
    // A new SSL for each host, so that a previous case's SNI or verify host cannot show up in this
    // case's checks.
    SSL *ssl = SSL_new(context_);
    ASSERT_NE(nullptr, ssl);
    EXPECT_EQ(c.accepted, tls_client_expect_host(ssl, c.host)) << c.host;
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(or_none(c.name), or_none(sni)) << c.host;
    EXPECT_EQ(or_none(c.name), or_none(X509_VERIFY_PARAM_get0_host(param, 0))) << c.host;
    // The get1 accessor returns an allocated copy, or null when no address was set, and the caller
    // frees it with OPENSSL_free.
    char *address = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(or_none(c.address), or_none(address)) << c.host;
    OPENSSL_free(address);
    SSL_free(ssl);
  }
}

// ---------------------------------------------------------------------------
// The player's line for each refusal.

TEST(TlsRefusalTextTest, EachVerifyResultHasAPlainLine) {
  struct text_case {
    long verify_result;
    const char *text;
  };
  const text_case cases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED, "The certificate of updates.example.org has expired."},
      {X509_V_ERR_CERT_NOT_YET_VALID, "The certificate of updates.example.org is not yet valid."},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "The certificate of updates.example.org is self-signed."},
      {X509_V_ERR_HOSTNAME_MISMATCH,
       "The certificate of updates.example.org is for another host name."},
      {X509_V_ERR_IP_ADDRESS_MISMATCH,
       "The certificate of updates.example.org is for another address."},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "The certificate of updates.example.org is not signed by a trusted authority."},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
       "The certificate of updates.example.org is not signed by a trusted authority."},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
       "The certificate of updates.example.org is not signed by a trusted authority."},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
       "The certificate of updates.example.org is not signed by a trusted authority."},
      {X509_V_ERR_CERT_UNTRUSTED,
       "The certificate of updates.example.org is not signed by a trusted authority."},
      {X509_V_ERR_CERT_REVOKED, "The certificate of updates.example.org has been revoked."},
      // Anything else carries the library's words.
      {X509_V_ERR_INVALID_PURPOSE,
       "The certificate of updates.example.org was refused: unsuitable certificate purpose."},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE,
       "The certificate of updates.example.org was refused: certificate signature failure."},
  };
  for (const text_case &c : cases) {
    char text[300];
    // Each listed verify result maps to a fixed sentence that names the host. The five issuer and
    // chain errors share the "not signed by a trusted authority" line. Any other code falls back
    // to "was refused:" followed by OpenSSL's own wording. The 300-byte buffer holds the longest
    // of these lines.
    tls_certificate_refusal_text(c.verify_result, "updates.example.org", text, sizeof text);
    EXPECT_STREQ(c.text, text) << c.verify_result;
  }
}

}  // namespace
