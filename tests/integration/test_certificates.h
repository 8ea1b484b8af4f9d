// Throw-away certificates for the TLS tests, made by the `openssl` program:
// an authority (its key and self-signed certificate), server certificates it
// signs for given names and dates (`openssl ca`, whose -startdate/-enddate
// make an expired or a not-yet-valid one without touching the clock), and
// self-signed server certificates. Keys are P-256: quick to make.
//
// trusted_authority() is the one authority a test program's client trusts.
//
// Each authority owns a temporary directory with its database and whatever
// it issues; the files stay until it is destroyed. Everything written is
// world-readable, for an nginx worker that runs as nobody.
#ifndef VIRELAN_TESTS_INTEGRATION_TEST_CERTIFICATES_H
#define VIRELAN_TESTS_INTEGRATION_TEST_CERTIFICATES_H

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "integration/loopback_peers.h"

namespace test_certificates {

// A certificate (PEM) and its private key (PEM).
struct key_pair {
  std::string certificate;
  std::string key;
};

// Runs `openssl` with `arguments`: true when it succeeded, else false and
// `why` holds its output.
inline bool run_openssl(const std::vector<std::string> &arguments, std::string *why) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const loopback_peers::program_result r = loopback_peers::run_program(argv);
  if (r.status == 0) return true;
  *why = r.status == 127 ? "openssl is not installed (Debian package openssl)"
                         : "openssl " + arguments[0] + " failed: " + r.err + r.out;
  return false;
}

class authority {
 public:
  // Makes the key and the certificate of an authority called `name`, valid
  // for two days from now.
  bool create(const std::string &name, std::string *why) {
    const std::string d = dir_.path();
    chmod(d.c_str(), 0755);
    loopback_peers::make_directories(d + "/issued");
    testing_support::write_file(d + "/index.txt", "");
    testing_support::write_file(d + "/serial", "01\n");
    testing_support::write_file(d + "/openssl.cnf",
                                "[ req ]\n"
                                "distinguished_name = dn\n"
                                "[ dn ]\n"
                                "[ authority ]\n"
                                "basicConstraints = critical,CA:TRUE\n"
                                "keyUsage = critical,keyCertSign,cRLSign\n"
                                "subjectKeyIdentifier = hash\n"
                                "[ self_signed_server ]\n"
                                "basicConstraints = CA:FALSE\n"
                                "[ ca ]\n"
                                "default_ca = test_ca\n"
                                "[ test_ca ]\n"
                                "database = " +
                                    d +
                                    "/index.txt\n"
                                    "new_certs_dir = " +
                                    d +
                                    "/issued\n"
                                    "serial = " +
                                    d +
                                    "/serial\n"
                                    "default_md = sha256\n"
                                    "policy = any_name\n"
                                    "unique_subject = no\n"
                                    "[ any_name ]\n"
                                    "commonName = supplied\n");
    return openssl_key_command(
        {"req", "-x509", "-extensions", "authority", "-subj", "/CN=" + name, "-days", "2"},
        d + "/ca", why);
  }

  std::string certificate() const { return dir_ / "ca.pem"; }

  // A server certificate named `stem` for `alt_names` (a subjectAltName value,
  // "DNS:localhost,IP:127.0.0.1"), signed by this authority and valid from
  // `start` to `end` (YYYYMMDDHHMMSSZ) or, when they are empty, for a day
  // from now.
  bool issue(const std::string &stem, const std::string &alt_names, const std::string &start,
             const std::string &end, key_pair *out, std::string *why) {
    const std::string base = dir_ / stem;
    testing_support::write_file(base + ".ext",
                                "basicConstraints = CA:FALSE\n"
                                "extendedKeyUsage = serverAuth\n"
                                "subjectAltName = " +
                                    alt_names + "\n");
    if (!openssl_key_command({"req", "-subj", "/CN=" + stem}, base, why)) return false;
    std::vector<std::string> sign = {
        "ca",          "-config",     dir_ / "openssl.cnf", "-batch",        "-notext",
        "-cert",       certificate(), "-keyfile",           dir_ / "ca.key", "-in",
        base + ".csr", "-out",        base + ".pem",        "-extfile",      base + ".ext"};
    if (start.empty()) {
      sign.insert(sign.end(), {"-days", "1"});
    } else {
      sign.insert(sign.end(), {"-startdate", start, "-enddate", end});
    }
    if (!run_openssl(sign, why)) return false;
    chmod((base + ".pem").c_str(), 0644);
    *out = {base + ".pem", base + ".key"};
    return true;
  }

  // A server certificate named `stem` for `alt_names`, signed by its own key.
  bool self_signed(const std::string &stem, const std::string &alt_names, key_pair *out,
                   std::string *why) {
    const std::string base = dir_ / stem;
    if (!openssl_key_command(
            {"req", "-x509", "-extensions", "self_signed_server", "-subj", "/CN=" + stem, "-addext",
             "subjectAltName = " + alt_names, "-days", "1"},
            base, why))
      return false;
    *out = {base + ".pem", base + ".key"};
    return true;
  }

  // A file in this authority's directory, world-readable.
  std::string file(const std::string &name, const std::string &content) const {
    testing_support::write_file(dir_ / name, content);
    chmod((dir_ / name).c_str(), 0644);
    return dir_ / name;
  }

 private:
  // `openssl req` with a new P-256 key in <base>.key and its output in
  // <base>.pem (with -x509) or <base>.csr.
  bool openssl_key_command(std::vector<std::string> arguments, const std::string &base,
                           std::string *why) {
    const bool x509 = arguments.size() > 1 && arguments[1] == "-x509";
    arguments.insert(arguments.begin() + 1,
                     {"-config", dir_ / "openssl.cnf", "-new", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                      base + (x509 ? ".pem" : ".csr")});
    if (!run_openssl(arguments, why)) return false;
    chmod((base + ".key").c_str(), 0644);
    chmod((base + ".pem").c_str(), 0644);
    return true;
  }

  testing_support::temp_dir dir_;
};

// The authority this test program trusts, made on the first call: its
// certificate is named by SSL_CERT_FILE (and SSL_CERT_DIR is unset) before
// anything connects, since the client context reads them once per process.
// Null (and `why`) when openssl could not make it.
inline authority *trusted_authority(std::string *why) {
  static std::unique_ptr<authority> made;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    made.reset(new authority);
    if (made->create("Virelan Test Authority", &failure)) {
      setenv("SSL_CERT_FILE", made->certificate().c_str(), 1);
      unsetenv("SSL_CERT_DIR");
    } else {
      made.reset();
    }
  }
  if (made == nullptr) *why = failure;
  return made.get();
}

}  // namespace test_certificates

#endif  // VIRELAN_TESTS_INTEGRATION_TEST_CERTIFICATES_H
