/*
 * Accepts TCP connections and UDP datagrams through one listener and hands them to the router,
 * with the destination override applied. A TCP connection goes straight to ServeConnection. A
 * datagram goes through NewPacketEx into the NAT service, which groups packets into flows, and a
 * flow then reaches the router by ServePacketConnection. Replies run the other way, through
 * Translated when an override is set, and leave by ReplyWriter on the listener's socket. The
 * constructor only wires these parts together; Start opens the listener.
 */
#include "pelorix/protocol/direct/inbound.h"

#include "pelorix/adapter/loop.h"

namespace pelorix::protocol::direct {

namespace {

// Replies go to the flow's client through the listener's socket, whatever address is given.
class ReplyWriter final : public common::udpnat::Writer {
 public:
  ReplyWriter(common::listener::PacketWriter* writer, Socksaddr source)
      : writer_(writer), source_(std::move(source)) {}
  // The data is copied into a fresh buffer because the listener's writer takes ownership of what
  // it sends, while the span still belongs to the caller.
  kit::Status WritePacket(std::span<const std::byte> data, const Socksaddr&) override {
    auto buf = kit::net::Buffer::Get(data.size());
    auto space = buf.FreeSpace();
    std::copy(data.begin(), data.end(), space.begin());
    buf.Commit(data.size());
    return writer_->WritePacket(std::move(buf), source_);
  }

 private:
  // Borrowed from the listener, which must outlive the flows that write through it.
  common::listener::PacketWriter* writer_;
  Socksaddr source_;
};

// Presents the client's packets as sent to the override and writes the replies back as coming
// from the inbound's own address.
class Translated final : public kit::net::PacketConn {
 public:
  Translated(kit::net::PacketConnPtr inner, Socksaddr local, Socksaddr target)
      : inner_(std::move(inner)), local_(std::move(local)), target_(std::move(target)) {}
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    auto p = co_await inner_->ReadFrom(buf);
    if (p && p->from == local_) p->from = target_;
    co_return p;
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                        const Socksaddr& to) override {
    co_return co_await inner_->WriteTo(buf, to == target_ ? local_ : to);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr inner_;
  Socksaddr local_, target_;
};

}  // namespace

// The context is moved into ctx_ first, and registry_ is then read from the member, not from the
// emptied parameter. This relies on ctx_ being declared before registry_.
Inbound::Inbound(ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
                 std::string tag, option::DirectInboundOptions options)
    : adapter::inbound::Adapter("direct", std::move(tag)),
      ctx_(std::move(ctx)),
      router_(router),
      registry_(adapter::RegistryOf(ctx_)),
      logger_(std::move(logger)),
      listen_(options.listen),
      override_(DestinationOverride::Make(options.override_address, options.override_port)) {
  // Must be set before listen_ is copied into the listener's options below.
  listen_.udp_fragment_default = true;
  // A zero or negative timeout counts as unset and becomes five minutes.
  auto timeout = listen_.udp_timeout.value.count() > 0 ? listen_.udp_timeout.value
                                                       : std::chrono::nanoseconds(std::chrono::minutes(5));
  udp_nat_ = std::make_unique<common::udpnat::Service>(
      adapter::RuntimeOf(ctx_).NextExecutor(), this,
      [this](const Socksaddr& source, const Socksaddr&) {
        common::udpnat::Prepared p;
        p.accept = true;
        auto log_ctx = log::ContextWithNewID(adapter::LogContextFrom(ctx_));
        p.ctx = adapter::WithLogContext(ctx_, log_ctx);
        p.writer = std::make_shared<ReplyWriter>(listener_->GetPacketWriter(), source);
        return p;
      },
      timeout, false);
  common::listener::Options lo;
  lo.ctx = ctx_;
  lo.logger = logger_;
  lo.network = options.network.Build();
  lo.listen_options = listen_;
  lo.connection_handler = this;
  lo.packet_handler = this;
  listener_ = std::make_unique<common::listener::Listener>(std::move(lo));
}

// Closes before the members are destroyed, since both the listener and the NAT service hold this
// object as their handler.
Inbound::~Inbound() { (void)Close(); }

kit::Status Inbound::Start(adapter::StartStage stage) {
  // Other stages succeed without doing anything.
  if (stage != adapter::StartStage::kStart) return kit::Ok();
  return listener_->Start();
}

kit::Status Inbound::Close() {
  // Flows end before the listener whose packet writer they borrow. The returned status is the
  // listener's alone.
  udp_nat_->Close();
  return listener_->Close();
}

Socksaddr Inbound::TCPAddr() const {
  auto l = listener_->TCPListener();
  return l ? l->Addr() : Socksaddr();
}

Socksaddr Inbound::UDPAddr() const {
  auto u = listener_->UDPConn();
  return u ? u->LocalAddr() : Socksaddr();
}

adapter::Task<kit::Error> Inbound::ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                                   adapter::InboundContext metadata) {
  metadata.inbound = Tag();
  metadata.inbound_type = "direct";
  metadata.destination = override_.Apply(metadata.origin_destination);
  if (override_.option != 0) {
    logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound connection to ",
                         metadata.destination.ToString());
  }
  // The router gets a copy of conn because ServeEntered needs it as well, to keep the connection
  // in the registry while the routed task runs.
  auto routed = router_->ServeConnection(std::move(ctx), conn, std::move(metadata));
  return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
}

void Inbound::NewPacketEx(kit::net::Buffer& buffer, Socksaddr source) {
  // The inbound's own address is given as the packet's destination; the override is applied later,
  // once per flow, in ServePacketConnection.
  udp_nat_->NewPacket(buffer.Bytes(), source, UDPAddr());
}

adapter::Task<kit::Error> Inbound::ServePacketConnection(ContextPtr ctx,
                                                         kit::net::PacketConnPtr conn,
                                                         Socksaddr source, Socksaddr destination) {
  auto log_ctx = adapter::LogContextFrom(ctx);
  logger_->InfoContext(log_ctx, "inbound packet connection from ", source.ToString());
  // Unlike for TCP, no metadata arrives with a flow, so the source, detour and inbound options are
  // filled in here.
  adapter::InboundContext md;
  md.inbound = Tag();
  md.inbound_type = "direct";
  md.inbound_detour = listen_.inbound_options.detour;
  md.inbound_options = listen_.inbound_options;
  md.source = source;
  md.destination = override_.Apply(destination);
  logger_->InfoContext(log_ctx, "inbound packet connection to ", md.destination.ToString());
  if (override_.option != 0) {
    // Wrapped only under an override, since otherwise both addresses are equal and there is
    // nothing to translate.
    conn = std::make_shared<Translated>(std::move(conn), destination, md.destination);
  }
  auto routed = router_->ServePacketConnection(std::move(ctx), conn, std::move(md));
  return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
}

kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::DirectInboundOptions options) {
  // Does not fail by itself; errors from opening the listener surface in Start.
  return std::make_shared<Inbound>(std::move(ctx), router, std::move(logger), std::move(tag),
                                   std::move(options));
}

}  // namespace pelorix::protocol::direct
