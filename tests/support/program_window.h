// The start of the whole program with its window, as the whole-program tests share it: a private
// display for the suite (with the leak checker told about the toolkit), an instance name of the
// test's own (copies started by tests that run at the same time never meet).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/program.h"
#include "tests/support/xvfb.h"

namespace qv::testing {

// A suite whose tests start the program with its window. SetUp of the test calls
// `WindowReady(prefix)` first and skips when it is false (no Xvfb here).
template <class Base = ::testing::Test>
class ProgramWindowTest : public Base {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
  }
  static void TearDownTestSuite() { display_.reset(); }

  // A display is there; the program's single-instance name is `prefix` and this test process's.
  static bool WindowReady(const std::string& prefix) {
    if (!display_ || display_->Display().empty()) return false;
    const std::string instance = prefix + "-" + std::to_string(::getpid());
    ::setenv("QUORVANTA_INSTANCE", instance.c_str(), 1);
    return true;
  }

  static inline std::unique_ptr<ProgramDisplay> display_;
};

}  // namespace qv::testing
