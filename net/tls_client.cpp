#include "net/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/debug_log.h"

namespace {

void report(const char *text) { debug_message(text, 2, module_tls); }

// The verify results a player may meet, each with the words that end "The
// certificate of <host> ...". A chain that ends in an authority we do not
// hold shows as one of four codes, depending on what the server sent.
struct certificate_refusal {
  long verify_result;
  const char *text;
};
constexpr const char *untrusted = "is not signed by a trusted authority";
constexpr certificate_refusal certificate_refusals[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, "has expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "is not yet valid"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "is self-signed"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, untrusted},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, untrusted},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, untrusted},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, untrusted},
    {X509_V_ERR_CERT_UNTRUSTED, untrusted},
    {X509_V_ERR_HOSTNAME_MISMATCH, "is for another host name"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "is for another address"},
    {X509_V_ERR_CERT_REVOKED, "has been revoked"},
};

// As init_ssl() starts the library: its error texts, and no clean-up at exit
// under threads that may still use it.
constexpr uint64_t library_init_options =
    OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT;

bool path_exists(void *, const char *path) {
  struct stat info;
  return stat(path, &info) == 0;
}

bool is_directory(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A part of the store that could not be loaded: one line with the reason
// (null: the library's, which is then cleared so it is not reported again
// elsewhere).
void report_unloadable(const char *what, const char *path, const char *why) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  if (why != nullptr) std::snprintf(reason, sizeof reason, "%s", why);
  char text[900];
  std::snprintf(text, sizeof text, "The trusted certificates %s '%s' could not be loaded (%s).",
                what, path, reason);
  report(text);
}

// Loads what `store` names into `ctx`: 1 when any part of it loaded.
int load_trust_store(SSL_CTX *ctx, const tls_trust_store &store) {
  int loaded = 0;
  if (store.bundle_file != nullptr) {
    if (SSL_CTX_load_verify_file(ctx, store.bundle_file) == 1)
      loaded = 1;
    else
      report_unloadable("in", store.bundle_file, nullptr);
  }
  // A hashed directory is searched during each verification; loading it only
  // records its name, so its existence is what can be checked now.
  if (store.certificate_directory != nullptr) {
    if (!is_directory(store.certificate_directory))
      report_unloadable("of the directory", store.certificate_directory, "no such directory");
    else if (SSL_CTX_load_verify_dir(ctx, store.certificate_directory) == 1)
      loaded = 1;
    else
      report_unloadable("of the directory", store.certificate_directory, nullptr);
  }
  return loaded;
}

SSL_CTX *context_failed(SSL_CTX *ctx, const char *text) {
  report(text);
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return nullptr;
}

std::once_flag client_context_once;
SSL_CTX *client_context = nullptr;  // written once, under client_context_once

}  // namespace

SSL_CTX *make_tls_client_context(const tls_trust_store &store) {
  ERR_clear_error();
  if (OPENSSL_init_ssl(library_init_options, nullptr) != 1)
    return context_failed(nullptr, "The TLS library could not be started.");
  if (!store.found())
    return context_failed(nullptr,
                          "No trusted certificate authorities were found on this computer: "
                          "secure connections will be refused.");
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return context_failed(nullptr, "The TLS client context could not be made.");
  // TLS 1.2 at least, or the stricter floor the system configuration set.
  long floor = SSL_CTX_get_min_proto_version(ctx);
  if (floor < TLS1_2_VERSION) floor = TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, floor) != 1)
    return context_failed(ctx, "The TLS client context refused its lowest protocol version.");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Read ahead into a buffer of many records: one read() brings several
  // records instead of two reads (header, then body) for each 16 KiB one.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, tls_read_buffer_bytes);
  if (!load_trust_store(ctx, store))
    return context_failed(ctx,
                          "No trusted certificate authorities could be loaded: secure "
                          "connections will be refused.");
  return ctx;
}

SSL_CTX *tls_client_context() {
  std::call_once(client_context_once, [] {
    // secure_getenv, as OpenSSL reads these two: a set-user-ID program must
    // not take its trust from the caller's environment.
    const tls_trust_store store = choose_tls_trust_store(
        secure_getenv("SSL_CERT_FILE"), secure_getenv("SSL_CERT_DIR"), path_exists, nullptr);
    client_context = make_tls_client_context(store);
  });
  return client_context;
}

int tls_client_expect_host(SSL *ssl, const char *host) {
  if (ssl == nullptr || host == nullptr) return 0;
  size_t length = std::strlen(host);
  // "[::1]" is the URL form of an IPv6 literal.
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    ++host;
    length -= 2;
  }
  // A fully qualified name's trailing dot is not part of the name that a
  // certificate or SNI carries.
  if (length > 0 && host[length - 1] == '.') --length;
  char name[tls_host_name_limit + 1];
  if (length == 0 || length > tls_host_name_limit) return 0;
  std::memcpy(name, host, length);
  name[length] = '\0';

  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, name, &v4) == 1 || inet_pton(AF_INET6, name, &v6) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
  // "*.example.org" matches one whole label, never "w*.example.org" parts.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, name) == 1 && SSL_set_tlsext_host_name(ssl, name) == 1;
}

void tls_certificate_refusal_text(long verify_result, const char *host, char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  if (host == nullptr) host = "";
  for (const certificate_refusal &r : certificate_refusals) {
    if (r.verify_result == verify_result) {
      std::snprintf(out, size, "The certificate of %s %s.", host, r.text);
      return;
    }
  }
  std::snprintf(out, size, "The certificate of %s was refused: %s.", host,
                X509_verify_cert_error_string(verify_result));
}

int tls_old_version_text(unsigned long error, const char *host, char *out, size_t size) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return 0;
  const int reason = ERR_GET_REASON(error);
  if (reason != SSL_R_TLSV1_ALERT_PROTOCOL_VERSION && reason != SSL_R_UNSUPPORTED_PROTOCOL &&
      reason != SSL_R_VERSION_TOO_LOW)
    return 0;
  if (out != nullptr && size > 0)
    std::snprintf(out, size,
                  "The server %s speaks only TLS versions older than 1.2, which are not safe; "
                  "the connection was refused.",
                  host != nullptr ? host : "");
  return 1;
}

void tls_no_trust_store_text(const char *host, char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size,
                "The connection to %s was refused: no trusted certificate authorities were found "
                "on this computer.",
                host != nullptr ? host : "");
}
