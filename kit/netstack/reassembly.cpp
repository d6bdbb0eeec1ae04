/*
 * Collects IP fragments per datagram and hands back the whole packet once no byte is missing. Add
 * finds or creates the Datagram, refuses pieces that conflict with those held, charges their
 * memory and, when the data is complete, has Build join headers and pieces before it drops the
 * entry. `table_` and `by_age_` hold the same keys and `bytes_` is the sum of all costs, so a
 * single entry must go through Drop. MakeRoom evicts from the old end of the list, where Expire
 * and NextDeadline read the deadlines.
 */
#include "kit/netstack/reassembly.h"

#include <algorithm>
#include <cstring>

#include "kit/base/bytes.h"

namespace kit::netstack {

namespace {

// What a piece costs beyond its bytes: the map node and the vector.
constexpr size_t kPieceOverhead = 64;

}  // namespace

size_t Reassembler::KeyHash::operator()(const Key& k) const {
  // Reuses the flow hash with the identification split over the two ports: 0x12345678 becomes
  // 0x1234 and 0x5678.
  FlowKey f{k.src, k.dst, uint16_t(k.id >> 16), uint16_t(k.id)};
  return FlowKeyHash{}(f) ^ k.proto;
}

void Reassembler::Charge(Datagram& d, size_t n) {
  d.cost += n;
  bytes_ += n;
}

void Reassembler::Drop(std::unordered_map<Key, Datagram, KeyHash>::iterator it) {
  bytes_ -= it->second.cost;
  by_age_.erase(it->second.age);
  table_.erase(it);
}

// Evicts the oldest datagrams until `need` fits, sparing `keep`, whose iterator and pieces Add may
// still be using. False means that nothing else is left to evict.
bool Reassembler::MakeRoom(size_t need, const Key& keep) {
  while (bytes_ + need > limits_.max_bytes) {
    auto victim = by_age_.begin();
    if (victim != by_age_.end() && *victim == keep) ++victim;
    if (victim == by_age_.end()) return false;
    ++counters_.over_limit;
    Drop(table_.find(*victim));
  }
  return true;
}

Reassembler::Outcome Reassembler::Add(const Parsed& p, Clock::time_point now,
                                      std::vector<uint8_t>& out) {
  const FragmentInfo& f = p.frag;
  Key key{p.src, p.dst, f.id, p.proto};
  auto data = p.transport;
  uint32_t begin = f.offset;
  uint32_t end = begin + static_cast<uint32_t>(data.size());
  // With a limit of 0 the eviction below would read the front of an empty list.
  if ((data.empty() && f.more) || limits_.max_datagrams == 0) return Outcome::kDropped;

  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= limits_.max_datagrams) {
      ++counters_.over_limit;
      Drop(table_.find(by_age_.front()));
    }
    if (!MakeRoom(sizeof(Datagram) + kPieceOverhead + data.size(), key)) {
      ++counters_.over_limit;
      return Outcome::kDropped;
    }
    it = table_.emplace(key, Datagram{}).first;
    Datagram& d = it->second;
    d.key = key;
    d.deadline = now + limits_.timeout;
    d.age = by_age_.insert(by_age_.end(), key);
    Charge(d, sizeof(Datagram));
  }
  Datagram& d = it->second;

  // The datagram's length is known from its last fragment; everything must agree with it.
  if (!f.more) {
    // A last fragment must agree with an earlier one on the total, and no held piece may reach
    // past its end.
    if ((d.have_last && d.total != end) || (!d.pieces.empty() && d.pieces.rbegin()->first +
                                                                 d.pieces.rbegin()->second.size() >
                                                             end)) {
      ++counters_.overlaps;
      Drop(it);
      return Outcome::kDropped;
    }
  } else if (d.have_last && end > d.total) {
    ++counters_.overlaps;
    Drop(it);
    return Outcome::kDropped;
  }

  // Overlap with a neighbour abandons the datagram; an exact duplicate is ignored.
  auto next = d.pieces.lower_bound(begin);
  if (next != d.pieces.end() && next->first == begin) {
    if (next->second.size() == data.size() &&
        std::equal(data.begin(), data.end(), next->second.begin())) {
      return Outcome::kPending;
    }
    ++counters_.overlaps;
    Drop(it);
    return Outcome::kDropped;
  }
  // The pieces held never overlap each other, so checking the neighbour on each side is enough.
  if (next != d.pieces.end() && next->first < end) {
    ++counters_.overlaps;
    Drop(it);
    return Outcome::kDropped;
  }
  if (next != d.pieces.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > begin) {
      ++counters_.overlaps;
      Drop(it);
      return Outcome::kDropped;
    }
  }
  if (d.pieces.size() >= limits_.max_fragments) {
    ++counters_.over_limit;
    Drop(it);
    return Outcome::kDropped;
  }
  size_t first_cost = 0;
  if (begin == 0) {
    size_t quote = p.src.v6 ? 1280 - 48 : 576 - 28;
    // Build copies the full header from `first`, so the headers are kept even when longer than an
    // error would quote.
    first_cost = std::min(p.ip.size(), std::max(quote, f.header_len));
  }
  if (!MakeRoom(kPieceOverhead + data.size() + first_cost, key)) {
    ++counters_.over_limit;
    Drop(it);
    return Outcome::kDropped;
  }
  // `next` is still valid here, as MakeRoom never drops the datagram being added to.
  d.pieces.emplace_hint(next, begin, std::vector<uint8_t>(data.begin(), data.end()));
  Charge(d, kPieceOverhead + data.size() + first_cost);
  d.have += data.size();
  if (!f.more) {
    d.have_last = true;
    d.total = end;
  }
  if (begin == 0) {
    // The first fragment's headers become the reassembled packet's (RFC 8200, 4.5).
    d.first.assign(p.ip.begin(), p.ip.begin() + static_cast<ptrdiff_t>(first_cost));
    d.header_len = f.header_len;
    d.next_header_at = f.next_header_at;
    d.inner = p.proto;
  }
  // Pieces neither overlap nor pass `total`, so equal byte counts mean there is no gap: 1480 + 520
  // held of 2000 is complete.
  if (!d.have_last || d.have != d.total || d.first.empty()) return Outcome::kPending;
  // Gives the value for the length field: IPv4 counts its header, IPv6 leaves out the fixed 40
  // bytes.
  size_t length = d.header_len + d.total - (d.key.src.v6 ? 40 : 0);
  if (length > 65535) {
    ++counters_.over_limit;
    Drop(it);
    return Outcome::kDropped;
  }
  Build(d, out);
  ++counters_.reassembled;
  Drop(it);
  return Outcome::kComplete;
}

void Reassembler::Build(const Datagram& d, std::vector<uint8_t>& out) const {
  out.clear();
  out.reserve(d.header_len + d.total);
  out.insert(out.end(), d.first.begin(), d.first.begin() + static_cast<ptrdiff_t>(d.header_len));
  // The map is ordered by offset, so appending in turn restores the data whatever the order of
  // arrival.
  for (const auto& [off, bytes] : d.pieces) out.insert(out.end(), bytes.begin(), bytes.end());
  uint8_t* h = out.data();
  if (d.key.src.v6) {
    // The fragment header goes; the header before it now names what followed it.
    h[d.next_header_at] = d.inner;
    PutU16BE(h + 4, static_cast<uint16_t>(out.size() - 40));
  } else {
    PutU16BE(h + 2, static_cast<uint16_t>(out.size()));
    PutU16BE(h + 6, 0);
    h[10] = h[11] = 0;
    PutU16BE(h + 10, Fold(SumWords({h, d.header_len})));
  }
}

void Reassembler::Expire(Clock::time_point now,
                         const std::function<void(const Ip&, const Ip&,
                                                  std::span<const uint8_t>)>& expired) {
  // Deadlines follow the order of arrival: the oldest run out first.
  while (!by_age_.empty()) {
    auto it = table_.find(by_age_.front());
    if (it->second.deadline > now) break;
    ++counters_.timed_out;
    Key key = it->second.key;
    // Taken out before Drop destroys the entry. The callback runs once table, list and byte count
    // agree again, and the loop holds no iterator across it.
    std::vector<uint8_t> first = std::move(it->second.first);
    Drop(it);
    if (expired && !first.empty()) expired(key.src, key.dst, first);
  }
}

std::optional<Reassembler::Clock::time_point> Reassembler::NextDeadline() const {
  if (by_age_.empty()) return std::nullopt;
  return table_.find(by_age_.front())->second.deadline;
}

void Reassembler::Clear() {
  table_.clear();
  by_age_.clear();
  bytes_ = 0;
}

}  // namespace kit::netstack
