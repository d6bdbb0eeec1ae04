// A test suite whose tests share peers started once for the suite: when they cannot start (a
// program is missing, a peer fails), every test of the suite is skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/base/error.h"

namespace qv::testing {

// `Base`: ::testing::Test or a ::testing::TestWithParam<...>.
template <class Base, kit::Status (*StartPeers)(), void (*StopPeers)()>
class PeersSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    if (auto st = StartPeers(); !st) skip_ = st.error().Message();
  }
  static void TearDownTestSuite() {
    StopPeers();
    skip_.reset();
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }

 private:
  static inline std::optional<std::string> skip_;
};

}  // namespace qv::testing
