// The "ssh" outbound: one SSH connection to the server, opened on first use and shared by every
// dial, with a "direct-tcpip" channel per proxied connection. A connection that has ended is
// replaced at the next dial, never reused.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kit/async/event.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/protocol/ssh/session.h"

namespace pelorix::protocol::ssh {

using adapter::ContextPtr;
using adapter::Socksaddr;

// The SSH handshake and authentication must finish within this time: a server that accepts the
// connection and then stalls would otherwise hold every dial waiting for the shared connection.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(20);

class Outbound final : public adapter::outbound::Adapter,
                       public adapter::Closer,
                       public adapter::InterfaceUpdateListener,
                       public std::enable_shared_from_this<Outbound> {
 public:
  Outbound(ContextPtr ctx, std::string tag, std::vector<std::string> deps,
           log::ContextLoggerPtr logger, adapter::DialerPtr dialer, Socksaddr server,
           SessionConfig config);

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  // Both end the current SSH connection; the next dial opens a new one.
  void InterfaceUpdated() override;
  kit::Status Close() override;

  const SessionConfig& Config() const { return config_; }
  // The current SSH connection, or null.
  SessionPtr Current() {
    std::lock_guard lock(mu_);
    return client_;
  }
  const Socksaddr& Server() const { return server_; }

 private:
  // One connection attempt that every dial arriving meanwhile waits for.
  struct Attempt {
    kit::async::Event done;
    kit::Result<SessionPtr> result = kit::Fail(kit::ErrClosed);
  };

  adapter::Task<kit::Result<SessionPtr>> Connect(ContextPtr ctx);
  adapter::Task<kit::Result<SessionPtr>> Open();

  ContextPtr ctx_;
  log::ContextLoggerPtr logger_;
  adapter::DialerPtr dialer_;
  Socksaddr server_;
  SessionConfig config_;

  std::mutex mu_;  // guards the two below; never held across a wait
  SessionPtr client_;
  std::shared_ptr<Attempt> attempt_;
};

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::SSHOutboundOptions options);

void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::ssh
