// What a test does when something it needs from the machine is missing: a peer
// (nginx, curl, minisign, a Python server, Xvfb, a window manager), root, or a
// mount namespace. Outside CI the test is skipped with the reason, so a
// developer's partial machine still runs the rest. In CI (the CI variable is
// set) it fails with the reason: a green CI run means every test ran.
//
// Use at the top of a test body or SetUp(); both branches return from it.
#ifndef VIRELAN_TESTS_COMMON_PEER_REQUIRED_H
#define VIRELAN_TESTS_COMMON_PEER_REQUIRED_H

#include <gtest/gtest.h>

#include <cstdlib>

#define VIRELAN_MISSING_PEER(why)                                           \
  do {                                                                      \
    if (std::getenv("CI") != nullptr) FAIL() << "missing in CI: " << (why); \
    GTEST_SKIP() << (why);                                                  \
  } while (0)

#endif  // VIRELAN_TESTS_COMMON_PEER_REQUIRED_H
