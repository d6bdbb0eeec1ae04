#include "pelorix/adapter/router.h"

#include "pelorix/adapter/loop.h"

namespace pelorix::adapter {

bool NetworkInterface::Equals(const NetworkInterface& o) const {
  return index == o.index && mtu == o.mtu && name == o.name && hardware_addr == o.hardware_addr &&
         flags == o.flags && addresses == o.addresses;
}

Task<kit::Error> ConnectionRouterEx::ServeConnection(ContextPtr ctx, ConnPtr conn,
                                                     InboundContext metadata) {
  return AwaitHandOff([&](CloseHandler on_close) {
    RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  });
}

Task<kit::Error> ConnectionRouterEx::ServePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                                           InboundContext metadata) {
  return AwaitHandOff([&](CloseHandler on_close) {
    RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata),
                            std::move(on_close));
  });
}

void ConnectionRouterEx::RouteConnectionEx(ContextPtr ctx, ConnPtr conn, InboundContext metadata,
                                           CloseHandler on_close) {
  const kit::async::Executor loop = LoopOf(ctx, conn.get());
  SpawnServe(loop, ServeConnection(std::move(ctx), std::move(conn), std::move(metadata)),
             std::move(on_close));
}

void ConnectionRouterEx::RoutePacketConnectionEx(ContextPtr ctx, PacketConnPtr conn,
                                                 InboundContext metadata, CloseHandler on_close) {
  const kit::async::Executor loop = LoopOf(ctx);
  SpawnServe(loop, ServePacketConnection(std::move(ctx), std::move(conn), std::move(metadata)),
             std::move(on_close));
}

Task<kit::Error> ConnectionManager::ServeConnection(ContextPtr ctx, DialerPtr dialer,
                                                    ConnPtr conn, InboundContext metadata) {
  return AwaitHandOff([&](CloseHandler on_close) {
    NewConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
                  std::move(on_close));
  });
}

Task<kit::Error> ConnectionManager::ServePacketConnection(ContextPtr ctx, DialerPtr dialer,
                                                          PacketConnPtr conn,
                                                          InboundContext metadata) {
  return AwaitHandOff([&](CloseHandler on_close) {
    NewPacketConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
                        std::move(on_close));
  });
}

void ConnectionManager::NewConnection(ContextPtr ctx, DialerPtr dialer, ConnPtr conn,
                                      InboundContext metadata, CloseHandler on_close) {
  const kit::async::Executor loop = LoopOf(ctx, conn.get());
  SpawnServe(loop,
             ServeConnection(std::move(ctx), std::move(dialer), std::move(conn),
                             std::move(metadata)),
             std::move(on_close));
}

void ConnectionManager::NewPacketConnection(ContextPtr ctx, DialerPtr dialer, PacketConnPtr conn,
                                            InboundContext metadata, CloseHandler on_close) {
  const kit::async::Executor loop = LoopOf(ctx);
  SpawnServe(loop,
             ServePacketConnection(std::move(ctx), std::move(dialer), std::move(conn),
                                   std::move(metadata)),
             std::move(on_close));
}

}  // namespace pelorix::adapter
