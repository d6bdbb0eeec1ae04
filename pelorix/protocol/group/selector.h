// The "selector" group: one member, chosen by hand (through the control API), carries all
// traffic routed to the group; the choice survives restarts through the cache file.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/common/interrupt/interrupt.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::group {

// What a member stands for when measured: a group's member in use, else its own tag. One level.
std::string RealTag(const adapter::Outbound& outbound);

class Selector final : public adapter::NetworkAdapter<adapter::SelectableGroup>,
                       public adapter::ConnectionHandlerEx,
                       public adapter::PacketConnectionHandlerEx,
                       public adapter::SimpleStarter,
                       public std::enable_shared_from_this<Selector> {
 public:
  Selector(adapter::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag,
           option::SelectorOutboundOptions options);

  // Resolves the members and picks the stored choice, the default or the first member.
  kit::Status Start() override;

  std::string Now() const override;
  std::vector<std::string> All() const override { return tags_; }
  std::vector<std::string> Network() const override;
  // False when `tag` is not a member. A change is stored and closes the group's connections.
  bool SelectOutbound(const std::string& tag) override;

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx,
                                                           std::string network,
                                                           adapter::Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(
      adapter::ContextPtr ctx, adapter::Socksaddr destination) override;
  // Served by the chosen member, or through the connection manager, on the caller's coroutine.
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr ctx, adapter::ConnPtr conn,
                                            adapter::InboundContext metadata) override;
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr ctx,
                                                  adapter::PacketConnPtr conn,
                                                  adapter::InboundContext metadata) override;

 private:
  adapter::ContextPtr ctx_;
  log::ContextLoggerPtr logger_;
  std::vector<std::string> tags_;
  std::string default_tag_;
  bool interrupt_external_;
  std::map<std::string, adapter::OutboundPtr> outbounds_;
  std::atomic<std::shared_ptr<adapter::Outbound>> selected_;
  common::interrupt::GroupPtr interrupt_ = common::interrupt::Group::New();
};

kit::Result<std::shared_ptr<Selector>> NewSelector(adapter::ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::SelectorOutboundOptions options);

// Registers "selector" and "urltest".
void RegisterOutbounds(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::group
