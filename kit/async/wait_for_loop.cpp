/*
 * Posts a marker handler to a loop and blocks the calling thread until it runs or the limit
 * passes.
 */
#include "kit/async/wait_for_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>

namespace kit::async {

bool WaitForLoop(const Executor& loop, std::chrono::milliseconds limit) {
  if (!loop) return true;
  auto* io = loop.target<boost::asio::io_context::executor_type>();
  if (io && io->running_in_this_thread()) return true;
  // Shared with the handler, which may still run after this call has timed out.
  auto passed = std::make_shared<std::promise<void>>();
  auto done = passed->get_future();
  boost::asio::post(loop, [passed] { passed->set_value(); });
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace kit::async
