// The loops of platform parts a test uses on their own, outside an instance.
#pragma once

#include "kit/async/context.h"
#include "kit/async/runtime.h"
#include "pelorix/adapter/loop.h"

namespace qv::testing {

// One runtime per test process, started on first use and never stopped: a part may still finish
// a task on it after the test body returned, as it would on its instance's loops.
inline kit::async::Runtime& PartsRuntime() {
  static auto* runtime = new kit::async::Runtime(2);
  return *runtime;
}

// `ctx` (a background context by default) naming PartsRuntime() as its runtime.
inline kit::async::ContextPtr WithPartsRuntime(
    kit::async::ContextPtr ctx = kit::async::Context::Background()) {
  return pelorix::adapter::WithRuntime(ctx, PartsRuntime());
}

}  // namespace qv::testing
