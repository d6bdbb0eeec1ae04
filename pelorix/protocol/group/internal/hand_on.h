// How a group outbound passes on a stream or a packet flow routed to it: to the chosen member's
// own handler when it has one, else to the instance's connection manager, which dials through
// `dialer` (the member, or the group itself). One body for both kinds.
#pragma once

#include <type_traits>

#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/interrupt/interrupt.h"

namespace pelorix::protocol::group::internal {

inline void Hand(adapter::ConnectionHandlerEx* h, adapter::ContextPtr ctx, adapter::ConnPtr conn,
                 adapter::InboundContext md, adapter::CloseHandler on_close) {
  h->NewConnectionEx(std::move(ctx), std::move(conn), std::move(md), std::move(on_close));
}
inline void Hand(adapter::PacketConnectionHandlerEx* h, adapter::ContextPtr ctx,
                 adapter::PacketConnPtr conn, adapter::InboundContext md,
                 adapter::CloseHandler on_close) {
  h->NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(md), std::move(on_close));
}
inline void Manage(adapter::ConnectionManager& m, adapter::ContextPtr ctx, adapter::DialerPtr d,
                   adapter::ConnPtr conn, adapter::InboundContext md,
                   adapter::CloseHandler on_close) {
  m.NewConnection(std::move(ctx), std::move(d), std::move(conn), std::move(md),
                  std::move(on_close));
}
inline void Manage(adapter::ConnectionManager& m, adapter::ContextPtr ctx, adapter::DialerPtr d,
                   adapter::PacketConnPtr conn, adapter::InboundContext md,
                   adapter::CloseHandler on_close) {
  m.NewPacketConnection(std::move(ctx), std::move(d), std::move(conn), std::move(md),
                        std::move(on_close));
}

// `member`: the outbound whose own handler may take the connection (null: none, the group
// dials itself). `home`: the group's context, where the connection manager is found.
template <class Ptr>
void HandOn(const adapter::ContextPtr& home, const adapter::OutboundPtr& member,
            adapter::DialerPtr dialer, adapter::ContextPtr ctx, Ptr conn,
            adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  using Handler = std::conditional_t<std::is_same_v<Ptr, adapter::ConnPtr>,
                                     adapter::ConnectionHandlerEx,
                                     adapter::PacketConnectionHandlerEx>;
  ctx = common::interrupt::ContextWithIsExternalConnection(ctx);
  if (auto* handler = dynamic_cast<Handler*>(member.get())) {
    Hand(handler, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return;
  }
  auto* connections = adapter::FindService<adapter::ConnectionManager>(home);
  if (!connections || !dialer) {
    conn->Close();
    if (on_close) on_close(kit::Error("missing connection manager"));
    return;
  }
  Manage(*connections, std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
         std::move(on_close));
}

}  // namespace pelorix::protocol::group::internal
