// tls_suite<Peers>: a test suite whose TLS peers (certificates made by
// openssl, the servers that use them) start once for the whole suite: making
// them is most of the suite's time, and no case changes them. `Peers` has
// `bool start(std::string *why)`; when it fails, every case fails (in CI) or
// skips with the reason, through VIRELAN_MISSING_PEER. The peers belong to
// the suite; the test thread alone uses them.
#ifndef VIRELAN_TESTS_INTEGRATION_TLS_SUITE_H
#define VIRELAN_TESTS_INTEGRATION_TLS_SUITE_H

#include <gtest/gtest.h>

#include <string>

#include "common/peer_required.h"
#include "net/tls_startup.h"

template <typename Peers>
class tls_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = new std::string;
    peers_ = new Peers;
    if (!peers_->start(why_)) {
      delete peers_;
      peers_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    delete why_;
    why_ = nullptr;
  }
  void SetUp() override {
    if (peers_ == nullptr) VIRELAN_MISSING_PEER(*why_);
    ASSERT_EQ(1, vorn_ssl_startup());
  }

  static Peers *peers_;
  static std::string *why_;
};

template <typename Peers>
Peers *tls_suite<Peers>::peers_ = nullptr;
template <typename Peers>
std::string *tls_suite<Peers>::why_ = nullptr;

#endif  // VIRELAN_TESTS_INTEGRATION_TLS_SUITE_H
