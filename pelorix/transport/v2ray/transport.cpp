/*
 * Chooses and drives the way to the proxy server. NewServerDialer builds the TLS configuration
 * first, because a transport needs it at construction, then has NewClientTransport pick a client
 * by type name. Dial uses that client when there is one; otherwise it makes a TCP connection and
 * adds the handshake if TLS is configured.
 */
#include "pelorix/transport/v2ray/transport.h"

#include "pelorix/transport/v2raygrpclite/grpclite.h"
#include "pelorix/transport/v2rayhttp/http.h"
#include "pelorix/transport/v2rayhttpupgrade/httpupgrade.h"
#include "pelorix/transport/v2raywebsocket/websocket.h"
#include "pelorix/transport/xhttp/xhttp.h"

namespace pelorix::transport::v2ray {

kit::Result<ClientTransportPtr> NewClientTransport(const ContextPtr& ctx,
                                                   adapter::DialerPtr dialer, Socksaddr server,
                                                   const option::V2RayTransportOptions& options,
                                                   common::tls::ConfigPtr tls) {
  (void)ctx;
  const std::string& type = options.type;
  // A null client is not an error: ServerDialer then takes the plain TCP path.
  if (type.empty()) return ClientTransportPtr();
  if (type == "quic") {
    // Missing TLS is reported first; with TLS present the type is still refused.
    if (!tls) return kit::Fail("TLS required");
    // No QUIC transport is built in.
    return kit::Fail(kit::Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
  }
  if (type == "ws") {
    return v2raywebsocket::NewClient(std::move(dialer), std::move(server), options.websocket,
                                     std::move(tls));
  }
  if (type == "httpupgrade") {
    return v2rayhttpupgrade::NewClient(std::move(dialer), std::move(server), options.httpupgrade,
                                       std::move(tls));
  }
  if (type == "http") {
    return v2rayhttp::NewClient(std::move(dialer), std::move(server), options.http,
                                std::move(tls));
  }
  if (type == "grpc") {
    return v2raygrpclite::NewClient(std::move(dialer), std::move(server), options.grpc,
                                    std::move(tls));
  }
  if (type == "xhttp") {
    return xhttp::NewClient(std::move(dialer), std::move(server), options.xhttp, std::move(tls));
  }
  return kit::Fail(kit::Errorf("unknown transport type: {}", type));
}

Task<kit::Result<ConnPtr>> ServerDialer::Dial(ContextPtr ctx) const {
  // The client was given the dialer, server address and TLS configuration when it was made, so no
  // handshake is added here.
  if (transport_) co_return co_await transport_->DialContext(std::move(ctx));
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await dialer_->DialContext(ctx, "tcp", server_));
  if (!tls_) co_return conn;
  co_return co_await common::tls::ClientHandshake(std::move(ctx), std::move(conn), tls_);
}

void ServerDialer::InterfaceUpdated() const {
  // The pointer itself stays set, so later Dial calls go to the same client. Without a transport
  // this class pools nothing and has nothing to drop.
  if (transport_) (void)transport_->Close();
}

kit::Status ServerDialer::Close() const {
  if (transport_) return transport_->Close();
  return kit::Ok();
}

kit::Result<ServerDialer> NewServerDialer(
    const ContextPtr& ctx, adapter::DialerPtr dialer, const option::ServerOptions& server,
    const option::OutboundTLSOptionsContainer& tls,
    const std::optional<option::V2RayTransportOptions>& transport) {
  Socksaddr address = server.Build();
  // Stays null when there is no TLS record, and Dial reads null as no handshake.
  common::tls::ConfigPtr config;
  if (tls.tls) {
    KIT_ASSIGN_OR_RETURN(config, common::tls::NewClient(ctx, server.server, *tls.tls));
  }
  ClientTransportPtr client;
  if (transport) {
    // The dialer, address and config are copied, not moved, because the ServerDialer built below
    // takes them too.
    auto made = NewClientTransport(ctx, dialer, address, *transport, config);
    if (!made) {
      return kit::Fail(kit::Error::Wrap(made.error(),
                                        "create client transport: " + transport->type));
    }
    client = std::move(*made);
  }
  return ServerDialer(std::move(dialer), std::move(address), std::move(config),
                      std::move(client));
}

}  // namespace pelorix::transport::v2ray
