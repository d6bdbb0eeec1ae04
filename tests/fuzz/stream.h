// Support for fuzz targets that drive asynchronous code over in-memory streams: a private loop
// that runs until the coroutines it started have ended, and a peer that plays a script of bytes
// on the far end of a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/async/task.h"
#include "kit/net/conn.h"

namespace boost::asio {
class io_context;
}

namespace qv::fuzz {

// `in` cut at the first `sep`: the text before it and the text after it (all of `in` and
// nothing when `sep` is absent).
std::pair<std::string_view, std::string_view> Split(std::string_view in, std::string_view sep);

// One loop for one input. Every coroutine started with Spawn() must end within Run(); when they
// all wait for something that can never come, the input has found a hang and Run() aborts.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  kit::async::Executor Executor();
  void Spawn(kit::async::Task<void> task);
  // Runs until the spawned coroutines have ended, then runs what is ready and stops.
  void Run();

 private:
  static kit::async::Task<void> Counted(kit::async::Task<void> task, size_t* live);

  std::unique_ptr<boost::asio::io_context> io_;
  size_t live_ = 0;
};

// Plays the far end of a stream: writes `script` in pieces of `piece` bytes (at least 1),
// half-closes, and reads everything until the stream ends. Both halves run at once; closing the
// stream is left to the tested side.
void PlayPeer(Loop& loop, kit::net::ConnPtr conn, std::string script, size_t piece);

}  // namespace qv::fuzz
