// The "trojan" outbound: routed streams and UDP flows to a Trojan server, over TLS, a plain TCP
// stream or a V2Ray transport.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/transport/v2ray/transport.h"

namespace pelorix::protocol::trojan {

using adapter::ContextPtr;
using adapter::Socksaddr;

// Besides dialing, it takes part in two lifecycle events: a change of network through
// InterfaceUpdated and the shutdown through Close.
class Outbound final : public adapter::outbound::Adapter,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Closer {
 public:
  // `logger`, `server` and `key` have matching members below; `tag`, `network` and `deps` have
  // none here.
  Outbound(std::string tag, std::vector<std::string> network, std::vector<std::string> deps,
           log::ContextLoggerPtr logger, transport::v2ray::ServerDialer server, std::string key);

  // The arguments come by value so that they stay alive across the task's suspension points,
  // whatever the caller does with its own copies. A failure is reported in the Result.
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  // The network changed: pooled transport connections go.
  void InterfaceUpdated() override;
  kit::Status Close() override;

 private:
  adapter::Task<kit::Result<adapter::ConnPtr>> Dial(ContextPtr ctx, std::string family,
                                                    Socksaddr destination);
  log::ContextLoggerPtr logger_;
  transport::v2ray::ServerDialer server_;
  std::string key_;
};

// The router is part of the factory's signature but is not used by the definition. The password in
// `options` is turned into the key there.
kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::TrojanOutboundOptions options);

// Call it on the registry before an outbound of type "trojan" is created from it.
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::trojan
