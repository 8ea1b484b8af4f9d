/*
 * Chooses where client TLS takes its trusted authorities from. SSL_CERT_FILE or SSL_CERT_DIR win
 * when either is non-empty; otherwise the first system bundle that `exists` reports is taken, plus
 * the system directory if it exists.
 */
#include "net/tls_trust_store.h"

const char *const system_bundle_files[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const size_t system_bundle_file_count = sizeof system_bundle_files / sizeof system_bundle_files[0];
const char *const system_certificate_directory = "/etc/ssl/certs";

namespace {

bool set(const char *value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

tls_trust_store choose_tls_trust_store(const char *cert_file_variable,
                                       const char *cert_dir_variable,
                                       tls_path_exists_function exists, void *user) {
  tls_trust_store store;
  // Once either variable is set, no system location is looked at, even if the named path is
  // missing.
  if (set(cert_file_variable) || set(cert_dir_variable)) {
    if (set(cert_file_variable)) store.bundle_file = cert_file_variable;
    if (set(cert_dir_variable)) store.certificate_directory = cert_dir_variable;
    store.from_environment = true;
    return store;
  }
  // The first match ends the search, so list order is priority order.
  for (size_t i = 0; i < system_bundle_file_count; ++i) {
    if (exists(user, system_bundle_files[i])) {
      store.bundle_file = system_bundle_files[i];
      break;
    }
  }
  if (exists(user, system_certificate_directory))
    store.certificate_directory = system_certificate_directory;
  return store;
}
