// ASSERT_* returns, which a coroutine cannot: CO_ASSERT records the failure and co_returns.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)
