/*
 * Builds the Trojan outbound on the shared proxy outbound. NewOutbound supplies a factory that
 * turns the configured password into a key, and the Codec made from it wraps a given stream as a
 * Trojan client connection or packet connection.
 */
#include "pelorix/protocol/trojan/trojan.h"

#include "pelorix/transport/trojan/trojan.h"

namespace pelorix::protocol::trojan {

namespace codec = transport::trojan;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

namespace {

class Codec final : public common::proxyoutbound::HeaderCodec {
 public:
  explicit Codec(std::string key) : key_(std::move(key)) {}
  kit::Result<ConnPtr> NewConn(ConnPtr stream, const Socksaddr& destination) override {
    return codec::NewClientConn(std::move(stream), key_, destination);
  }
  // Every datagram names its address, so a connected flow is the same connection.
  kit::Result<PacketConnPtr> NewPacketConn(ConnPtr stream, const Socksaddr&, bool) override {
    return codec::NewClientPacketConn(std::move(stream), key_);
  }

 private:
  std::string key_;
};

}  // namespace

kit::Result<std::shared_ptr<Outbound>> NewOutbound(adapter::ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::TrojanOutboundOptions options) {
  // The factory lambda borrows `options` by reference, so it may be called only while
  // NewProxyOutbound runs, not stored for later.
  return common::proxyoutbound::NewProxyOutbound(
      ctx, "trojan", std::move(tag), std::move(logger),
      common::proxyoutbound::CommonOptionsOf(options),
      [&](const common::proxyoutbound::ServerDialer&)
          -> kit::Result<std::unique_ptr<common::proxyoutbound::HeaderCodec>> {
        // The key is derived once per codec, and its connections then share it.
        return std::make_unique<Codec>(codec::Key(options.password));
      });
}

}  // namespace pelorix::protocol::trojan
