#include "pelorix/protocol/vmess/vmess.h"

#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/common/vmess/packetaddr.h"
#include "pelorix/common/vmess/xudp.h"

namespace pelorix::protocol::vmess {

namespace codec = common::vmess;

namespace {

std::string Family(std::string_view network) {
  for (std::string_view f : {"tcp", "udp", "ip"}) {
    if (network.substr(0, f.size()) == f) return std::string(f);
  }
  return std::string(network);
}

}  // namespace

Outbound::Outbound(std::string tag, std::vector<std::string> network,
                   std::vector<std::string> deps, log::ContextLoggerPtr logger,
                   transport::v2ray::ServerDialer server, common::vmess::VMessUser user,
                   PacketEncoding encoding)
    : Adapter("vmess", std::move(tag), std::move(network), std::move(deps)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      user_(user),
      encoding_(encoding) {}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::VMessOutboundOptions options) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  KIT_ASSIGN_OR_RETURN(auto server,
                       transport::v2ray::NewServerDialer(ctx, std::move(dialer), options.server,
                                                         options.tls, options.transport));
  if (options.multiplex && options.multiplex->enabled) {
    return kit::Fail("multiplex is not supported by this build");
  }
  PacketEncoding encoding = PacketEncoding::kNone;
  const std::string& e = options.packet_encoding;
  if (e == "packetaddr") {
    encoding = PacketEncoding::kPacketAddr;
  } else if (e == "xudp") {
    encoding = PacketEncoding::kXUDP;
  } else if (!e.empty()) {
    return kit::Fail("unknown packet encoding: " + e);
  }
  std::string security = options.security.empty() ? "auto" : options.security;
  if (security == "auto") security = server.TLS() ? "zero" : "aes-128-gcm";
  KIT_ASSIGN_OR_RETURN(auto sec, codec::ParseSecurity(security));
  if (options.global_padding || options.authenticated_length) {
    return kit::Fail("vmess: global_padding and authenticated_length are not supported by this build");
  }
  if (!logger) logger = log::NopFactory()->Logger();
  return std::make_shared<Outbound>(std::move(tag), options.network.Build(),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger), std::move(server),
                                    codec::NewVMessUser(options.uuid, sec, options.alter_id > 0), encoding);
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::Stream(ContextPtr ctx,
                                                              Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = Tag();
  metadata->destination = std::move(destination);
  co_return co_await server_.Dial(ectx);
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  const std::string family = Family(network);
  auto log_ctx = adapter::LogContextFrom(ctx);
  if (family == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else if (family == "udp") {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  } else {
    co_return kit::Fail(kit::Errorf("unknown network: {}", network));
  }
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr stream, co_await Stream(ctx, destination));
  if (family == "tcp") co_return codec::NewVMessConn(std::move(stream), user_, destination);
  // A connected UDP flow is plain VMess UDP whatever the packet encoding.
  co_return common::dialer::NewPacketStreamConn(
      codec::NewVMessPacketConn(std::move(stream), user_, destination), destination);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound packet connection to ",
                       destination.ToString());
  if (encoding_ == PacketEncoding::kPacketAddr && destination.IsFqdn()) {
    co_return kit::Fail("packetaddr: domain destination is not supported");
  }
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr stream, co_await Stream(ctx, destination));
  switch (encoding_) {
    case PacketEncoding::kNone:
      co_return codec::NewVMessPacketConn(std::move(stream), user_, destination);
    case PacketEncoding::kPacketAddr:
      co_return codec::NewPacketAddrConn(codec::NewVMessPacketConn(
          std::move(stream), user_, Socksaddr::FromFqdn(std::string(codec::kPacketAddrName), 0)));
    case PacketEncoding::kXUDP:
      break;
  }
  co_return codec::NewXUDPConn(codec::NewVMessConn(
      std::move(stream), user_, Socksaddr::FromFqdn(std::string(codec::kMuxName), 0),
      codec::kCommandMux));
}

void Outbound::InterfaceUpdated() { server_.InterfaceUpdated(); }

kit::Status Outbound::Close() { return server_.Close(); }

}  // namespace pelorix::protocol::vmess
