// Content of update lists and builds for the update-run tests: digests, list
// lines and reproducible bytes, the same in every test that publishes a list.
// Plain functions of their arguments.
#ifndef VIRELAN_TESTS_INTEGRATION_UPDATE_LISTS_H
#define VIRELAN_TESTS_INTEGRATION_UPDATE_LISTS_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace update_lists {

// A digest text for `content` (the launcher treats an unsigned list's digest as
// an opaque token): 64 hex digits from a 64-bit FNV-1a hash, repeated.
inline std::string digest_of(const std::string &content) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return std::string(text) + text + text + text;
}

// The list line of a file `name` holding `content`.
inline std::string list_line(const std::string &name, const std::string &content) {
  return digest_of(content) + " " + std::to_string(content.size()) + " " + name + "\n";
}

// The SHA-256 of `data` in lower-case hex, as a signed list gives it.
inline std::string sha256_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// `size` bytes that are the same for the same seed.
inline std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace update_lists

#endif  // VIRELAN_TESTS_INTEGRATION_UPDATE_LISTS_H
