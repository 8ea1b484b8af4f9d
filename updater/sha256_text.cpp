/*
 * Turns a running SHA-256 into 64 lower-case hex digits, and checks whether a text has exactly
 * that form.
 */
#include "updater/sha256_text.h"

#include <openssl/evp.h>

#include "support/text_utilities.h"

int finish_sha256_hex(EVP_MD_CTX *context, char hex[sha256_hex_size + 1]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length test refuses a context that was set up for another digest, whose byte count times
  // two is not 64.
  if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length * 2 != sha256_hex_size) return 0;
  write_lower_hex(digest, length, hex);
  hex[sha256_hex_size] = '\0';
  return 1;
}

int is_sha256_hex(const char *text, std::size_t length) {
  unsigned char bytes[sha256_hex_size / 2];
  return length == sha256_hex_size && pack_lower_hex(text, length, bytes);
}
