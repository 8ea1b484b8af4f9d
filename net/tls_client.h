// The client side of TLS: the one context from which vorn_tcp_socket makes
// every client connection, and what a connection needs to be verified.
//
// A client connection speaks TLS 1.2 or newer, verifies the server's chain
// against the trusted authorities that tls_trust_store.h picks (the system's,
// or those SSL_CERT_FILE / SSL_CERT_DIR name), checks that the certificate is
// for the host it asked for (a name, or an IPv4 or IPv6 address literal) and
// sends that name as SNI (never an address, RFC 6066). A certificate that
// fails any check ends the handshake; there is no unverified fallback. When no
// store could be loaded there is no client context, and every TLS connection
// is refused with a line that says so.
//
// The server side (ssl_context of tls_startup.h, with its certificate and its
// Diffie-Hellman parameters) is separate and unchanged by this module.
//
// Ownership: the module owns the client context for the life of the process
// (connection objects hold their own reference to it). The store is read once:
// SSL_CERT_FILE and SSL_CERT_DIR changed after the first
// tls_client_context() call have no effect in this process.
//
// Threads: every function may be called from any thread at any time.
// tls_client_context() makes the context on its first call (std::call_once)
// and afterwards only returns it; SSL_new() on it is safe from several threads
// at once, so the GUI thread and the updater thread may both connect.
#ifndef VIRELAN_NET_TLS_CLIENT_H
#define VIRELAN_NET_TLS_CLIENT_H

#include <cstddef>

#include "net/tls_trust_store.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// The longest host a connection verifies: a DNS name has at most 253
// characters (RFC 1035), and an address literal is far shorter.
constexpr size_t tls_host_name_limit = 253;
// OpenSSL's read-ahead buffer of a client connection: a read() brings this
// much of what has arrived (many 16 KiB records) into user space at once.
constexpr size_t tls_read_buffer_bytes = 256 * 1024;

// The process's client context, made on the first call from the store that
// the environment and the system give (reported once to the debug log when
// nothing could be loaded); null then, for the life of the process.
SSL_CTX *tls_client_context();

// A new client context that trusts `store`, or null (reported) when no part
// of it could be loaded. The caller owns it. tls_client_context() uses this;
// tests may call it directly.
SSL_CTX *make_tls_client_context(const tls_trust_store &store);

// Makes `ssl` (a client object, before its handshake) verify that the
// server's certificate is for `host` and, for a name, send it as SNI. An IP
// literal (dotted IPv4, or IPv6 with or without brackets) is checked as an
// address and not sent. 1 when set, 0 for an empty or unusable host.
int tls_client_expect_host(SSL *ssl, const char *host);

// The line that tells a player why the certificate of `host` was refused,
// for a verify result of SSL_get_verify_result() (an X509_V_ERR_* code):
// "The certificate of <host> has expired." and the like, or, for a code
// without a text of its own, "The certificate of <host> was refused: <the
// library's text>." Always terminated; cut to `size`.
void tls_certificate_refusal_text(long verify_result, const char *host, char *out, size_t size);

// When the OpenSSL error `error` says that the server speaks no TLS version
// we accept (it alerted "protocol version", or offered one below 1.2): the
// line that tells a player so, and 1; else 0 and `out` untouched.
int tls_old_version_text(unsigned long error, const char *host, char *out, size_t size);

// The line for a TLS connection to `host` refused because no trusted
// authorities could be loaded.
void tls_no_trust_store_text(const char *host, char *out, size_t size);

#endif  // VIRELAN_NET_TLS_CLIENT_H
