// The real minisign program (Debian package minisign) as the peer of our
// signature code: key pairs made with "minisign -G -W" in a test's directory,
// files signed with "minisign -S" and checked with "minisign -V".
//
// REQUIRE_MINISIGN() skips a test when the program is missing, except in CI
// (CI set), where a missing peer fails it: a green run must mean it ran.
#ifndef VIRELAN_TESTS_INTEGRATION_MINISIGN_PEER_H
#define VIRELAN_TESTS_INTEGRATION_MINISIGN_PEER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/loopback_peers.h"

namespace minisign_peer {

inline std::string program() {
  return loopback_peers::find_program({"/usr/bin/minisign", "/usr/local/bin/minisign"});
}

#define REQUIRE_MINISIGN()                                                         \
  do {                                                                             \
    if (minisign_peer::program().empty()) {                                        \
      VIRELAN_MISSING_PEER("minisign is not installed (Debian package minisign)"); \
    }                                                                              \
  } while (0)

// A key pair made by minisign without a password: `dir`/<name>.pub and .key.
struct key_pair {
  std::string public_path;
  std::string secret_path;
  std::string line;  // the public key line (minisign.pub's second line)
};

inline key_pair make_key_pair(const std::string &dir, const std::string &name) {
  key_pair k{dir + "/" + name + ".pub", dir + "/" + name + ".key", ""};
  auto r = loopback_peers::run_program(
      {program(), "-G", "-W", "-f", "-p", k.public_path, "-s", k.secret_path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string pub = testing_support::read_file(k.public_path);
  const size_t first = pub.find('\n');
  if (first != std::string::npos)
    k.line = pub.substr(first + 1, pub.find('\n', first + 1) - first - 1);
  return k;
}

// Signs `file` into `signature` with minisign; `extra` holds options such as
// "-l" (legacy algorithm) or "-t", "<trusted comment>". True on success.
inline bool sign(const key_pair &key, const std::string &file, const std::string &signature,
                 const std::vector<std::string> &extra = {}) {
  std::vector<std::string> argv = {program(), "-S", "-s", key.secret_path,
                                   "-m",      file, "-x", signature};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = loopback_peers::run_program(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// minisign -V of `file` against `signature` with the key line; its result.
inline loopback_peers::program_result verify(const std::string &key_line, const std::string &file,
                                             const std::string &signature) {
  return loopback_peers::run_program(
      {program(), "-V", "-P", key_line, "-m", file, "-x", signature});
}

}  // namespace minisign_peer

#endif  // VIRELAN_TESTS_INTEGRATION_MINISIGN_PEER_H
