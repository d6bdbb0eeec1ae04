// The connection manager: dials the chosen outbound for a routed stream or packet flow, reports
// the outcome to the inbound and relays both directions, on the caller's coroutine.
#pragma once

#include <chrono>
#include <memory>

#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"

namespace pelorix::route::connection {

class ConnectionManager final : public adapter::ConnectionManager {
 public:
  // `registry`: the instance's live connections (null: one of the manager's own).
  explicit ConnectionManager(log::ContextLoggerPtr logger,
                             adapter::ConnectionRegistryPtr registry = nullptr);
  ~ConnectionManager() override;

  // Nothing to do at any stage.
  kit::Status Start(adapter::StartStage stage) override;
  // Ends every connection of the registry and refuses new ones, without waiting for them.
  // Always Ok.
  kit::Status Close() override;

  // The dial and the relay run on the caller's coroutine, the download direction on a task of
  // its own; `dialer` is held until the connection ends.
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr ctx, adapter::DialerPtr dialer,
                                            adapter::ConnPtr conn,
                                            adapter::InboundContext metadata) override;
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr ctx,
                                                  adapter::DialerPtr dialer,
                                                  adapter::PacketConnPtr conn,
                                                  adapter::InboundContext metadata) override;
  // Connections being relayed now.
  size_t Count() const;

  struct State;

 private:
  log::ContextLoggerPtr logger_;
  std::shared_ptr<State> state_;
};

std::shared_ptr<ConnectionManager> NewConnectionManager(
    log::ContextLoggerPtr logger, adapter::ConnectionRegistryPtr registry = nullptr);

// The idle time-out of a packet flow: the route's `udp_timeout`, else the one of its sniffed
// protocol, else the one of the protocol known for its port; zero for none.
std::chrono::nanoseconds PacketTimeout(const adapter::InboundContext& metadata);

}  // namespace pelorix::route::connection
