/*
 * Turns VMess options into a proxy outbound whose codec puts the protocol's header on streams to
 * the server. NewOutbound gives the shared proxy outbound a factory, which picks the packet
 * encoding and the security, the latter with a look at the server dialer, and stores both in a
 * Codec. NewConn then wraps streams and NewPacketConn wraps UDP flows.
 */
#include "pelorix/protocol/vmess/vmess.h"

#include "pelorix/common/vmess/packetaddr.h"
#include "pelorix/common/vmess/vmess.h"
#include "pelorix/common/vmess/xudp.h"

namespace pelorix::protocol::vmess {

namespace codec = common::vmess;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

namespace {

using codec::PacketEncoding;

class Codec final : public common::proxyoutbound::HeaderCodec {
 public:
  Codec(codec::VMessUser user, PacketEncoding encoding) : user_(user), encoding_(encoding) {}

  kit::Result<ConnPtr> NewConn(ConnPtr stream, const Socksaddr& destination) override {
    return codec::NewVMessConn(std::move(stream), user_, destination);
  }

  // The lambdas refer to this call's parameters and must not be kept after it returns. Neither
  // moves the stream, since either may be the one that takes it.
  kit::Result<PacketConnPtr> NewPacketConn(ConnPtr stream, const Socksaddr& destination,
                                           bool connected) override {
    // A connected UDP flow is plain VMess UDP whatever the packet encoding.
    return codec::NewEncodedPacketConn(
        connected ? PacketEncoding::kNone : encoding_, destination,
        [&](const Socksaddr& to) { return codec::NewVMessPacketConn(stream, user_, to); },
        [&] {
          // The stream is opened to the mux name at port 0 with the mux command; the flow's own
          // destination is not in this header.
          return codec::NewVMessConn(stream, user_,
                                     Socksaddr::FromFqdn(std::string(codec::kMuxName), 0),
                                     codec::kCommandMux);
        });
  }

 private:
  codec::VMessUser user_;
  PacketEncoding encoding_;
};

}  // namespace

kit::Result<std::shared_ptr<Outbound>> NewOutbound(adapter::ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::VMessOutboundOptions options) {
  return common::proxyoutbound::NewProxyOutbound(
      ctx, "vmess", std::move(tag), std::move(logger),
      common::proxyoutbound::CommonOptionsOf(options),
      [&](const common::proxyoutbound::ServerDialer& server)
          -> kit::Result<std::unique_ptr<common::proxyoutbound::HeaderCodec>> {
        // Unlike VLESS, where an absent option means XUDP, the default here is no encoding.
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
        // An empty setting has just become "auto", so both end here: "zero" over TLS,
        // "aes-128-gcm" without it. A value named in the options is left alone and goes to the
        // parser, whose error ends the build.
        if (security == "auto") security = server.TLS() ? "zero" : "aes-128-gcm";
        KIT_ASSIGN_OR_RETURN(auto sec, codec::ParseSecurity(security));
        // Only whether alter_id is above zero is passed on: 1 and 64 give the same user.
        return std::make_unique<Codec>(
            codec::NewVMessUser(options.uuid, sec, options.alter_id > 0,
                                options.authenticated_length, options.global_padding),
            encoding);
      });
}

}  // namespace pelorix::protocol::vmess
