#include "pelorix/protocol/vless/vless.h"

#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/common/vmess/packetaddr.h"
#include "pelorix/common/vmess/vless.h"
#include "pelorix/common/vmess/xudp.h"

namespace pelorix::protocol::vless {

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
                   transport::v2ray::ServerDialer server, common::vmess::Bytes16 user,
                   PacketEncoding encoding)
    : Adapter("vless", std::move(tag), std::move(network), std::move(deps)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      user_(user),
      encoding_(encoding) {}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::VLESSOutboundOptions options) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  KIT_ASSIGN_OR_RETURN(auto server,
                       transport::v2ray::NewServerDialer(ctx, std::move(dialer), options.server,
                                                         options.tls, options.transport));
  PacketEncoding encoding = PacketEncoding::kXUDP;
  if (options.packet_encoding) {
    const std::string& e = *options.packet_encoding;
    if (e.empty()) {
      encoding = PacketEncoding::kNone;
    } else if (e == "packetaddr") {
      encoding = PacketEncoding::kPacketAddr;
    } else if (e != "xudp") {
      return kit::Fail("unknown packet encoding: " + e);
    }
  }
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  std::string flow = multiplex ? "" : options.flow;
  if (!flow.empty()) {
    if (flow != "xtls-rprx-vision") return kit::Fail("unsupported flow: " + flow);
    return kit::Fail("flow xtls-rprx-vision is not supported by this build");
  }
  if (multiplex) return kit::Fail("multiplex is not supported by this build");
  if (!logger) logger = log::NopFactory()->Logger();
  return std::make_shared<Outbound>(std::move(tag), options.network.Build(),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger), std::move(server),
                                    codec::UserID(options.uuid), encoding);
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
  if (family == "udp" && encoding_ == PacketEncoding::kPacketAddr && destination.IsFqdn()) {
    co_return kit::Fail("packetaddr: domain destination is not supported");
  }
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr stream, co_await Stream(ctx, destination));
  // The dialing layer logs its own line, as the multiplex sessions see it.
  logger_->InfoContext(log_ctx, family == "tcp" ? "outbound connection to " : "outbound packet connection to ",
                       destination.ToString());
  if (family == "tcp") co_return codec::NewVLESSConn(std::move(stream), user_, destination);
  switch (encoding_) {
    case PacketEncoding::kNone:
      co_return common::dialer::NewPacketStreamConn(
          codec::NewVLESSPacketConn(std::move(stream), user_, destination), destination);
    case PacketEncoding::kPacketAddr: {
      const Socksaddr magic = Socksaddr::FromFqdn(std::string(codec::kPacketAddrName), 0);
      auto pc = codec::NewPacketAddrConn(codec::NewVLESSPacketConn(std::move(stream), user_, magic));
      co_return common::dialer::NewPacketStreamConn(std::move(pc), destination);
    }
    case PacketEncoding::kXUDP:
      break;
  }
  co_return common::dialer::NewPacketStreamConn(XUDP(std::move(stream)), destination);
}

adapter::PacketConnPtr Outbound::XUDP(adapter::ConnPtr stream) const {
  const Socksaddr mux = Socksaddr::FromFqdn(std::string(codec::kMuxName), 0);
  return codec::NewXUDPConn(codec::NewVLESSConn(std::move(stream), user_, mux, codec::kCommandMux));
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  for (int layer = 0; layer < 2; ++layer) {
    // One line from the outbound, one from its dialing layer.
    logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound packet connection to ",
                         destination.ToString());
  }
  if (encoding_ == PacketEncoding::kPacketAddr && destination.IsFqdn()) {
    co_return kit::Fail("packetaddr: domain destination is not supported");
  }
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr stream, co_await Stream(ctx, destination));
  switch (encoding_) {
    case PacketEncoding::kNone:
      co_return codec::NewVLESSPacketConn(std::move(stream), user_, destination);
    case PacketEncoding::kPacketAddr:
      co_return codec::NewPacketAddrConn(codec::NewVLESSPacketConn(
          std::move(stream), user_, Socksaddr::FromFqdn(std::string(codec::kPacketAddrName), 0)));
    case PacketEncoding::kXUDP:
      break;
  }
  co_return XUDP(std::move(stream));
}

void Outbound::InterfaceUpdated() { server_.InterfaceUpdated(); }

kit::Status Outbound::Close() { return server_.Close(); }

}  // namespace pelorix::protocol::vless
