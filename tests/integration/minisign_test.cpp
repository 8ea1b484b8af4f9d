// Our minisign verifier and signer against the real minisign program: what
// minisign signs (both algorithms, default and custom trusted comments) we
// verify, what we sign minisign verifies, and every change of a byte or a key
// is refused with the reason that names it. The parsers' refusals of
// malformed key lines and signature files are tables of texts.
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "integration/loopback_peers.h"
#include "integration/minisign_peer.h"

namespace {

using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

// A compressed list's bytes stand in for any binary file.
std::string sample_list() {
  // Builds 500 lines, each a run of 64 copies of one hex digit picked by i % 16, then the number
  // 1000 + i and "client-i"; for example i = 17 gives 64 '1's, "1017" and "client-17". The text
  // then goes through compress_text before it is returned.
  std::string text;
  for (int i = 0; i < 500; ++i)
    text += std::string(64, "0123456789abcdef"[i % 16]) + " " + std::to_string(1000 + i) +
            " client-" + std::to_string(i) + "\n";
  return loopback_peers::compress_text(text, true);
}

// The key starts zeroed. A parse failure is only a non-fatal expectation that reports the line, so
// the zeroed key still comes back and the test goes on to fail later at verification.
minisign::public_key key_of(const std::string &line) {
  minisign::public_key key{};
  EXPECT_TRUE(minisign::parse_public_key(line.data(), line.size(), &key)) << line;
  return key;
}

// Like key_of: a refused text is reported with its contents, and a default signature_file is
// returned so the caller can go on.
minisign::signature_file parse_sig(const std::string &text) {
  minisign::signature_file sig;
  EXPECT_TRUE(minisign::parse_signature_file(text.data(), text.size(), &sig)) << text;
  return sig;
}

// Passes both the prehash digest and the message bytes to verify, so a signature of either
// algorithm can be checked with the same call. The signer out-parameter is left at its default.
minisign::status check(const minisign::signature_file &sig,
                       const std::vector<minisign::public_key> &keys, const std::string &message) {
  uint8_t digest[minisign::prehash_size];
  minisign::prehash h;
  h.update(message.data(), message.size());
  EXPECT_TRUE(h.finish(digest));
  return minisign::verify(sig, keys, digest, message.data(), message.size());
}

class MinisignTest : public ::testing::Test {
 protected:
  // Must come before make_key_pair, which runs program() and needs it to return a path.
  void SetUp() override {
    REQUIRE_MINISIGN();
    key_ = minisign_peer::make_key_pair(dir_.path(), "admin");
    write_file(list_path_, list_);
  }
  temp_dir dir_;
  minisign_peer::key_pair key_;
  const std::string list_ = sample_list();
  // Built from dir_, so dir_ has to stay declared above this member: members are initialised in
  // declaration order.
  const std::string list_path_ = dir_ / "manifest_linux32_executables.txt.gz";
};

TEST_F(MinisignTest, SignaturesMadeByMinisignVerify) {
  const struct {
    const char *name;
    std::vector<std::string> options;
    bool prehashed;
    std::string comment_start;  // what the trusted comment starts with
  } cases[] = {
      {"prehashed, default comment", {}, true, "timestamp:"},
      {"legacy, default comment", {"-l"}, false, "timestamp:"},
      {"prehashed, custom comment",
       {"-t", "build 42 for all players"},
       true,
       "build 42 for all players"},
      {"legacy, custom comment", {"-l", "-t", "timestamp:7\tfile:x"}, false, "timestamp:7\tfile:x"},
  };
  // Every case signs into the same path and reads it back straight after its own signing.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig_path = dir_ / "list.minisig";
    ASSERT_TRUE(minisign_peer::sign(key_, list_path_, sig_path, c.options));
    minisign::signature_file sig = parse_sig(read_file(sig_path));
    EXPECT_EQ(sig.prehashed, c.prehashed);
    // A prefix match: compare returns 0 when the comment's first comment_start.size() characters
    // are equal. The default comment holds the signing time, so only its "timestamp:" start can be
    // fixed.
    EXPECT_EQ(sig.trusted_comment.compare(0, c.comment_start.size(), c.comment_start), 0)
        << sig.trusted_comment;
    // verify sets this to the key in keys that matched; null after the call would mean no key was
    // reported.
    const minisign::public_key *signer = nullptr;
    uint8_t digest[minisign::prehash_size];
    minisign::prehash h;
    h.update(list_.data(), list_.size());
    ASSERT_TRUE(h.finish(digest));
    const std::vector<minisign::public_key> keys = {key_of(key_.line)};
    EXPECT_EQ(minisign::verify(sig, keys, digest, list_.data(), list_.size(), &signer),
              minisign::status::ok);
    ASSERT_NE(signer, nullptr);
    // The key ID as minisign prints it in the public key's comment, a hex
    // number (leading zeros left out).
    const std::string public_file = read_file(key_.public_path);
    // 11 is the length of "public key ", so the parse starts at the ID. strtoull with base 16
    // skips leading zeros and stops at the first non-hex character, so "0FA" and "FA" both give
    // 250 and compare equal.
    const std::size_t at = public_file.find("public key ");
    ASSERT_NE(at, std::string::npos) << public_file;
    EXPECT_EQ(std::strtoull(public_file.c_str() + at + 11, nullptr, 16),
              std::strtoull(minisign::key_id_text(signer->id).c_str(), nullptr, 16))
        << public_file;
  }
  // minisign's default comment names the file and the time.
  ASSERT_TRUE(minisign_peer::sign(key_, list_path_, dir_ / "d.minisig"));
  minisign::signature_file sig = parse_sig(read_file(dir_ / "d.minisig"));
  std::string file, timestamp;
  // trusted_comment_field takes the value that follows the given prefix. Here the file value is
  // the bare file name, without dir_.
  EXPECT_TRUE(minisign::trusted_comment_field(sig.trusted_comment, "file:", &file));
  EXPECT_EQ(file, "manifest_linux32_executables.txt.gz");
  EXPECT_TRUE(minisign::trusted_comment_field(sig.trusted_comment, "timestamp:", &timestamp));
  EXPECT_FALSE(timestamp.empty());
  // Digits only: the default timestamp is a plain decimal number.
  EXPECT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;
}

// Every change between what the key holder signed and what arrives.
TEST_F(MinisignTest, ChangedBytesAndForeignKeysAreRefused) {
  // Made in the same directory under another name, so it is a second, unrelated key pair.
  minisign_peer::key_pair other = minisign_peer::make_key_pair(dir_.path(), "other");
  // false signs with minisign's default (prehashed) algorithm, and true passes -l for the legacy
  // one.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig_path = dir_ / "list.minisig";
    ASSERT_TRUE(
        minisign_peer::sign(key_, list_path_, sig_path,
                            legacy ? std::vector<std::string>{"-l"} : std::vector<std::string>{}));
    const minisign::signature_file good = parse_sig(read_file(sig_path));
    const minisign::public_key key = key_of(key_.line);
    const minisign::public_key other_key = key_of(other.line);
    // The other key under this key's ID: the ID alone proves nothing.
    minisign::public_key impostor = other_key;
    // The impostor has the signer's ID but not its key bytes. The lookup by ID finds it, so the
    // refusal it gets must be bad_signature and not unknown_key.
    std::copy(key.id, key.id + minisign::key_id_size, impostor.id);

    std::string flipped_list = list_;
    // Flips the lowest bit of the middle byte of the list.
    flipped_list[list_.size() / 2] ^= 0x01;
    minisign::signature_file flipped_sig = good;
    // Flips the top bit of signature byte 10.
    flipped_sig.signature[10] ^= 0x80;
    minisign::signature_file flipped_comment = good;
    // Only the global signature covers the trusted comment. The signature over the list still
    // holds, so the refusal expected for this case is bad_global_signature.
    flipped_comment.trusted_comment[3] ^= 0x01;
    minisign::signature_file flipped_global = good;
    flipped_global.global_signature[63] ^= 0x01;

    // sig is held by reference; the signature_file objects it points to live for the whole loop
    // body.
    const struct {
      const char *name;
      const minisign::signature_file &sig;
      std::vector<minisign::public_key> keys;
      std::string message;
      minisign::status expected;
    } cases[] = {
        {"untouched", good, {key}, list_, minisign::status::ok},
        {"untouched, among other keys", good, {other_key, key}, list_, minisign::status::ok},
        {"a byte of the list", good, {key}, flipped_list, minisign::status::bad_signature},
        {"a byte of the signature", flipped_sig, {key}, list_, minisign::status::bad_signature},
        {"a byte of the trusted comment",
         flipped_comment,
         {key},
         list_,
         minisign::status::bad_global_signature},
        {"a byte of the global signature",
         flipped_global,
         {key},
         list_,
         minisign::status::bad_global_signature},
        {"only another key known", good, {other_key}, list_, minisign::status::unknown_key},
        {"no key at all", good, {}, list_, minisign::status::unknown_key},
        {"another key under the signer's ID",
         good,
         {impostor},
         list_,
         minisign::status::bad_signature},
    };
    // check re-hashes each case's own message, so the flipped list gets a different digest as well
    // as different bytes.
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(check(c.sig, c.keys, c.message), c.expected);
    }
    // Without the copy of the list, only the prehashed algorithm can be checked.
    uint8_t digest[minisign::prehash_size];
    minisign::prehash h;
    h.update(list_.data(), list_.size());
    ASSERT_TRUE(h.finish(digest));
    // With no message bytes, only the digest is left to check. A prehashed signature needs nothing
    // more, while a legacy one signs the message itself and yields message_unavailable.
    EXPECT_EQ(minisign::verify(good, {key}, digest, nullptr, 0),
              legacy ? minisign::status::message_unavailable : minisign::status::ok);
  }
}

TEST_F(MinisignTest, OurSignaturesVerifyWithMinisign) {
  // The key was made with -W, so it parses without a password. Its public line must match the one
  // minisign wrote to the .pub file.
  minisign::secret_key secret;
  std::string why;
  const std::string key_text = read_file(key_.secret_path);
  ASSERT_TRUE(minisign::parse_secret_key(key_text.data(), key_text.size(), &secret, &why)) << why;
  EXPECT_EQ(minisign::public_key_line(secret), key_.line);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string sig_path = dir_ / "ours.minisig";
    // The arguments after the message are the algorithm choice, the untrusted comment and the
    // trusted comment. An empty result means the signature was refused.
    const std::string text =
        minisign::sign(secret, list_.data(), list_.size(), prehashed, "signed by our tool",
                       "timestamp:1700000000\tfile:manifest_linux32_executables.txt.gz");
    ASSERT_FALSE(text.empty());
    write_file(sig_path, text);
    // minisign -V prints the trusted comment on success, so the text we signed must show up in its
    // output.
    auto r = minisign_peer::verify(key_.line, list_path_, sig_path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("timestamp:1700000000\tfile:manifest_linux32_executables.txt.gz"),
              std::string::npos)
        << r.out;
    // And minisign refuses it for another file: the signature covers the bytes.
    write_file(dir_ / "other.gz", list_ + "x");
    // other.gz is the list plus one extra byte.
    EXPECT_NE(minisign_peer::verify(key_.line, dir_ / "other.gz", sig_path).status, 0);
  }
  // A trusted comment that would break the file's lines is not signed.
  EXPECT_TRUE(minisign::sign(secret, "x", 1, true, "", "two\nlines").empty());
}

// A key minisign protected with a password decrypts with it (minisign's
// scrypt, through OpenSSL) and with nothing else; a damaged key is refused.
TEST_F(MinisignTest, SecretKeysNeedTheirPasswordAndNoDamage) {
  // In sh -c, the words after the script become $0, $1 and $2. printf answers minisign's password
  // prompt and its confirmation. Without -W the key is stored encrypted.
  auto r = loopback_peers::run_program(
      {"sh", "-c", "printf 'pw\\npw\\n' | \"$0\" -G -f -p \"$1\" -s \"$2\"",
       minisign_peer::program(), dir_ / "locked.pub", dir_ / "locked.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = read_file(dir_ / "locked.key");
  EXPECT_TRUE(minisign::secret_key_needs_password(text.data(), text.size()));
  const std::string key_text = read_file(key_.secret_path);
  // The fixture's key was made with -W, so it needs no password.
  EXPECT_FALSE(minisign::secret_key_needs_password(key_text.data(), key_text.size()));
  const struct {
    const char *name;
    const char *password;
    // An empty why is found at position 0 of any text. For the right password, only parsed is
    // really checked.
    std::string why;  // empty: accepted
  } cases[] = {
      {"no password", nullptr, "protected by a password"},
      {"wrong password", "wp", "wrong password"},
      {"right password", "pw", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    minisign::secret_key secret;
    std::string why;
    const bool parsed =
        minisign::parse_secret_key(text.data(), text.size(), &secret, &why, c.password);
    // minisign's keys need 1 GiB of scrypt memory in one piece, which a
    // 32-bit process may not find.
    if (sizeof(void *) == 4 && why.find("could not be decrypted") != std::string::npos)
      GTEST_SKIP() << "no 1 GiB for scrypt in this 32-bit process";
    EXPECT_EQ(parsed, c.why.empty());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The decrypted key's public line must be the one minisign wrote for the same pair.
    if (c.why.empty()) {
      const std::string pub = read_file(dir_ / "locked.pub");
      EXPECT_NE(pub.find(minisign::public_key_line(secret)), std::string::npos);
    }
  }
  minisign::secret_key secret;
  std::string why;

  // The public half damaged: the key line ends with the 32-byte public key
  // and a 32-byte checksum (44 characters); one character before them changed.
  text = read_file(key_.secret_path);
  // end is where the second line (the key line) ends, or the end of the text if no line feed
  // follows it. at lies 60 characters before that, so a line ending at offset 200 gives at = 140.
  const size_t end = text.find('\n', text.find('\n') + 1);
  const size_t at = (end == std::string::npos ? text.size() : end) - 60;
  // Writes 'B' over an 'A' and 'A' over anything else, so the character always changes.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  why.clear();
  // No password is given, which is right for this unprotected key; the refusal has to come from
  // the damage.
  EXPECT_FALSE(minisign::parse_secret_key(text.data(), text.size(), &secret, &why));
  EXPECT_FALSE(why.empty());
}

// parse_public_keys returns how many keys it read, or -1. Items are split by ';', blanks and empty
// items are skipped, and one bad item refuses the whole list.
TEST(MinisignParserTest, KeyLists) {
  const std::string a = "RWT6AFtrQRfdy+N6OLSHTEzh1vEwtcYiw50r3tmcZMZxIByeAD0B6zRN";
  const std::string b = "RWQWZ1r6OyQ1HJaw+0bGeFofmW6rca6uXpAYjw3OxQX7isjZNdTcAbJ2";
  const struct {
    const char *name;
    std::string text;
    int expected;
  } cases[] = {
      {"empty", "", 0},
      {"blanks and separators only", " ; ;", 0},
      {"one key", a, 1},
      {"one key with blanks and a line feed", "  " + a + "\n", 1},
      {"two keys", a + ";" + b, 2},
      {"two keys, blanks and an empty item", a + " ;; " + b + ";", 2},
      {"one character short", a.substr(1), -1},
      {"one character more", a + "A", -1},
      {"a character outside base64", a.substr(0, 20) + "*" + a.substr(21), -1},
      {"a signature's algorithm", "RUT" + a.substr(3), -1},
      {"a good key beside a broken one", a + ";" + b.substr(2), -1},
      {"the whole minisign.pub", "untrusted comment: minisign public key\n" + a, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<minisign::public_key> keys;
    EXPECT_EQ(minisign::parse_public_keys(c.text.c_str(), &keys), c.expected);
    // On a refusal (-1) the vector must be left empty, not holding the keys parsed before the bad
    // item.
    EXPECT_EQ(keys.size(), static_cast<size_t>(c.expected < 0 ? 0 : c.expected));
  }
  std::vector<minisign::public_key> keys;
  ASSERT_EQ(minisign::parse_public_keys(a.c_str(), &keys), 1);
  // The expected ID text here is upper-case hex with all 16 digits.
  EXPECT_EQ(minisign::key_id_text(keys[0].id), "CBDD17416B5B00FA");
}

TEST(MinisignParserTest, SignatureFileShapes) {
  // A file minisign 0.11 wrote.
  const std::string untrusted = "untrusted comment: signature from minisign secret key\n";
  const std::string sig =
      "RUT6AFtrQRfdy3A+sdADi+yh6k9mYfprxKCLGndI/"
      "xuCBwF78iWwAaLZZMOg9STZ+uk4WjLT36OYsDUQNz6zFT0dw7wBvq5AAQ8=";
  const std::string trusted = "trusted comment: timestamp:1797112900\tfile:f.txt\thashed";
  const std::string global =
      "Ue0+KGnnwS+O113zyR+JPZB4JW3vk+YV7EdZtLKPIvWobOnfltKzqnSfVsE1SgIodHjlhvhdAZUFeWNmSSz2AA==";
  // Four lines: the untrusted comment, the signature line, the trusted comment and the global
  // signature.
  const std::string good = untrusted + sig + "\n" + trusted + "\n" + global + "\n";
  const struct {
    const char *name;
    std::string text;
    bool parses;
  } cases[] = {
      {"as written", good, true},
      {"CR LF line ends",
       untrusted.substr(0, untrusted.size() - 1) + "\r\n" + sig + "\r\n" + trusted + "\r\n" +
           global + "\r\n",
       true},
      {"no line feed at the end", good.substr(0, good.size() - 1), true},
      {"trailing blank line", good + "\n", true},
      {"empty", "", false},
      {"three lines", untrusted + sig + "\n" + trusted + "\n", false},
      {"no untrusted comment prefix", "comment: x\n" + sig + "\n" + trusted + "\n" + global + "\n",
       false},
      {"no trusted comment prefix", untrusted + sig + "\n" + "trusted: x" + "\n" + global + "\n",
       false},
      {"signature line cut", untrusted + sig.substr(0, 60) + "\n" + trusted + "\n" + global + "\n",
       false},
      {"unknown algorithm", untrusted + "RXT" + sig.substr(3) + "\n" + trusted + "\n" + global,
       false},
      {"global signature cut", untrusted + sig + "\n" + trusted + "\n" + global.substr(4) + "\n",
       false},
      {"text after the fourth line", good + "more\n", false},
      {"NUL in the trusted comment",
       untrusted + sig + "\n" + trusted + std::string(1, '\0') + "x\n" + global + "\n", false},
      {"trusted comment beyond minisign's bound",
       untrusted + sig + "\n" + trusted + std::string(minisign::trusted_comment_limit, 'x') + "\n" +
           global + "\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    minisign::signature_file parsed;
    EXPECT_EQ(minisign::parse_signature_file(c.text.data(), c.text.size(), &parsed), c.parses);
  }
  // The parsed comment has its "trusted comment: " prefix removed. The key ID is the same as key
  // a's in KeyLists.
  minisign::signature_file parsed = parse_sig(good);
  EXPECT_TRUE(parsed.prehashed);
  EXPECT_EQ(parsed.trusted_comment, "timestamp:1797112900\tfile:f.txt\thashed");
  EXPECT_EQ(minisign::key_id_text(parsed.key_id), "CBDD17416B5B00FA");
}

}  // namespace
