/*
 * Makes TCP streams through a ShadowTLS client whose TLS handshake is supplied from here.
 * NewOutbound picks a handshake function by protocol version and passes it, with the password,
 * server address and dialer, to the client; a later dial only calls that client. The handshake
 * functions report success or failure and drop the TLS connection they made. The TLS settings are
 * shared by all dials, so they are changed only while the outbound is being built.
 */
#include "pelorix/protocol/shadowtls/shadowtls.h"

#include <chrono>

#include "kit/tls/client.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/tls/client.h"

namespace pelorix::protocol::shadowtls {

namespace {

namespace stls = transport::shadowtls;
using kit::Status;
using kit::async::Task;

// Versions 1 and 2, and 3 with a configuration that took the generator: the platform's client
// handshake; the TLS connection it makes is not used.
Task<Status> PlatformHandshake(ContextPtr ctx, adapter::ConnPtr conn,
                               common::tls::ConfigPtr config) {
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr tls,
                          co_await common::tls::ClientHandshake(std::move(ctx), std::move(conn),
                                                                std::move(config)));
  (void)tls;
  // A failed handshake has already returned its error through the macro above, so this line means
  // that it completed.
  co_return kit::Ok();
}

// Version 3 over the standard client's settings: our engine's fingerprinted hello from those
// settings, carrying the session id.
Task<Status> DefaultHandshake(ContextPtr ctx, adapter::ConnPtr conn,
                              std::shared_ptr<const kit::tls::ClientConfig> form,
                              stls::SessionIDGenerator generator) {
  // form is shared by all dials and the generator arrives with each call, so it is set on a
  // private copy; concurrent handshakes then never see each other's generator.
  auto config = std::make_shared<kit::tls::ClientConfig>(*form);
  config->session_id_generator = std::move(generator);
  // The 15 seconds cover the handshake alone, not the connection's later use.
  auto limited = kit::async::WithTimeout(ctx, std::chrono::seconds(15));
  auto tls = co_await kit::tls::Handshake(limited, std::move(conn), std::move(config));
  // Cancelled before the result is looked at, so that the timeout context is ended on success and
  // on failure alike.
  limited->Cancel();
  if (!tls) co_return kit::Fail(tls.error());
  co_return kit::Ok();
}

}  // namespace

// The network list is fixed to TCP, in line with the dial methods below, which refuse everything
// else.
Outbound::Outbound(std::string tag, std::vector<std::string> deps,
                   std::shared_ptr<stls::Client> client)
    : Adapter("shadowtls", std::move(tag), {"tcp"}, std::move(deps)), client_(std::move(client)) {}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::ShadowTLSOutboundOptions options) {
  // A missing "tls" block and a disabled one are both errors, since each version needs a handshake
  // to show.
  if (!options.tls.tls || !options.tls.tls->enabled) return kit::Fail(kit::Error("TLS required"));
  // A copy, so that the version limits set below leave the caller's options as they were.
  option::OutboundTLSOptions tls_options = *options.tls.tls;
  // 0 counts as version 1 and so also gets the TLS 1.2 limits below; versions 2 and 3 keep the
  // configured ones.
  int version = options.version == 0 ? 1 : options.version;
  if (version == 1) {
    // Version 1 servers relay a TLS 1.2 handshake only.
    tls_options.min_version = "1.2";
    tls_options.max_version = "1.2";
  }
  // Must follow the version limits, as the configuration is built from tls_options at this point.
  KIT_ASSIGN_OR_RETURN(common::tls::ConfigPtr tls_config,
                       common::tls::NewClient(ctx, options.server.server, tls_options));
  // Set for versions 1, 2 and 3; with any other number it reaches stls::NewClient empty.
  stls::HandshakeFunc handshake;
  if (version == 1 || version == 2) {
    // The generator argument is ignored, as these versions put no session id of their own in the
    // hello. The captured tls_config is shared by all dials.
    handshake = [tls_config](ContextPtr hctx, adapter::ConnPtr conn, stls::SessionIDGenerator) {
      return PlatformHandshake(std::move(hctx), std::move(conn), tls_config);
    };
  } else if (version == 3) {
    // The cast asks whether this TLS configuration can carry a session id generator itself; if
    // not, the branch below takes its standard settings and uses another engine.
    if (auto* ids = dynamic_cast<common::tls::SessionIDConfig*>(tls_config.get())) {
      // The generator depends on the password alone: installed once, before any dial, every
      // handshake reads the same one and none races with the installation.
      ids->SetSessionIDGenerator(stls::NewSessionIDGenerator(options.password));
      // The generator passed per call is dropped here, because the one installed in tls_config is
      // already in use.
      handshake = [tls_config](ContextPtr hctx, adapter::ConnPtr conn, stls::SessionIDGenerator) {
        return PlatformHandshake(std::move(hctx), std::move(conn), tls_config);
      };
    } else {
      // A configuration that cannot be turned into standard settings fails the creation of the
      // outbound, not the first dial. The result is kept const, and DefaultHandshake copies it for
      // each handshake.
      KIT_ASSIGN_OR_RETURN(kit::tls::ClientConfig form, tls_config->STDConfig());
      auto shared = std::make_shared<const kit::tls::ClientConfig>(std::move(form));
      handshake = [shared](ContextPtr hctx, adapter::ConnPtr conn,
                           stls::SessionIDGenerator generator) {
        return DefaultHandshake(std::move(hctx), std::move(conn), shared, std::move(generator));
      };
    }
  }
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  stls::ClientConfig client;
  client.version = version;
  client.password = options.password;
  client.server = options.server.Build();
  client.dialer = std::move(dialer);
  client.strict_mode = false;
  client.tls_handshake = std::move(handshake);
  // The client gets a logger that discards its input when none was given, so it never receives a
  // null one.
  client.logger = logger ? logger : log::NopFactory()->Logger();
  KIT_ASSIGN_OR_RETURN(auto c, stls::NewClient(std::move(client)));
  return std::make_shared<Outbound>(std::move(tag),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(c));
}

// The client is given only the context: destination goes into the metadata and is not sent to the
// server. A dial to port 443 and one to port 80 therefore open the same kind of stream.
adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  if (adapter::NetworkFamily(network) != "tcp") co_return kit::Fail(adapter::ErrInvalidArgument);
  co_return co_await client_->DialContext(ectx);
}

// Refused without dialing, as there is no packet path here.
adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr, Socksaddr) {
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

}  // namespace pelorix::protocol::shadowtls
