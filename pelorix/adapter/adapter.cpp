/*
 * Small helpers over the adapter interfaces: naming an outbound, matching its networks, and
 * running a connection's serve as a detached task.
 */
#include "pelorix/adapter/adapter.h"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>

#include "pelorix/adapter/loop.h"

namespace pelorix::adapter {

// Goes one level down only: for a group whose member is itself a group, the result is that inner
// group's tag.
std::string OutboundTag(const Outbound& outbound) {
  if (const auto* g = dynamic_cast<const OutboundGroup*>(&outbound)) return g->Now();
  return outbound.Tag();
}

bool HasNetwork(const Outbound& outbound, std::string_view network) {
  for (const auto& n : outbound.Network()) {
    if (n == network) return true;
  }
  return false;
}

// Nobody awaits the task, so its completion handler must absorb a throw; one leaving the handler
// would escape into whatever runs the loop.
void SpawnConnection(const kit::async::Executor& loop, Task<kit::Error> serve) {
  boost::asio::co_spawn(loop, std::move(serve), [](std::exception_ptr e, const kit::Error&) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "connection task threw: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "connection task threw\n");
    }
  });
}

}  // namespace pelorix::adapter
