// V2Ray-style transports: the stream of one proxy connection carried inside a WebSocket, an
// HTTP request, a gRPC-shaped HTTP/2 call or an upgraded HTTP connection. The factory turns an
// outbound's "transport" record into the client that opens its server streams.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/shared.h"
#include "pelorix/option/tls.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::v2ray {

using adapter::ContextPtr;
using adapter::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

using ClientTransportPtr = adapter::V2RayClientTransportPtr;

// None (and no error) for an empty type. `tls` may get its application protocols filled.
kit::Result<ClientTransportPtr> NewClientTransport(const ContextPtr& ctx,
                                                   adapter::DialerPtr dialer, Socksaddr server,
                                                   const option::V2RayTransportOptions& options,
                                                   common::tls::ConfigPtr tls);

// How a proxy outbound reaches its server: through its transport when it has one, else a TCP
// dial to the server followed by the TLS handshake when TLS is configured. Fixed after
// construction and shared by every connection of the outbound.
class ServerDialer {
 public:
  ServerDialer() = default;
  ServerDialer(adapter::DialerPtr dialer, Socksaddr server, common::tls::ConfigPtr tls,
               ClientTransportPtr transport)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        transport_(std::move(transport)) {}

  // A fresh server stream. Whatever was opened is closed on failure; errors are returned
  // unchanged.
  Task<kit::Result<ConnPtr>> Dial(ContextPtr ctx) const;
  // The network changed: the transport drops what it pooled (its error is ignored).
  void InterfaceUpdated() const;
  kit::Status Close() const;

  const common::tls::ConfigPtr& TLS() const { return tls_; }
  const Socksaddr& Server() const { return server_; }

 private:
  adapter::DialerPtr dialer_;
  Socksaddr server_;
  common::tls::ConfigPtr tls_;
  ClientTransportPtr transport_;
};

// Builds the server dialer of a proxy outbound: the TLS configuration from "tls" (none when
// absent or not enabled), then the transport from "transport" ("create client transport: " +
// type wraps its failure).
kit::Result<ServerDialer> NewServerDialer(const ContextPtr& ctx, adapter::DialerPtr dialer,
                                          const option::ServerOptions& server,
                                          const option::OutboundTLSOptionsContainer& tls,
                                          const std::optional<option::V2RayTransportOptions>& transport);

}  // namespace pelorix::transport::v2ray
