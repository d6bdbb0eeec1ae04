#include "pelorix/protocol/vless/vless.h"

#include "pelorix/common/vmess/packetaddr.h"
#include "pelorix/common/vmess/vision.h"
#include "pelorix/common/vmess/vless.h"
#include "pelorix/common/vmess/xudp.h"

namespace pelorix::protocol::vless {

namespace codec = common::vmess;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

namespace {

// How UDP flows travel.
enum class PacketEncoding { kNone, kPacketAddr, kXUDP };

class Codec final : public transport::v2ray::HeaderCodec {
 public:
  Codec(codec::Bytes16 user, PacketEncoding encoding, bool vision)
      : user_(user), encoding_(encoding), vision_(vision) {}

  kit::Result<ConnPtr> NewConn(ConnPtr stream, const Socksaddr& destination) override {
    if (!vision_) return codec::NewVLESSConn(std::move(stream), user_, destination);
    auto conn = codec::NewVisionConn(std::move(stream), user_, destination);
    if (!conn) return kit::Fail(kit::Error::Wrap("initialize vision", conn.error()));
    return conn;
  }

  kit::Result<PacketConnPtr> NewPacketConn(ConnPtr stream, const Socksaddr& destination,
                                           bool) override {
    switch (encoding_) {
      case PacketEncoding::kNone:
        return codec::NewVLESSPacketConn(std::move(stream), user_, destination);
      case PacketEncoding::kPacketAddr:
        if (destination.IsFqdn()) return kit::Fail("packetaddr: domain destination is not supported");
        return codec::NewPacketAddrConn(codec::NewVLESSPacketConn(
            std::move(stream), user_, Socksaddr::FromFqdn(std::string(codec::kPacketAddrName), 0)));
      case PacketEncoding::kXUDP:
        break;
    }
    const Socksaddr mux = Socksaddr::FromFqdn(std::string(codec::kMuxName), 0);
    return codec::NewXUDPConn(
        codec::NewVLESSConn(std::move(stream), user_, mux, codec::kCommandMux));
  }

 private:
  codec::Bytes16 user_;
  PacketEncoding encoding_;
  // UDP flows carry no flow: only streams are padded.
  bool vision_;
};

}  // namespace

kit::Result<std::shared_ptr<Outbound>> NewOutbound(adapter::ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::VLESSOutboundOptions options) {
  return transport::v2ray::NewProxyOutbound(
      ctx, "vless", std::move(tag), std::move(logger),
      transport::v2ray::CommonOptionsOf(options),
      [&](const transport::v2ray::ServerDialer&)
          -> kit::Result<std::unique_ptr<transport::v2ray::HeaderCodec>> {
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
        // A multiplexed outbound drops the flow.
        const std::string flow = multiplex ? "" : options.flow;
        if (!flow.empty() && flow != codec::kFlowVision) {
          return kit::Fail("unsupported flow: " + flow);
        }
        return std::make_unique<Codec>(codec::UserID(options.uuid), encoding, !flow.empty());
      },
      /*dialer_logs=*/true);
}

}  // namespace pelorix::protocol::vless
