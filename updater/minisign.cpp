/*
 * Reads, checks and writes minisign public keys, secret keys and signature files with OpenSSL's
 * Ed25519 and BLAKE2b-512. Text is cut into lines by next_line and trimmed, then decode_exact
 * turns it into fixed-size blobs whose first two bytes name the algorithm. verify finds the key by
 * its ID and checks the signature, over the prehash digest or over the whole message. It then
 * checks the global signature over the signature bytes followed by the trusted comment. sign and
 * public_key_line build the same blobs and base64 them with encode, and parse_secret_key first
 * undoes minisign's scrypt encryption of the key bytes when the file has a password.
 */
#include "updater/minisign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace minisign {

namespace {

const char untrusted_prefix[] = "untrusted comment: ";
const char trusted_prefix[] = "trusted comment: ";
// minisign's bound on the untrusted comment line.
constexpr size_t untrusted_comment_limit = 1024;
// 42 bytes are fourteen whole base64 groups, so a key line is 56 characters with no "=".
constexpr size_t public_key_blob = 2 + key_id_size + public_key_size;
// 74 bytes are 24 whole groups and one of two bytes, so a signature line is 100 characters ending
// in one "=".
constexpr size_t signature_blob = 2 + key_id_size + signature_size;
// sig_alg, kdf_alg, chk_alg, salt, opslimit, memlimit, key ID, secret key, checksum.
constexpr size_t secret_key_blob = 2 + 2 + 2 + 32 + 8 + 8 + key_id_size + 64 + 32;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: the alphabet, "=" only as the last group's filling, and
// exactly `size` bytes decoded.
bool decode_exact(const char *text, size_t length, uint8_t *out, size_t size) {
  while (length > 0 && text[length - 1] == '=') --length;
  // One character past whole groups carries 6 bits, less than a byte, so no encoding ends that
  // way: 5 characters are refused, 6 are accepted.
  if (length % 4 == 1) return false;
  size_t written = 0;
  uint32_t bits = 0;
  int pending = 0;
  // Example: "QQ==" is cut to "QQ"; 16 and 16 give 12 bits worth 1040, one byte 1040 >> 4 = 65
  // with 4 leftover zero bits, so it decodes to "A". A "=" anywhere but the end fails
  // base64_value.
  for (size_t i = 0; i < length; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return false;
    // Only the low bits matter: older bits shift out of the 32-bit word, and each byte is the 8
    // bits just above `pending`.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      // Input that decodes to more than `size` bytes is refused here, before anything is written
      // past `out`.
      if (written == size) return false;
      out[written++] = static_cast<uint8_t>(bits >> pending);
    }
  }
  // Leftover bits of the last character must be zero (one encoding per value).
  if ((bits & ((1u << pending) - 1)) != 0) return false;
  return written == size;
}

// Example: the bytes 0x41 0x42 make the group 0x414200, whose 6-bit pieces 16, 20 and 8 give
// "QUI", and the missing third byte gives "=": "QUI=".
std::string encode(const uint8_t *data, size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < length) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) group |= data[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < length ? alphabet[group & 63] : '=';
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the pointer and the length in place from both ends without copying; an all-blank text
// ends with length 0.
void trim(const char **text, size_t *length) {
  while (*length > 0 && is_blank(**text)) ++*text, --*length;
  while (*length > 0 && is_blank((*text)[*length - 1])) --*length;
}

// Cuts the next line off [*at, end): its text without "\n" (and a "\r"
// before it). false when no bytes are left.
bool next_line(const char **at, const char *end, const char **line, size_t *length) {
  if (*at >= end) return false;
  const char *stop = static_cast<const char *>(std::memchr(*at, '\n', end - *at));
  const char *line_end = stop != nullptr ? stop : end;
  *line = *at;
  *length = static_cast<size_t>(line_end - *at);
  // Only a "\r" just before the line end is dropped, so "a\r\nb" yields "a" and then "b", while a
  // "\r" inside a line is kept.
  if (*length > 0 && (*at)[*length - 1] == '\r') --*length;
  *at = stop != nullptr ? stop + 1 : end;
  return true;
}

// Compares only the prefix's own bytes, so the line may go on past it; a line shorter than the
// prefix never matches.
bool starts_with(const char *line, size_t length, const char *prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(line, prefix, n) == 0;
}

// Wraps the 32 raw bytes as an OpenSSL key and checks in one pass, with no separate digest named,
// as Ed25519 requires. Any OpenSSL failure counts as a mismatch, and both objects are freed on
// every path.
bool ed25519_verify(const uint8_t key[public_key_size], const uint8_t sig[signature_size],
                    const void *message, size_t length) {
  EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, public_key_size);
  if (pkey == nullptr) return false;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  bool ok = context != nullptr &&
            EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(context, sig, signature_size,
                             static_cast<const unsigned char *>(message), length) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return ok;
}

// The 32-byte seed is the whole private key; success also needs OpenSSL to report exactly 64
// signature bytes.
bool ed25519_sign(const uint8_t seed[32], const void *message, size_t length,
                  uint8_t sig[signature_size]) {
  EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  if (pkey == nullptr) return false;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  size_t sig_length = signature_size;
  bool ok = context != nullptr &&
            EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(context, sig, &sig_length, static_cast<const unsigned char *>(message),
                           length) == 1 &&
            sig_length == signature_size;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

// The return after the switch serves a value outside the listed cases.
const char *status_text(status s) {
  switch (s) {
    case status::ok:
      return "signature accepted";
    case status::malformed_signature:
      return "the signature file is malformed";
    case status::unknown_algorithm:
      return "the signature uses an unknown algorithm";
    case status::unknown_key:
      return "the list was signed by a key this launcher does not know";
    case status::bad_signature:
      return "the signature does not match the list";
    case status::bad_global_signature:
      return "the signature's trusted comment does not match its signature";
    case status::message_unavailable:
      return "the list is too large to check a legacy signature over it";
  }
  return "unknown signature status";
}

// A key line must decode to exactly 42 bytes beginning "Ed"; on refusal *out is left as it was.
bool parse_public_key(const char *text, size_t length, public_key *out) {
  trim(&text, &length);
  uint8_t blob[public_key_blob];
  if (!decode_exact(text, length, blob, sizeof blob)) return false;
  if (blob[0] != 'E' || blob[1] != 'd') return false;
  std::memcpy(out->id, blob + 2, key_id_size);
  std::memcpy(out->key, blob + 2 + key_id_size, public_key_size);
  return true;
}

// Example: "K1; ;K2" gives 2 keys with the blank middle item skipped. One bad item gives -1 with
// `out` emptied, so no partial list remains. A null text gives 0.
int parse_public_keys(const char *text, std::vector<public_key> *out) {
  out->clear();
  if (text == nullptr) return 0;
  const char *at = text;
  for (;;) {
    const char *stop = std::strchr(at, ';');
    size_t length = stop != nullptr ? static_cast<size_t>(stop - at) : std::strlen(at);
    const char *item = at;
    trim(&item, &length);
    if (length > 0) {
      public_key key;
      if (!parse_public_key(item, length, &key)) {
        out->clear();
        return -1;
      }
      out->push_back(key);
    }
    if (stop == nullptr) break;
    at = stop + 1;
  }
  return static_cast<int>(out->size());
}

// The four lines are checked in order, and *out is written only after the last check, so a refused
// file leaves it untouched.
bool parse_signature_file(const char *data, size_t length, signature_file *out) {
  if (data == nullptr) return false;
  const char *at = data;
  const char *end = data + length;
  const char *line;
  size_t n;
  // The 1024-byte limit counts the whole line, prefix included, after its line end is cut.
  if (!next_line(&at, end, &line, &n) || !starts_with(line, n, untrusted_prefix) ||
      n > untrusted_comment_limit)
    return false;
  uint8_t blob[signature_blob];
  if (!next_line(&at, end, &line, &n)) return false;
  trim(&line, &n);
  if (!decode_exact(line, n, blob, sizeof blob)) return false;
  // Only "ED" and "Ed" pass; any other pair fails the parse.
  if (blob[0] != 'E' || (blob[1] != 'D' && blob[1] != 'd')) return false;
  if (!next_line(&at, end, &line, &n) || !starts_with(line, n, trusted_prefix)) return false;
  size_t prefix = std::strlen(trusted_prefix);
  // starts_with has made n at least the prefix's length, so this subtraction cannot wrap.
  if (n - prefix > trusted_comment_limit) return false;
  // The trusted comment is signed as text: a NUL inside it could not be.
  if (std::memchr(line + prefix, '\0', n - prefix) != nullptr) return false;
  std::string comment(line + prefix, n - prefix);
  uint8_t global[signature_size];
  if (!next_line(&at, end, &line, &n)) return false;
  trim(&line, &n);
  if (!decode_exact(line, n, global, sizeof global)) return false;
  // Nothing may follow but blank lines.
  for (; at < end; ++at)
    if (!is_blank(*at)) return false;
  // An upper-case "D" marks the prehashed form.
  out->prehashed = blob[1] == 'D';
  std::memcpy(out->key_id, blob + 2, key_id_size);
  std::memcpy(out->signature, blob + 2 + key_id_size, signature_size);
  out->trusted_comment = std::move(comment);
  std::memcpy(out->global_signature, global, signature_size);
  return true;
}

// Example: ID bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
std::string key_id_text(const uint8_t id[key_id_size]) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = static_cast<int>(key_id_size) - 1; i >= 0; --i) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 15];
  }
  return text;
}

// A context that fails to set up, or later fails an update, is freed and set to null. After that,
// update does nothing and finish returns false, so a single check at the end catches any failure.
prehash::prehash() : context_(EVP_MD_CTX_new()) {
  auto *c = static_cast<EVP_MD_CTX *>(context_);
  if (c != nullptr && EVP_DigestInit_ex(c, EVP_blake2b512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    context_ = nullptr;
  }
}

// EVP_MD_CTX_free accepts null, which a failed or finished object holds.
prehash::~prehash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

void prehash::update(const void *data, size_t length) {
  auto *c = static_cast<EVP_MD_CTX *>(context_);
  if (c != nullptr && length > 0 && EVP_DigestUpdate(c, data, length) != 1) {
    EVP_MD_CTX_free(c);
    context_ = nullptr;
  }
}

// Frees the context whatever happens, so an object finishes once: any later update does nothing
// and a second finish returns false.
bool prehash::finish(uint8_t out[prehash_size]) {
  auto *c = static_cast<EVP_MD_CTX *>(context_);
  unsigned int length = 0;
  bool ok = c != nullptr && EVP_DigestFinal_ex(c, out, &length) == 1 && length == prehash_size;
  EVP_MD_CTX_free(c);
  context_ = nullptr;
  return ok;
}

// When two keys share an ID, the loop keeps the later one.
status verify(const signature_file &sig, const std::vector<public_key> &keys,
              const uint8_t digest[prehash_size], const void *message, size_t message_length,
              const public_key **signer) {
  const public_key *key = nullptr;
  for (const public_key &k : keys)
    if (std::memcmp(k.id, sig.key_id, key_id_size) == 0) key = &k;
  if (key == nullptr) return status::unknown_key;
  // The prehashed form is signed over the 64-byte digest and the legacy form over the message
  // itself. Each form needs its own input, and a missing one gives message_unavailable rather than
  // a mismatch.
  if (sig.prehashed) {
    if (digest == nullptr) return status::message_unavailable;
    if (!ed25519_verify(key->key, sig.signature, digest, prehash_size))
      return status::bad_signature;
  } else {
    if (message == nullptr) return status::message_unavailable;
    if (!ed25519_verify(key->key, sig.signature, message, message_length))
      return status::bad_signature;
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's text, so
  // a change to either breaks it; it is checked with the same key.
  std::string global(reinterpret_cast<const char *>(sig.signature), signature_size);
  global += sig.trusted_comment;
  if (!ed25519_verify(key->key, sig.global_signature, global.data(), global.size()))
    return status::bad_global_signature;
  // *signer is set only on success.
  if (signer != nullptr) *signer = key;
  return status::ok;
}

// Example: in "timestamp:123\tfile:list" the name "file:" gives "list". The first field that
// starts with the name wins, and a field equal to the name gives an empty value.
bool trusted_comment_field(const std::string &comment, const char *name, std::string *value) {
  const size_t n = std::strlen(name);
  size_t start = 0;
  for (;;) {
    size_t stop = comment.find('\t', start);
    std::string field = comment.substr(start, stop == std::string::npos ? stop : stop - start);
    if (field.compare(0, n, name) == 0 && field.size() >= n) {
      *value = field.substr(n);
      return true;
    }
    if (stop == std::string::npos) return false;
    start = stop + 1;
  }
}

namespace {

// The secret key file's bytes, decoded; false when it is not one.
bool secret_key_bytes(const char *data, size_t length, uint8_t blob[secret_key_blob]) {
  // Only the untrusted comment's prefix and the next line are read; anything after the base64 line
  // is not looked at.
  const char *at = data;
  const char *end = data + length;
  const char *line;
  size_t n;
  if (data == nullptr || !next_line(&at, end, &line, &n) ||
      !starts_with(line, n, untrusted_prefix) || !next_line(&at, end, &line, &n))
    return false;
  trim(&line, &n);
  return decode_exact(line, n, blob, secret_key_blob);
}

// Little-endian: p[0] is the lowest byte, so the bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// libsodium's choice of scrypt's N, r and p from minisign's opslimit and
// memlimit (crypto_pwhash_scryptsalsa208sha256), which minisign keys use.
void scrypt_parameters(uint64_t opslimit, uint64_t memlimit, uint64_t *n, uint32_t *r,
                       uint32_t *p) {
  if (opslimit < 32768) opslimit = 32768;
  *r = 8;
  uint32_t n_log2;
  uint64_t max_n;
  // Example: opslimit 33554432 and memlimit 1073741824 take the second branch, since opslimit is
  // not below 1073741824 / 32. Then max_n = 1048576 and the loop stops at 2^20. max_rp = 8388608 /
  // 2^20 = 8, which gives N = 2^20, r = 8 and p = 1, needing 128 * 8 * 2^20 bytes, 1 GiB.
  if (opslimit < memlimit / 32) {
    *p = 1;
    max_n = opslimit / (*r * 4);
    // n_log2 ends at the smallest power of two above max_n / 2, or at 63 when none is found below
    // that.
    for (n_log2 = 1; n_log2 < 63; ++n_log2)
      if ((uint64_t{1} << n_log2) > max_n / 2) break;
  } else {
    max_n = memlimit / (uint64_t{*r} * 128);
    for (n_log2 = 1; n_log2 < 63; ++n_log2)
      if ((uint64_t{1} << n_log2) > max_n / 2) break;
    uint64_t max_rp = (opslimit / 4) / (uint64_t{1} << n_log2);
    if (max_rp > 0x3fffffff) max_rp = 0x3fffffff;
    *p = static_cast<uint32_t>(max_rp) / *r;
  }
  *n = uint64_t{1} << n_log2;
}

}  // namespace

// Bytes 2 and 3 name the key derivation; zero in both means the key bytes are stored in clear.
bool secret_key_needs_password(const char *data, size_t length) {
  uint8_t blob[secret_key_blob];
  return secret_key_bytes(data, length, blob) && (blob[2] != 0 || blob[3] != 0);
}

bool parse_secret_key(const char *data, size_t length, secret_key *out, std::string *why,
                      const char *password) {
  uint8_t blob[secret_key_blob];
  if (!secret_key_bytes(data, length, blob)) {
    *why = "not a minisign secret key file";
    return false;
  }
  // "Ed" is the signature algorithm and "B2" the checksum algorithm; other values are not this
  // format.
  if (blob[0] != 'E' || blob[1] != 'd' || blob[4] != 'B' || blob[5] != '2') {
    *why = "not a minisign Ed25519 secret key";
    return false;
  }
  // keynum starts at offset 54, after the three 2-byte algorithm fields, the 32-byte salt and the
  // two 8-byte limits. It holds the key ID, the 64-byte secret key and the 32-byte checksum: 104
  // bytes decrypted together.
  uint8_t *keynum = blob + 2 + 2 + 2 + 32 + 8 + 8;
  const size_t keynum_size = key_id_size + 64 + 32;
  const bool encrypted = blob[2] != 0 || blob[3] != 0;
  // "Sc" names scrypt; any other nonzero pair is refused.
  if (encrypted && (blob[2] != 'S' || blob[3] != 'c')) {
    *why = "the secret key is protected by an unknown method";
    return false;
  }
  if (encrypted && password == nullptr) {
    *why = "the secret key is protected by a password";
    return false;
  }
  if (encrypted) {
    uint64_t n;
    uint32_t r, p;
    // opslimit sits at offset 38 and memlimit at 46, just after the salt at offsets 6 to 37.
    scrypt_parameters(load_le64(blob + 38), load_le64(blob + 46), &n, &r, &p);
    // scrypt's working memory: 128 * r * N bytes, and a little for p.
    if (p == 0 || n > scrypt_memory_limit / (128 * uint64_t{r})) {
      *why = "the secret key asks for more memory than allowed to decrypt it";
      return false;
    }
    uint8_t stream[keynum_size];
    // The password and the 32-byte salt derive 104 bytes that are XORed over keynum. OpenSSL is
    // allowed 1 MiB beyond scrypt_memory_limit, with N already bounded by the check above.
    if (EVP_PBE_scrypt(password, std::strlen(password), blob + 6, 32, n, r, p,
                       scrypt_memory_limit + (1u << 20), stream, sizeof stream) != 1) {
      *why = "the secret key could not be decrypted (out of memory?)";
      return false;
    }
    for (size_t i = 0; i < keynum_size; ++i) keynum[i] ^= stream[i];
    OPENSSL_cleanse(stream, sizeof stream);
  }
  // The 64-byte secret key holds the 32-byte seed and then the 32-byte public key.
  const uint8_t *sk = keynum + key_id_size;
  std::memcpy(out->id, keynum, key_id_size);
  std::memcpy(out->seed, sk, 32);
  std::memcpy(out->key, sk + 32, public_key_size);
  // The stored public half must be the one the seed gives: a damaged file
  // would otherwise sign with a key nobody can verify.
  EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, out->seed, 32);
  uint8_t derived[public_key_size];
  size_t derived_length = sizeof derived;
  bool ok = pkey != nullptr && EVP_PKEY_get_raw_public_key(pkey, derived, &derived_length) == 1 &&
            derived_length == public_key_size &&
            std::memcmp(derived, out->key, public_key_size) == 0;
  EVP_PKEY_free(pkey);
  // blob held the decrypted key bytes, so it is wiped on success and failure alike.
  OPENSSL_cleanse(blob, sizeof blob);
  // A wrong password XORs the bytes into noise, and the public-half comparison is what reveals it;
  // *out is then wiped rather than left half filled.
  if (!ok) {
    *why = encrypted ? "wrong password (or a damaged secret key)"
                     : "the secret key is damaged (its public half does not match)";
    OPENSSL_cleanse(out, sizeof *out);
  }
  return ok;
}

// A line break in either comment would split the four-line file, and parse_signature_file refuses
// a NUL in the trusted comment. Such input gives an empty string before anything is signed.
std::string sign(const secret_key &key, const void *message, size_t length, bool prehashed,
                 const std::string &untrusted_comment, const std::string &trusted_comment) {
  if (trusted_comment.size() > trusted_comment_limit ||
      trusted_comment.find_first_of("\r\n", 0) != std::string::npos ||
      trusted_comment.find('\0') != std::string::npos ||
      untrusted_comment.find_first_of("\r\n", 0) != std::string::npos)
    return std::string();
  uint8_t blob[signature_blob];
  blob[0] = 'E';
  blob[1] = prehashed ? 'D' : 'd';
  std::memcpy(blob + 2, key.id, key_id_size);
  uint8_t *sig = blob + 2 + key_id_size;
  // The prehashed form signs the 64-byte BLAKE2b-512 digest of the message, fed through prehash in
  // one update.
  if (prehashed) {
    uint8_t digest[prehash_size];
    prehash h;
    h.update(message, length);
    if (!h.finish(digest) || !ed25519_sign(key.seed, digest, sizeof digest, sig))
      return std::string();
  } else if (!ed25519_sign(key.seed, message, length, sig)) {
    return std::string();
  }
  // The global signature is made over the same bytes that verify rebuilds: the 64 signature bytes,
  // then the trusted comment.
  std::string global(reinterpret_cast<const char *>(sig), signature_size);
  global += trusted_comment;
  uint8_t global_sig[signature_size];
  if (!ed25519_sign(key.seed, global.data(), global.size(), global_sig)) return std::string();
  // The result is the four lines parse_signature_file reads, each ended by "\n", with a
  // 100-character signature line and an 88-character global signature line.
  return std::string(untrusted_prefix) + untrusted_comment + "\n" + encode(blob, sizeof blob) +
         "\n" + trusted_prefix + trusted_comment + "\n" + encode(global_sig, sizeof global_sig) +
         "\n";
}

// Builds the reverse of what parse_public_key reads: "Ed", the ID and the public key, 56 base64
// characters.
std::string public_key_line(const secret_key &key) {
  uint8_t blob[public_key_blob];
  blob[0] = 'E';
  blob[1] = 'd';
  std::memcpy(blob + 2, key.id, key_id_size);
  std::memcpy(blob + 2 + key_id_size, key.key, public_key_size);
  return encode(blob, sizeof blob);
}

}  // namespace minisign
