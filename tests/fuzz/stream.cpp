/*
 * Runs coroutines on a private event loop and counts those still alive, which lets it tell a
 * finished input from a hung one. Spawn raises the count, Counted lowers it when the task ends,
 * and Run steps the loop until it reaches zero. PlayPeer adds a writer and a reader as two counted
 * coroutines, so Run also waits for the reader to see its stream end.
 */
#include "tests/fuzz/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "kit/async/blocking_pool.h"

namespace qv::fuzz {

std::pair<std::string_view, std::string_view> Split(std::string_view in, std::string_view sep) {
  size_t at = in.find(sep);
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + sep.size())};
}

Loop::Loop() : io_(std::make_unique<boost::asio::io_context>(1)) {}
Loop::~Loop() = default;

kit::async::Executor Loop::Executor() { return io_->get_executor(); }

// The pointer leads into the Loop, which must outlive the task. A throw skips the decrement, but
// Spawn's handler then aborts.
kit::async::Task<void> Loop::Counted(kit::async::Task<void> task, size_t* live) {
  co_await std::move(task);
  --*live;
}

void Loop::Spawn(kit::async::Task<void> task) {
  ++live_;
  boost::asio::co_spawn(*io_, Counted(std::move(task), &live_), [](std::exception_ptr e) {
    if (e) {
      std::fprintf(stderr, "fuzz loop: a coroutine threw\n");
      std::abort();
    }
  });
}

void Loop::Run() {
  while (live_ > 0) {
    // Zero means the context has no work left, so nothing can resume the coroutines still counted.
    if (io_->run_one() == 0) {
      std::fprintf(stderr, "fuzz loop: %zu coroutines wait for something that never comes\n",
                   live_);
      std::abort();
    }
  }
  // Whatever the tested code left running (watchers of closed streams, jobs on the blocking
  // pool) finishes its ready steps; what still waits is dropped with the loop.
  do {
    // Waiting first lets finished jobs post their completions for poll to run; those may start new
    // jobs, so this repeats until a poll runs nothing.
    kit::async::BlockingPool::Default().WaitIdle();
  } while (io_->poll() > 0);
}

namespace {

kit::async::Task<void> Feed(kit::net::ConnPtr conn, std::string script, size_t piece) {
  std::string_view rest = script;
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, piece);
    rest.remove_prefix(part.size());
    auto st = co_await conn->Write(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(part.data()), part.size()));
    if (!st) co_return;
  }
  (void)conn->CloseWrite();
}

kit::async::Task<void> Drain(kit::net::ConnPtr conn) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
  }
}

}  // namespace

void PlayPeer(Loop& loop, kit::net::ConnPtr conn, std::string script, size_t piece) {
  // A piece of 0 would never shorten the script, and Feed would loop forever.
  loop.Spawn(Feed(conn, std::move(script), piece == 0 ? 1 : piece));
  loop.Spawn(Drain(std::move(conn)));
}

}  // namespace qv::fuzz
