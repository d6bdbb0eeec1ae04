/*
 * Turns VLESS options into a proxy outbound whose codec puts the protocol's header on streams to
 * the server. NewOutbound hands a factory to the shared proxy outbound; the factory checks packet
 * encoding and flow, then fixes user, encoding and padding in a Codec. After that NewConn wraps
 * streams and NewPacketConn wraps UDP flows, sharing nothing but those three values.
 */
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

using codec::PacketEncoding;

class Codec final : public common::proxyoutbound::HeaderCodec {
 public:
  Codec(codec::Bytes16 user, PacketEncoding encoding, bool vision)
      : user_(user), encoding_(encoding), vision_(vision) {}

  kit::Result<ConnPtr> NewConn(ConnPtr stream, const Socksaddr& destination) override {
    // Without vision the plain connection's result, error included, is passed on as it is; with
    // it, an error gains the prefix "initialize vision".
    if (!vision_) return codec::NewVLESSConn(std::move(stream), user_, destination);
    auto conn = codec::NewVisionConn(std::move(stream), user_, destination);
    if (!conn) return kit::Fail(kit::Error::Wrap(conn.error(), "initialize vision"));
    return conn;
  }

  // The unnamed flag has no effect here. Both lambdas capture by reference, so they may be called
  // only until this method returns, and the stream is not moved because either of them may need
  // it.
  kit::Result<PacketConnPtr> NewPacketConn(ConnPtr stream, const Socksaddr& destination,
                                           bool) override {
    return codec::NewEncodedPacketConn(
        encoding_, destination,
        [&](const Socksaddr& to) { return codec::NewVLESSPacketConn(stream, user_, to); },
        [&] {
          // This header names the mux at port 0 instead of the flow's destination.
          return codec::NewVLESSConn(stream, user_,
                                     Socksaddr::FromFqdn(std::string(codec::kMuxName), 0),
                                     codec::kCommandMux);
        });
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
  return common::proxyoutbound::NewProxyOutbound(
      ctx, "vless", std::move(tag), std::move(logger),
      common::proxyoutbound::CommonOptionsOf(options),
      [&](const common::proxyoutbound::ServerDialer&)
          -> kit::Result<std::unique_ptr<common::proxyoutbound::HeaderCodec>> {
        PacketEncoding encoding = PacketEncoding::kXUDP;
        // An absent option keeps XUDP, while one that is present but empty turns the encoding off.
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
        // Tested after the multiplex drop, so an unsupported flow fails the build only while
        // multiplexing is off.
        if (!flow.empty() && flow != codec::kFlowVision) {
          return kit::Fail("unsupported flow: " + flow);
        }
        return std::make_unique<Codec>(codec::UserID(options.uuid), encoding, !flow.empty());
      },
      /*dialer_logs=*/true);
}

}  // namespace pelorix::protocol::vless
