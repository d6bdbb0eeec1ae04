// The "shadowsocks" outbound: routed streams and UDP flows to a Shadowsocks server, the TCP leg
// optionally through a SIP003 plugin; UDP as native datagrams, over one stream (UDP over TCP),
// or, with the multiplexer, both inside a few multiplexed Shadowsocks streams.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/shadowsocks/method.h"
#include "pelorix/common/mux/multiplex.h"
#include "pelorix/common/uot/uot.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/transport/sip003/sip003.h"

namespace pelorix::protocol::shadowsocks {

using adapter::ContextPtr;
using adapter::Socksaddr;

// The raw Shadowsocks paths, without logging and without the multiplex or UDP-over-TCP choice;
// the UDP-over-TCP client and the multiplex client run their streams over this view.
class ShadowsocksDialer final : public adapter::Dialer {
 public:
  ShadowsocksDialer(adapter::DialerPtr dialer, common::shadowsocks::MethodPtr method,
                    Socksaddr server, transport::sip003::PluginPtr plugin)
      : dialer_(std::move(dialer)),
        method_(std::move(method)),
        server_(std::move(server)),
        plugin_(std::move(plugin)) {}
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;

 private:
  adapter::DialerPtr dialer_;
  common::shadowsocks::MethodPtr method_;
  Socksaddr server_;
  transport::sip003::PluginPtr plugin_;
};

class Outbound final : public adapter::outbound::Adapter,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Closer {
 public:
  Outbound(std::string tag, std::vector<std::string> network, std::vector<std::string> deps,
           log::ContextLoggerPtr logger, std::shared_ptr<ShadowsocksDialer> dialer,
           std::unique_ptr<common::uot::Client> uot,
           std::shared_ptr<common::mux::MultiplexClient> multiplex);

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  // Drops the multiplex sessions, so that new streams open new connections.
  void InterfaceUpdated() override;
  // Closes the multiplex client; open connections and the plugin stay.
  kit::Status Close() override;

 private:
  log::ContextLoggerPtr logger_;
  std::shared_ptr<ShadowsocksDialer> dialer_;
  std::unique_ptr<common::uot::Client> uot_;
  std::shared_ptr<common::mux::MultiplexClient> multiplex_;
};

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::ShadowsocksOutboundOptions options);

void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::shadowsocks
