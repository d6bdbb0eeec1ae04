// The "vless" outbound: routed streams and UDP flows to a VLESS server, over TLS, a plain TCP
// stream or a V2Ray transport.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/vmess/crypto.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/transport/v2ray/transport.h"

namespace pelorix::protocol::vless {

using adapter::ContextPtr;
using adapter::Socksaddr;

// How UDP flows travel.
enum class PacketEncoding { kNone, kPacketAddr, kXUDP };

// Dialing, interface changes and closing meet in one object, so the server dialer and the user
// below are shared by all the flows it opens.
class Outbound final : public adapter::outbound::Adapter,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Closer {
 public:
  Outbound(std::string tag, std::vector<std::string> network, std::vector<std::string> deps,
           log::ContextLoggerPtr logger, transport::v2ray::ServerDialer server,
           common::vmess::Bytes16 user, PacketEncoding encoding);

  // The arguments come by value: a suspended task then owns them and does not depend on the
  // caller's variables.
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  void InterfaceUpdated() override;
  kit::Status Close() override;

 private:
  adapter::Task<kit::Result<adapter::ConnPtr>> Stream(ContextPtr ctx, Socksaddr destination);
  adapter::PacketConnPtr XUDP(adapter::ConnPtr stream) const;
  log::ContextLoggerPtr logger_;
  transport::v2ray::ServerDialer server_;
  // The binary form of the user's id, 16 bytes, not its text.
  common::vmess::Bytes16 user_;
  PacketEncoding encoding_;
};

// The router is not used. Fails on an unknown packet encoding, and on a flow other than Vision
// unless it is empty or multiplexing is enabled.
kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::VLESSOutboundOptions options);

// Has to run before the registry is asked for an outbound of type "vless".
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::vless
