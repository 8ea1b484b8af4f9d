// Signatures in minisign's documented format, checked and made with OpenSSL's
// Ed25519 alone: the update list is signed beside it, in a ".minisig" file.
//
// A public key line (the second line of minisign.pub) is the base64 of "Ed",
// an 8-byte key ID and the 32-byte Ed25519 key. A signature file has four
// lines: "untrusted comment: ...", the base64 of the algorithm ("ED": Ed25519
// over the BLAKE2b-512 of the file, the default; "Ed": over the file itself),
// the key ID and the 64-byte signature, then "trusted comment: ..." and the
// base64 of a second signature over the first one followed by the trusted
// comment's text. Both signatures must hold and the key ID must be one of the
// keys given, or nothing of the file is trusted.
//
// The parsers take bytes from the network or the build and never read past
// the length given. Plain functions and values: any thread, no shared state.
// The secret-key half (sign) serves virelan-make-list; it reads keys stored
// without a password ("minisign -G -W") and keys protected by one (minisign's
// scrypt, through OpenSSL's EVP_PBE_scrypt).
#ifndef VIRELAN_UPDATER_MINISIGN_H
#define VIRELAN_UPDATER_MINISIGN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace minisign {

constexpr size_t key_id_size = 8;
constexpr size_t public_key_size = 32;
constexpr size_t signature_size = 64;
constexpr size_t prehash_size = 64;  // BLAKE2b-512
// minisign's own bound on a trusted comment's text; a longer one is malformed.
constexpr size_t trusted_comment_limit = 8192;

struct public_key {
  uint8_t id[key_id_size];
  uint8_t key[public_key_size];
};

struct signature_file {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  uint8_t key_id[key_id_size] = {};
  uint8_t signature[signature_size] = {};
  std::string trusted_comment;  // the text after "trusted comment: "
  uint8_t global_signature[signature_size] = {};
};

// One code family: each failure of a check, with its text for the log.
enum class status {
  ok,
  malformed_signature,   // not four lines of the expected shapes
  unknown_algorithm,     // neither "ED" nor "Ed"
  unknown_key,           // the key ID is none of the keys given
  bad_signature,         // the file is not what the key signed
  bad_global_signature,  // the trusted comment was changed or made by another key
  message_unavailable,   // a legacy signature, but the whole file was not kept
};
const char *status_text(status s);

// Parses one key line (base64, blanks around it ignored). false when malformed.
bool parse_public_key(const char *text, size_t length, public_key *out);
// Parses a ";"-separated list of key lines. Returns the number of keys, 0 for
// an empty or blank list and -1 when any item is malformed (then `out` is
// cleared: a build with a broken key must not verify with the rest).
int parse_public_keys(const char *text, std::vector<public_key> *out);
// Parses a signature file (lines ended by "\n", a "\r" before it allowed).
bool parse_signature_file(const char *data, size_t length, signature_file *out);

// The key ID as minisign prints it: 16 upper-case hex digits, most significant
// byte (the ID's last) first.
std::string key_id_text(const uint8_t id[key_id_size]);

// BLAKE2b-512 of a stream of bytes, for the prehashed algorithm.
class prehash {
 public:
  prehash();
  ~prehash();
  prehash(const prehash &) = delete;
  prehash &operator=(const prehash &) = delete;
  void update(const void *data, size_t length);
  // The digest of everything so far; false when OpenSSL failed.
  bool finish(uint8_t out[prehash_size]);

 private:
  void *context_;
};

// Checks `sig` against `keys`. `digest` is the BLAKE2b-512 of the signed file
// (used by "ED"); `message`/`message_length` are the file itself (used by
// "Ed"; a null `message` then gives message_unavailable). On ok, *signer (when
// given) points at the key that signed.
status verify(const signature_file &sig, const std::vector<public_key> &keys,
              const uint8_t digest[prehash_size], const void *message, size_t message_length,
              const public_key **signer = nullptr);

// A field "<name><value>" of a trusted comment whose fields are separated by
// tabs, as minisign writes "timestamp:<n>\tfile:<name>". false when absent.
bool trusted_comment_field(const std::string &comment, const char *name, std::string *value);

// A secret key as minisign stores it, once decrypted.
struct secret_key {
  uint8_t id[key_id_size];
  uint8_t seed[32];  // the Ed25519 private key
  uint8_t key[public_key_size];
};
// Largest scrypt memory a key file may ask for: minisign's own keys need
// 1 GiB; more is refused rather than allocated on a file's word.
constexpr uint64_t scrypt_memory_limit = 2ull << 30;

// True when the text is a minisign secret key file protected by a password.
bool secret_key_needs_password(const char *data, size_t length);
// Parses the text of a minisign secret key file, decrypting it with
// `password` (NUL-terminated) when it is protected. false and a reason in
// *why when it is malformed, damaged, protected and no or a wrong password
// was given, or asks for more than scrypt_memory_limit.
bool parse_secret_key(const char *data, size_t length, secret_key *out, std::string *why,
                      const char *password = nullptr);
// The text of a signature file over `message` ("ED" when `prehashed`), with
// the given comments. Empty on failure.
std::string sign(const secret_key &key, const void *message, size_t length, bool prehashed,
                 const std::string &untrusted_comment, const std::string &trusted_comment);
// The key line of the public half of `key` (what minisign.pub's second line holds).
std::string public_key_line(const secret_key &key);

}  // namespace minisign

#endif  // VIRELAN_UPDATER_MINISIGN_H
