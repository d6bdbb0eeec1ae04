// The "tor" outbound: connections go into the Tor network through a tor executable that the
// outbound starts and drives over its control port. tor's own connections to the network come
// back through a small SOCKS5 listener on loopback, which only tor can use (it holds credentials
// made for this outbound), and leave through the outbound's dialer like any routed connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/net/tcp.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/proxyservice/service.h"
#include "pelorix/common/socks/client.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/protocol/tor/control.h"
#include "pelorix/protocol/tor/process.h"

namespace pelorix::protocol::tor {

using adapter::ContextPtr;
using adapter::Socksaddr;

// tor must finish its bootstrap within this time; without a way into the network it would
// otherwise keep the platform's start waiting indefinitely.
inline constexpr auto kBootstrapTimeout = std::chrono::minutes(2);

// Where tor's bootstrap progress goes besides the log (the self-check prints it): one observer
// for the process, called with the percentage and tor's summary each time the progress of a
// starting outbound changes. Empty: none.
using BootstrapObserver = std::function<void(int progress, const std::string& summary)>;
void SetBootstrapObserver(BootstrapObserver fn);

// The SOCKS5 listener tor uses as its upstream proxy.
class ProxyListener : public std::enable_shared_from_this<ProxyListener> {
 public:
  ProxyListener(ContextPtr ctx, log::ContextLoggerPtr logger, adapter::DialerPtr dialer);
  // Listens on 127.0.0.1 with a port the system chooses, on `loop`.
  kit::Status Start(kit::async::Executor loop);
  uint16_t Port() const;
  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }
  void Close();

  // Dials what tor opened with the outbound's dialer and relays it to its end.
  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata);
  adapter::Task<kit::Error> ServePacketConnection(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                                  adapter::InboundContext metadata);

 private:
  static kit::async::Task<void> AcceptLoop(std::shared_ptr<ProxyListener> self,
                                           kit::net::TcpListenerPtr listener);
  // One connection of tor's, entered in the instance's registry, from the SOCKS handshake to
  // the end of its relay.
  kit::async::Task<kit::Error> Serve(kit::net::ConnPtr conn);

  ContextPtr ctx_;
  log::ContextLoggerPtr logger_;
  adapter::DialerPtr dialer_;
  std::string username_, password_;
  common::proxyservice::AuthenticatorPtr authenticator_;
  mutable std::mutex mu_;
  kit::net::TcpListenerPtr listener_;
};

class Outbound final : public adapter::outbound::Adapter,
                       public adapter::SimpleLifecycle,
                       public std::enable_shared_from_this<Outbound> {
 public:
  Outbound(ContextPtr ctx, std::string tag, std::vector<std::string> deps,
           log::ContextLoggerPtr logger, adapter::DialerPtr dialer, StartConfig start,
           std::map<std::string, std::string> torrc);
  ~Outbound() override;

  kit::Status Start() override;
  kit::Status Close() override;
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;

  const StartConfig& StartConfiguration() const { return start_; }
  const std::shared_ptr<ProxyListener>& Proxy() const { return proxy_; }
  // Replaces kBootstrapTimeout, before Start.
  void SetBootstrapTimeout(std::chrono::steady_clock::duration d) { bootstrap_timeout_ = d; }
  // The arguments the running tor was started with; empty before Start.
  std::vector<std::string> RunningArgs() const;

 private:
  kit::async::Task<kit::Status> StartSteps();
  void LogEvent(const std::string& severity, const std::string& message);

  ContextPtr ctx_;
  log::ContextLoggerPtr logger_;
  std::shared_ptr<ProxyListener> proxy_;
  StartConfig start_;
  std::map<std::string, std::string> torrc_;

  mutable std::mutex mu_;
  std::unique_ptr<Process> instance_;
  ControllerPtr control_;
  std::shared_ptr<common::socks::Client> socks_client_;
  std::string last_warn_event_;
  std::chrono::steady_clock::duration bootstrap_timeout_ = kBootstrapTimeout;
};

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::TorOutboundOptions options);

void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::tor
