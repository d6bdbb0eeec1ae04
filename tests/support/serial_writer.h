#pragma once

#include <string_view>

#include "kit/async/channel.h"
#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"

namespace qv::testing {

// Whole writes to one connection from several coroutines, one at a time: a test server's
// frames never interleave. Close wakes the writers still waiting with ErrClosed.
class SerialWriter {
 public:
  SerialWriter() { turn_.TryPush(1); }

  kit::async::Task<kit::Status> Write(kit::net::ConnPtr conn, std::string_view bytes) {
    if (!co_await turn_.Pop()) co_return kit::Fail(kit::ErrClosed);
    auto st = co_await conn->Write(std::as_bytes(std::span(bytes)));
    turn_.TryPush(1);
    co_return st;
  }

  void Close() { turn_.Close(); }

 private:
  kit::async::Channel<int> turn_{1};
};

}  // namespace qv::testing
