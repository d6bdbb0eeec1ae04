// How a group outbound passes on a stream or a packet flow routed to it: to the chosen member's
// own handler when it has one, else to the instance's connection manager, which dials through
// `dialer` (the member, or the group itself). One body for both kinds.
#pragma once

#include <type_traits>

#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/interrupt/interrupt.h"

namespace pelorix::protocol::group::internal {

inline adapter::Task<kit::Error> Hand(adapter::ConnectionHandlerEx* h, adapter::ContextPtr ctx,
                                     adapter::ConnPtr conn, adapter::InboundContext md) {
  return h->ServeConnection(std::move(ctx), std::move(conn), std::move(md));
}
inline adapter::Task<kit::Error> Hand(adapter::PacketConnectionHandlerEx* h,
                                     adapter::ContextPtr ctx, adapter::PacketConnPtr conn,
                                     adapter::InboundContext md) {
  return h->ServePacketConnection(std::move(ctx), std::move(conn), std::move(md));
}
inline adapter::Task<kit::Error> Manage(adapter::ConnectionManager& m, adapter::ContextPtr ctx,
                                       adapter::DialerPtr d, adapter::ConnPtr conn,
                                       adapter::InboundContext md) {
  return m.ServeConnection(std::move(ctx), std::move(d), std::move(conn), std::move(md));
}
inline adapter::Task<kit::Error> Manage(adapter::ConnectionManager& m, adapter::ContextPtr ctx,
                                       adapter::DialerPtr d, adapter::PacketConnPtr conn,
                                       adapter::InboundContext md) {
  return m.ServePacketConnection(std::move(ctx), std::move(d), std::move(conn), std::move(md));
}

// Runs `serve`, a task of `manager`'s, holding the manager until it ends (a coroutine's
// parameters live in its frame).
inline adapter::Task<kit::Error> Holding(
    [[maybe_unused]] std::shared_ptr<adapter::ConnectionManager> manager,
    adapter::Task<kit::Error> serve) {
  co_return co_await std::move(serve);
}

template <class Ptr>
adapter::Task<kit::Error> Missing(Ptr conn) {
  conn->Close();
  co_return kit::Error("missing connection manager");
}

// The task that serves the connection to its end. `member`: the outbound whose own handler may
// take the connection (null: none, the group dials itself). `home`: the group's context, where
// the instance's connection manager is found; the task holds it.
template <class Ptr>
adapter::Task<kit::Error> HandOn(const adapter::ContextPtr& home,
                                 const adapter::OutboundPtr& member, adapter::DialerPtr dialer,
                                 adapter::ContextPtr ctx, Ptr conn,
                                 adapter::InboundContext metadata) {
  using Handler = std::conditional_t<std::is_same_v<Ptr, adapter::ConnPtr>,
                                     adapter::ConnectionHandlerEx,
                                     adapter::PacketConnectionHandlerEx>;
  ctx = common::interrupt::ContextWithIsExternalConnection(ctx);
  if (auto* handler = dynamic_cast<Handler*>(member.get())) {
    return Hand(handler, std::move(ctx), std::move(conn), std::move(metadata));
  }
  auto connections = adapter::ServicesOf(home)->connection_manager.lock();
  if (!connections || !dialer) return Missing(std::move(conn));
  auto serve =
      Manage(*connections, std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata));
  return Holding(std::move(connections), std::move(serve));
}

}  // namespace pelorix::protocol::group::internal
