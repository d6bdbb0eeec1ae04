// The frame shared by the local proxy inbounds ("socks", "http", "mixed"): the listener, the
// UDP-over-TCP router around the platform router, the authenticator, and per connection the
// choice of service and the failure handling.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/common/listener/listener.h"
#include "pelorix/common/proxyservice/service.h"
#include "pelorix/common/tls/server.h"
#include "pelorix/common/uot/uot.h"

namespace pelorix::common::proxyinbound {

using adapter::ContextPtr;
using common::proxyservice::AuthenticatorPtr;
namespace listener = common::listener;

enum class Service { kSocks, kHTTP, kMixed };

// A client has this long to finish its request (the platform's limit for a TLS handshake), so
// slow or silent clients cannot hold descriptors; once the connection is handed on, or a UDP
// association is granted, the limit is lifted.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
// How long a granted UDP association waits for its first datagram where the inbound's
// "udp_timeout" is not set: the platform's idle time-out of a UDP flow.
inline constexpr std::chrono::minutes kUDPTimeout{5};

struct ProxyInboundOptions {
  std::string type;  // "socks", "http", "mixed"
  std::string tag;
  Service service = Service::kMixed;
  option::ListenOptions listen;
  std::vector<option::User> users;
  bool set_system_proxy = false;
  bool system_proxy_socks = false;
  // When set, every accepted connection shakes hands as a TLS server before the proxy protocol.
  common::tls::ServerConfigPtr tls;
  std::chrono::nanoseconds handshake_timeout{kHandshakeTimeout};  // tests shorten it
};

class ProxyInbound final : public adapter::inbound::Adapter, public adapter::ConnectionHandlerEx {
 public:
  ProxyInbound(ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
               ProxyInboundOptions options);
  ~ProxyInbound() override;

  // Starts the listener in the stage "start"; other stages do nothing.
  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;

  // Serves the connection on the caller's coroutine, from the handshake to the end of the
  // relay.
  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata) override;

  // The bound TCP address once started (tests, the facade).
  kit::net::Socksaddr Addr() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  // Shared so that a handshake still in flight when the inbound closes sees it gone (a weak
  // reference) instead of a freed listener.
  std::shared_ptr<listener::Listener> listener_;
};

}  // namespace pelorix::common::proxyinbound
