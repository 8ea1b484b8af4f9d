// SHA-256 digests as the updater writes them: 64 lower-case hex digits, the
// form of the update list's digests and of the signed list's record.
// Functions only; any thread, each on its own digest context.
#ifndef VIRELAN_UPDATER_SHA256_TEXT_H
#define VIRELAN_UPDATER_SHA256_TEXT_H

#include <cstddef>

struct evp_md_ctx_st;

constexpr int sha256_hex_size = 64;

// Finishes `context`, a SHA-256 under way, into `hex` (sha256_hex_size digits
// and a NUL). 0 when the library fails or the context holds another digest.
int finish_sha256_hex(evp_md_ctx_st *context, char hex[sha256_hex_size + 1]);

// 1 when the `length` characters at `text` are a SHA-256 in that form.
int is_sha256_hex(const char *text, std::size_t length);

#endif  // VIRELAN_UPDATER_SHA256_TEXT_H
