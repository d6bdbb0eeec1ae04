/*
 * Counts traffic by wrapping connections. Select turns an inbound, an outbound and a user into two
 * lists of shared counters, and the wrappers add byte counts to them as data passes. GetStats
 * reads the same counters by their full name, so a name can be queried only after a connection has
 * been routed for it. New fills the sets of counted names before it hands the service out, while
 * the counter map grows later and is guarded by mu_. DialContext sends connections dialed by the
 * program itself through the same counting.
 */
#include "pelorix/box/stats.h"

#include "kit/net/layers.h"
#include "kit/net/wrapper.h"
#include "pelorix/box/box.h"

namespace pelorix::box {

namespace {

// Wraps a packet connection that faces the client: packets read from it are uplink and packets
// written to it are downlink. Counting comes after the inner call has succeeded, so a failed read
// or write adds nothing.
class CountingPacketConn final : public kit::net::PacketWrapperConn {
 public:
  CountingPacketConn(adapter::PacketConnPtr inner, std::vector<PxStatsService::Counter> up,
                     std::vector<PxStatsService::Counter> down)
      : PacketWrapperConn(std::move(inner)), up_(std::move(up)), down_(std::move(down)) {}
  adapter::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await inner_->ReadFrom(b);
    // Adds the size of the packet received, not the capacity of b, which may be larger.
    if (p) kit::net::AddCount(up_, p->size);
    co_return p;
  }
  adapter::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                     const kit::net::Socksaddr& to) override {
    auto st = co_await inner_->WriteTo(b, to);
    if (st) kit::net::AddCount(down_, b.size());
    co_return st;
  }

 private:
  std::vector<PxStatsService::Counter> up_, down_;
};

}  // namespace

std::shared_ptr<PxStatsService> PxStatsService::New(bool enabled,
                                                    const std::vector<std::string>& inbounds,
                                                    const std::vector<std::string>& outbounds,
                                                    const std::vector<std::string>& users) {
  if (!enabled) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<PxStatsService> s(new PxStatsService());
  s->inbounds_.insert(inbounds.begin(), inbounds.end());
  s->outbounds_.insert(outbounds.begin(), outbounds.end());
  s->users_.insert(users.begin(), users.end());
  return s;
}

// The caller must hold mu_, because the lookup may insert. operator[] leaves a null pointer for a
// new name, which is replaced by a zero counter; later calls get that same counter, so all
// connections of one name add to one total.
PxStatsService::Counter PxStatsService::LoadOrCreate(const std::string& name) {
  auto& c = counters_[name];
  if (!c) c = std::make_shared<std::atomic<int64_t>>(0);
  return c;
}

// Appends one uplink and one downlink counter for each name that is listed. With inbound "in" and
// user "bob" listed but the outbound not, up receives "inbound>>>in>>>traffic>>>uplink" and
// "user>>>bob>>>traffic>>>uplink", and down the two matching downlink counters. When nothing is
// listed it returns false before taking the lock and leaves both lists alone.
bool PxStatsService::Select(const std::string& inbound, const std::string& outbound,
                            const std::string& user, std::vector<Counter>& up,
                            std::vector<Counter>& down) {
  std::vector<std::string> names;
  if (!inbound.empty() && inbounds_.count(inbound)) names.push_back("inbound>>>" + inbound);
  if (!outbound.empty() && outbounds_.count(outbound)) names.push_back("outbound>>>" + outbound);
  if (!user.empty() && users_.count(user)) names.push_back("user>>>" + user);
  if (names.empty()) return false;
  // Only the counter map needs the lock; the name sets read above are no longer written once New
  // has returned.
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    up.push_back(LoadOrCreate(n + ">>>traffic>>>uplink"));
    down.push_back(LoadOrCreate(n + ">>>traffic>>>downlink"));
  }
  return true;
}

adapter::ConnPtr PxStatsService::RoutedConnectionInternal(const std::string& inbound,
                                                          const std::string& outbound,
                                                          const std::string& user,
                                                          adapter::ConnPtr conn,
                                                          bool client_side) {
  std::vector<Counter> up, down;
  if (!Select(inbound, outbound, user, up, down)) return conn;
  // A counting layer the relay looks through: it adds the counts itself and can still splice
  // between the kernel sockets below.
  if (client_side) return kit::net::NewCountingConn(std::move(conn), up, down);
  // On the remote side the lists are swapped: bytes read there travel towards the client and are
  // downlink. Uplink thus means client to remote on either side.
  return kit::net::NewCountingConn(std::move(conn), down, up);
}

adapter::ConnPtr PxStatsService::RoutedConnection(const adapter::ContextPtr&,
                                                  adapter::ConnPtr conn,
                                                  const adapter::InboundContext& metadata,
                                                  const adapter::Rule*,
                                                  const adapter::Outbound& outbound) {
  return RoutedConnectionInternal(metadata.inbound, outbound.Tag(), metadata.user,
                                  std::move(conn), true);
}

adapter::PacketConnPtr PxStatsService::RoutedPacketConnection(
    const adapter::ContextPtr&, adapter::PacketConnPtr conn,
    const adapter::InboundContext& metadata, const adapter::Rule*,
    const adapter::Outbound& outbound) {
  std::vector<Counter> up, down;
  // With no counted name the connection goes back unwrapped and costs nothing extra.
  if (!Select(metadata.inbound, outbound.Tag(), metadata.user, up, down)) return conn;
  return std::make_shared<CountingPacketConn>(std::move(conn), up, down);
}

kit::Result<int64_t> PxStatsService::GetStats(const std::string& name, bool reset) {
  Counter c;
  {
    std::lock_guard lock(mu_);
    auto it = counters_.find(name);
    if (it == counters_.end()) return kit::Fail(kit::Error(name + " not found."));
    // Copying the shared pointer keeps the counter alive, so its value can be read after the lock
    // is released.
    c = it->second;
  }
  // exchange reads and zeroes in one atomic step. Bytes added at the same moment fall into this
  // reading or the next and are not lost between a load and a store.
  return reset ? c->exchange(0) : c->load();
}

int64_t PxV2rayServer::QueryStats(const std::string& name) {
  // Reading resets, so after 500 counted bytes the first query gives 500 and an immediate second
  // one 0. Two callers polling the same name would split the total between them.
  auto v = ss_->GetStats(name, true);
  return v ? *v : 0;
}

adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx,
                                                         std::shared_ptr<Box> box,
                                                         adapter::ConnectionTracker* tracker,
                                                         std::string network,
                                                         std::string address) {
  adapter::OutboundPtr outbound = box->Outbound()->Default();
  if (!outbound) co_return kit::Fail(kit::Error("missing default outbound"));
  KIT_CO_ASSIGN_OR_RETURN(auto dest, kit::net::Socksaddr::Parse(address));
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr conn,
                          co_await outbound->DialContext(ctx, network, dest));
  // The cast gives null for a null tracker as well as for another kind of tracker; in both cases
  // the connection is returned uncounted.
  if (auto* ss = dynamic_cast<PxStatsService*>(tracker)) {
    // Select skips the empty inbound and user, so only the outbound's counters can match. The flag
    // is false because a dialed connection faces the remote side.
    conn = ss->RoutedConnectionInternal("", outbound->Tag(), "", std::move(conn), false);
  }
  co_return conn;
}

}  // namespace pelorix::box
