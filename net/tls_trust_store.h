// Where the client's trusted certificate authorities come from: a pure choice
// from the environment's two variables and the files that exist, read as
// OpenSSL and curl read them, with the system locations that distributions
// use. tls_client.h loads what this picks.
//
// The choice, in order:
//  1. SSL_CERT_FILE and SSL_CERT_DIR: when either is set (not empty), the
//     store is what they name and nothing else, taken as given even when it
//     does not exist (loading it then fails and TLS is refused): a player or a
//     test that points at a store means that store, not a silent fallback.
//  2. Otherwise the first of `system_bundle_files` that exists, and the hashed
//     directory `system_certificate_directory` when it exists.
//  3. Neither: no store (`found` false), and every TLS connection is refused.
//
// Threads: pure; any thread.
#ifndef VIRELAN_NET_TLS_TRUST_STORE_H
#define VIRELAN_NET_TLS_TRUST_STORE_H

#include <cstddef>

struct tls_trust_store {
  // Null when not part of the store. Point into the environment values given
  // to the choice or at the constant system paths below.
  const char *bundle_file = nullptr;
  const char *certificate_directory = nullptr;
  // Set by the environment variables rather than found on the system.
  bool from_environment = false;
  bool found() const { return bundle_file != nullptr || certificate_directory != nullptr; }
};

// The system bundles, most common layout first: Debian, Ubuntu, Arch,
// SteamOS and Gentoo; Fedora and RHEL; newer Fedora and RHEL; openSUSE;
// Alpine (and the macOS layout).
extern const char *const system_bundle_files[];
extern const size_t system_bundle_file_count;
// A directory of certificates named by their subject hash (c_rehash), which
// Debian and others keep beside the bundle.
extern const char *const system_certificate_directory;

// "Does this path exist?"; `user` is passed through.
typedef bool (*tls_path_exists_function)(void *user, const char *path);

// The store for the values of SSL_CERT_FILE and SSL_CERT_DIR (null or ""
// when unset) and the paths that `exists` confirms. See the file comment.
tls_trust_store choose_tls_trust_store(const char *cert_file_variable,
                                       const char *cert_dir_variable,
                                       tls_path_exists_function exists, void *user);

#endif  // VIRELAN_NET_TLS_TRUST_STORE_H
