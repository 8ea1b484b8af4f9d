// The signature file and key parsers of the update list's signature, on
// arbitrary bytes: the same input as a ".minisig" file, as the build's
// ";"-separated key list and as a secret key file. What a parsed signature
// file holds is then verified against a fixed key and split into trusted
// comment fields. Checks what the updater relies on: a parsed trusted comment
// holds no NUL and stays within minisign's bound, the key count matches the
// keys returned, nothing verifies against a key whose ID it does not carry,
// and a parse that fails leaves no keys behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/minisign.h"

namespace {

// A fixed key line (any valid Ed25519 key will do).
const char fixed_key[] = "RWT6AFtrQRfdy+N6OLSHTEzh1vEwtcYiw50r3tmcZMZxIByeAD0B6zRN";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);

  minisign::signature_file sig;
  if (minisign::parse_signature_file(bytes, size, &sig)) {
    if (sig.trusted_comment.size() > minisign::trusted_comment_limit) std::abort();
    if (sig.trusted_comment.find('\0') != std::string::npos) std::abort();
    std::vector<minisign::public_key> keys;
    if (minisign::parse_public_keys(fixed_key, &keys) != 1) std::abort();
    uint8_t digest[minisign::prehash_size];
    minisign::prehash h;
    h.update(data, size);
    if (!h.finish(digest)) std::abort();
    const bool same_id = std::memcmp(sig.key_id, keys[0].id, minisign::key_id_size) == 0;
    minisign::status s = minisign::verify(sig, keys, digest, data, size);
    if (!same_id && s != minisign::status::unknown_key) std::abort();
    // A signature file cannot sign itself with a key nobody holds.
    if (s == minisign::status::ok) std::abort();
    std::string value;
    minisign::trusted_comment_field(sig.trusted_comment, "timestamp:", &value);
    minisign::trusted_comment_field(sig.trusted_comment, "file:", &value);
  }

  const std::string text(bytes, size);  // the key list is a NUL-terminated text
  std::vector<minisign::public_key> keys;
  int n = minisign::parse_public_keys(text.c_str(), &keys);
  if (n < 0 ? !keys.empty() : static_cast<std::size_t>(n) != keys.size()) std::abort();
  for (const auto &k : keys) minisign::key_id_text(k.id);

  minisign::secret_key secret;
  std::string why;
  if (minisign::parse_secret_key(bytes, size, &secret, &why)) {
    if (minisign::public_key_line(secret).size() != 56) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  return 0;
}
