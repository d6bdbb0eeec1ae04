/*
 * Wraps a routed stream or packet connection so that its bytes are added both to its own record
 * and to the manager's totals. Each factory function builds the record first, then the wrapper
 * around the connection, and joins the manager last, when a shared pointer to the wrapper exists.
 * Streams are counted by a connection placed beneath the wrapper, packets by the wrapper itself.
 * Closing or destroying a wrapper leaves the ledger; both may happen, since the manager acts on
 * the first call only.
 */
#include <algorithm>

#include "pelorix/experimental/clashapi/trafficontrol/manager.h"

namespace pelorix::experimental::clashapi::trafficontrol {

namespace {

using kit::net::ByteCounter;

// Walks from the chosen outbound, or the default one, through each group's current member. For a
// group "select" whose current member is "a", the walk visits select, then a; the stored chain is
// {a, select}, and the outbound name and type are those of a.
TrackerMetadata MakeMetadata(const ManagerPtr& manager, const adapter::InboundContext& metadata,
                             adapter::OutboundManager* outbounds, const adapter::Rule* rule,
                             const adapter::Outbound* outbound) {
  TrackerMetadata m;
  m.id = NewUUID();
  m.metadata = metadata;
  std::string tag = outbound ? outbound->Tag() : "";
  if (!outbound && outbounds) {
    if (auto d = outbounds->Default()) tag = d->Tag();
  }
  // Group to member until a plain outbound; the manager refuses circular groups, and the walk is
  // bounded anyway.
  for (int depth = 0; outbounds && depth < 64; ++depth) {
    auto [o, ok] = outbounds->Outbound(tag);
    // An unknown tag ends the walk but keeps the hops found so far.
    if (!ok || !o) break;
    m.chain.push_back(tag);
    m.outbound = o->Tag();
    m.outbound_type = o->Type();
    auto* group = dynamic_cast<adapter::OutboundGroup*>(o.get());
    if (!group) break;
    tag = group->Now();
  }
  // Without an outbound manager, or when the first tag is not found there, the given outbound is
  // still recorded as a chain of one.
  if (m.chain.empty() && outbound) {
    m.chain.push_back(outbound->Tag());
    m.outbound = outbound->Tag();
    m.outbound_type = outbound->Type();
  }
  std::reverse(m.chain.begin(), m.chain.end());
  // The counters are shared pointers, so each copy of this record reads the same running numbers
  // as the wrapper that adds to them.
  m.upload = std::make_shared<std::atomic<int64_t>>(0);
  m.download = std::make_shared<std::atomic<int64_t>>(0);
  m.created_at = std::chrono::system_clock::now();
  m.rule = rule ? rule->String() + " => " + (rule->Action() ? rule->Action()->String() : "")
                : "final";
  (void)manager;
  return m;
}

// A tracked stream: reads and writes go to the counting connection below (which relays may
// reach directly); closing leaves the ledger.
class TCPConn final : public kit::net::Conn, public Tracker {
 public:
  TCPConn(kit::net::ConnPtr counting, ManagerPtr manager, TrackerMetadata metadata)
      : conn_(std::move(counting)), manager_(std::move(manager)), metadata_(std::move(metadata)) {
    caps_ = conn_->Caps();
    // A relay that skips this wrapper for its upstream still passes the counting connection, so no
    // bytes are missed. The raw pointer stays valid because conn_ owns its target.
    caps_.upstream = conn_.get();
    caps_.reader_replaceable = true;
    caps_.writer_replaceable = true;
    caps_.native = nullptr;
  }
  // Covers a stream dropped without Close.
  ~TCPConn() override { manager_->Leave(metadata_); }

  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    return conn_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    return conn_->Write(b);
  }
  kit::Status CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override {
    manager_->Leave(metadata_);
    conn_->Close();
  }
  kit::net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

  void CloseListed() override { Close(); }
  // Returns a copy cut down to the base type, which loses nothing because TrackerMetadata adds no
  // fields.
  adapter::ConnectionRecord Record() const override { return metadata_; }

 private:
  kit::net::ConnPtr conn_;
  ManagerPtr manager_;
  TrackerMetadata metadata_;
  kit::net::Capabilities caps_;
};

class UDPConn final : public kit::net::PacketConn, public Tracker {
 public:
  UDPConn(kit::net::PacketConnPtr inner, ManagerPtr manager, TrackerMetadata metadata)
      : inner_(std::move(inner)), manager_(std::move(manager)), metadata_(std::move(metadata)) {
    caps_.packet_upstream = inner_.get();
    // Reads the member, not the constructor's parameter, which has been moved from by now.
    up_ = {metadata_.upload, manager_->UploadTotal()};
    down_ = {metadata_.download, manager_->DownloadTotal()};
  }
  ~UDPConn() override { manager_->Leave(metadata_); }

  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await inner_->ReadFrom(b);
    // Failed and empty reads add nothing.
    if (p && p->size > 0) kit::net::AddCount(up_, p->size);
    co_return p;
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                        const kit::net::Socksaddr& to) override {
    const size_t n = b.size();
    auto st = co_await inner_->WriteTo(b, to);
    // Counted only once the write has succeeded.
    if (st && n > 0) kit::net::AddCount(down_, n);
    co_return st;
  }
  void Close() override {
    manager_->Leave(metadata_);
    inner_->Close();
  }
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

  void CloseListed() override { Close(); }
  adapter::ConnectionRecord Record() const override { return metadata_; }

 private:
  kit::net::PacketConnPtr inner_;
  ManagerPtr manager_;
  TrackerMetadata metadata_;
  kit::net::Capabilities caps_;
  std::vector<ByteCounter> up_, down_;
};

}  // namespace

kit::net::ConnPtr NewTCPTracker(kit::net::ConnPtr conn, const ManagerPtr& manager,
                                const adapter::InboundContext& metadata,
                                adapter::OutboundManager* outbounds, const adapter::Rule* rule,
                                const adapter::Outbound* outbound) {
  auto m = MakeMetadata(manager, metadata, outbounds, rule, outbound);
  // The counters must be copied out of the record here, before it is moved into the wrapper below;
  // the same goes for the identifier.
  auto counting = kit::net::NewCountingConn(std::move(conn), {m.upload, manager->UploadTotal()},
                                            {m.download, manager->DownloadTotal()});
  const UUID id = m.id;
  auto t = std::make_shared<TCPConn>(std::move(counting), manager, std::move(m));
  // The manager receives only a weak pointer, so the returned pointer is what keeps the tracker
  // alive.
  manager->Join(id, t);
  return t;
}

kit::net::PacketConnPtr NewUDPTracker(kit::net::PacketConnPtr conn, const ManagerPtr& manager,
                                      const adapter::InboundContext& metadata,
                                      adapter::OutboundManager* outbounds,
                                      const adapter::Rule* rule,
                                      const adapter::Outbound* outbound) {
  auto m = MakeMetadata(manager, metadata, outbounds, rule, outbound);
  const UUID id = m.id;
  auto t = std::make_shared<UDPConn>(std::move(conn), manager, std::move(m));
  manager->Join(id, t);
  return t;
}

}  // namespace pelorix::experimental::clashapi::trafficontrol
