/*
 * Sends UDP records as datagram fragments and rebuilds the records that arrive. Send cuts a record
 * and writes its pieces without taking the lock. Accept parses a datagram, finds its flow and
 * expires old partial records; then it takes a single-fragment record whole or gathers fragments
 * until none is missing, and queues the result on the flow. The mutex guards the flow table, the
 * partial records, their byte total and the closed flag. A flow must be registered before anything
 * arriving for it is kept.
 */
#include "qrvn/quic/udp/router.h"

namespace qrvn::quic {

// Allocated once and never freed, so the references stay valid even while static objects are
// destroyed.
const kit::Error& ErrUdpFlowCapacity = *new kit::Error("qrvn-quic: UDP flow capacity");
const kit::Error& ErrDuplicateFlow = *new kit::Error("qrvn-quic: duplicate flow");

std::shared_ptr<PacketRouter> PacketRouter::New(std::shared_ptr<DatagramConn> conn,
                                                kit::async::Executor loop,
                                                kit::async::ClockPtr clock) {
  auto r = std::make_shared<PacketRouter>(std::move(conn), std::move(clock));
  kit::async::Spawn(loop, r->Receive());
  return r;
}

PacketRouter::PacketRouter(std::shared_ptr<DatagramConn> conn, kit::async::ClockPtr clock)
    : conn_(std::move(conn)), clock_(clock ? std::move(clock) : kit::async::SystemClock::Get()) {}

int64_t PacketRouter::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
      .count();
}

kit::Result<PacketFlowPtr> PacketRouter::Register(uint64_t flow) {
  std::lock_guard lock(mu_);
  // Capacity is checked before duplicates: with 64 flows registered, even a known number gets the
  // capacity error.
  if (closed_ || flows_.size() >= kMaxFlows) return kit::Fail(ErrUdpFlowCapacity);
  if (flows_.contains(flow)) return kit::Fail(ErrDuplicateFlow);
  auto f = std::make_shared<PacketFlow>();
  // A new flow counts as active from now; left at 0 it would look idle since the clock's epoch.
  f->last_activity = NowNanos();
  flows_.emplace(flow, f);
  return f;
}

// The caller holds mu_. The recorded total is subtracted, not data.size(), because Accept moves
// the data out before dropping a finished set.
void PacketRouter::DropPartialLocked(std::map<FragmentKey, FragmentSet>::iterator it) {
  bytes_ -= it->second.total;
  fragments_.erase(it);
}

void PacketRouter::Remove(uint64_t flow) {
  std::lock_guard lock(mu_);
  flows_.erase(flow);
  // Keys sort by flow, then packet, so the flow's partial records lie side by side from packet 0
  // on.
  for (auto it = fragments_.lower_bound({flow, 0});
       it != fragments_.end() && it->first.flow == flow;) {
    auto next = std::next(it);
    DropPartialLocked(it);
    it = next;
  }
}

kit::async::Task<kit::Status> PacketRouter::Send(uint64_t flow, PacketFlowPtr f,
                                                 std::span<const uint8_t> record) {
  if (record.empty() || record.size() > kMaxUdpRecord) co_return kit::Fail(ErrInvalidUdpRecord);
  // Taken after the size check, so a refused record uses up no number; a record whose sending
  // fails does.
  const uint32_t packet = f->seq.fetch_add(1) + 1;
  KIT_CO_ASSIGN_OR_RETURN(auto fragments, EncodeFragments(flow, packet, record));
  for (const auto& d : fragments) KIT_CO_TRY(co_await conn_->SendDatagram(d));
  f->last_activity = NowNanos();
  co_return kit::Ok();
}

void PacketRouter::Accept(std::span<const uint8_t> datagram, RouterTime arrival) {
  const auto frag = ParseFragment(datagram);
  if (!frag) return;
  PacketFlowPtr flow;
  Bytes complete;
  {
    std::lock_guard lock(mu_);
    auto fit = flows_.find(frag->flow);
    if (fit == flows_.end()) return;
    flow = fit->second;
    for (auto it = fragments_.begin(); it != fragments_.end();) {
      auto next = std::next(it);
      // Age runs from the first fragment and is not renewed by later ones. Sweeping before the
      // lookup below keeps a late fragment from completing an expired record; one exactly 250 ms
      // old still lives.
      if (arrival - it->second.at > kPartialLife) DropPartialLocked(it);
      it = next;
    }
    if (frag->count == 1) {
      complete.assign(frag->payload.begin(), frag->payload.end());
    } else {
      const FragmentKey key{frag->flow, frag->packet};
      auto it = fragments_.find(key);
      if (it == fragments_.end()) {
        if (fragments_.size() >= kMaxPartialRecords || bytes_ + frag->total > kMaxPartialBytes) {
          return;
        }
        FragmentSet set;
        set.at = arrival;
        set.total = frag->total;
        set.count = frag->count;
        set.data.assign(frag->total, 0);
        bytes_ += frag->total;
        it = fragments_.emplace(key, std::move(set)).first;
      }
      FragmentSet& set = it->second;
      const auto bit = static_cast<uint16_t>(1u << frag->index);
      if (set.total != frag->total || set.count != frag->count || (set.mask & bit)) return;
      // Each index has a fixed offset, so order of arrival doesn't matter: index 2 of a 2500-byte
      // record lands at byte 2000.
      std::copy(frag->payload.begin(), frag->payload.end(),
                set.data.begin() + static_cast<ptrdiff_t>(frag->index * kFragmentPayload));
      set.mask |= bit;
      // Three fragments are complete at mask 7, that is (1 << 3) - 1.
      if (set.mask != (1u << set.count) - 1) return;
      complete = std::move(set.data);
      DropPartialLocked(it);
    }
  }
  flow->last_activity =
      std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count();
  PacketMessage m{std::move(complete), arrival};
  if (flow->rx.TryPush(m)) return;
  (void)flow->rx.TryPop();  // full: the oldest record gives way
  (void)flow->rx.TryPush(m);
}

kit::async::Task<void> PacketRouter::Receive() {
  // Keeps the router alive while the task waits for datagrams.
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await conn_->ReceiveDatagram();
    if (!d) break;
    Accept(*d, clock_->Now());
  }
  Close();
}

void PacketRouter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  fragments_.clear();
  bytes_ = 0;
}

bool PacketRouter::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
size_t PacketRouter::Flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}
size_t PacketRouter::PartialRecords() const {
  std::lock_guard lock(mu_);
  return fragments_.size();
}
size_t PacketRouter::PartialBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace qrvn::quic
