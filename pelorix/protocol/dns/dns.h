// The "dns" outbound: answers the DNS queries of every stream or packet flow routed to it
// through the DNS router, locally, instead of dialing anywhere.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::dns {

class Outbound final : public adapter::outbound::Adapter,
                       public adapter::ConnectionHandlerEx,
                       public adapter::PacketConnectionHandlerEx {
 public:
  Outbound(std::string tag, std::weak_ptr<adapter::DNSRouter> router, log::ContextLoggerPtr logger);

  // Both fail with "invalid argument": nothing is dialed through this outbound.
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx,
                                                           std::string network,
                                                           adapter::Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(
      adapter::ContextPtr ctx, adapter::Socksaddr destination) override;

  // Answers framed queries until a query does not arrive within 10 s or the stream breaks;
  // then the stream is closed and the error that ended it returned.
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr ctx, adapter::ConnPtr conn,
                                            adapter::InboundContext metadata) override;
  // Answers every packet of the flow until it fails or stays idle for 10 s; returns how it
  // ended.
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr ctx,
                                                  adapter::PacketConnPtr conn,
                                                  adapter::InboundContext metadata) override;

 private:
  std::weak_ptr<adapter::DNSRouter> router_;  // the instance owns it
  log::ContextLoggerPtr logger_;
};

// The registered constructor; the router argument is not used (the DNS router is taken from
// the context's services).
kit::Result<std::shared_ptr<Outbound>> NewOutbound(adapter::ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::StubOptions options);

// Registers the type "dns".
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::dns
