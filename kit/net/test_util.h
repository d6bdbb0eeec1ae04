// Helpers for kit/net's own tests: a pool of loops and loopback TCP pairs.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kit/net/tcp.h"
#include "tests/support/co_assert.h"

namespace kit::net::testing {

// `n` io_contexts, each run by its own thread until destruction.
class Loops {
 public:
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ios_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(ios_.back()->get_executor());
    }
    for (auto& io : ios_) threads_.emplace_back([p = io.get()] { p->run(); });
  }
  ~Loops() {
    guards_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }
  size_t Size() const { return ios_.size(); }
  boost::asio::any_io_executor At(size_t i) const { return ios_[i % ios_.size()]->get_executor(); }

  // Runs a coroutine on loop `i` and blocks until it returns.
  template <class T>
  T Run(size_t i, Task<T> task) {
    return boost::asio::co_spawn(At(i), std::move(task), boost::asio::use_future).get();
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// A connected loopback pair: `client` lives on the calling coroutine's loop, `server` on
// `server_loop`.
struct Pair {
  ConnPtr client, server;
};
Task<Result<Pair>> TcpPair(boost::asio::any_io_executor server_loop);

}  // namespace kit::net::testing
