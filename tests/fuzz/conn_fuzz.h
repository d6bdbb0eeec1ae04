// Runs a connection reader over fuzz input: the input is served by an in-memory connection in
// pieces whose sizes come from the first byte, and the reader runs to its end on a local loop.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/mem_conn.h"

namespace qv::fuzz {

inline void RunReader(const uint8_t* data, size_t size,
                      std::function<kit::async::Task<void>(kit::net::ConnPtr)> reader) {
  if (size == 0) return;
  auto mem = std::make_shared<qv::testing::MemConn>();
  mem->SetMaxRead(1 + data[0] % 64);
  mem->Feed(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, reader(mem), boost::asio::detached);
  io.run();
}

}  // namespace qv::fuzz
