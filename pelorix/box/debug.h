// The debug HTTP server of an instance: memory figures, a forced trim of the allocator and an
// index of profiling pages, under "/debug". It listens on loopback addresses only and runs on a
// thread of its own until it is closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace pelorix::box {

class DebugServer {
 public:
  // Listens on `listen` ("host:port"; the host must be a loopback address or "localhost").
  static kit::Result<std::unique_ptr<DebugServer>> Start(std::string_view listen);
  ~DebugServer();
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  // The address it listens on ("127.0.0.1:port").
  std::string Address() const;
  // Stops accepting, ends open requests and joins the thread. Idempotent.
  void Close();

  struct State;

 private:
  explicit DebugServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "7 B", "512 B", "3.4 MB", "120 kB": the size texts of the memory page.
std::string SizeText(uint64_t bytes);

}  // namespace pelorix::box
