/*
 * Keeps a process-wide table from sniffer identifiers to functions and runs chosen functions over
 * the first bytes of a stream or over a packet. A caller turns identifiers into a list of
 * functions, copied out under the table's lock, and hands that list to one of the peeks. Sniffers
 * therefore run without the lock, and a later registration only affects lists made after it. The
 * stream peek repeats read and offer while a sniffer asks for more data; the packet peek makes one
 * pass.
 */
#include "pelorix/route/sniff.h"

#include <map>
#include <mutex>

#include "pelorix/common/sniff/sniff.h"

namespace pelorix::route {

namespace {

using rule::Sniffer;

// The mutex guards both maps; lookups and registrations hold it only while they touch them.
struct Table {
  std::mutex mu;
  std::map<Sniffer, StreamSniffer> stream;
  std::map<Sniffer, PacketSniffer> packet;
};

// The protocol sniffers, each under the identifier that the sniff action names it by.
Table* BuiltinSniffers() {
  namespace s = common::sniff;
  auto* t = new Table();
  t->stream = {{Sniffer::kTLSClientHello, s::TLSClientHello},
               {Sniffer::kHTTPHost, s::HTTPHost},
               {Sniffer::kStreamDomainNameQuery, s::StreamDomainNameQuery},
               {Sniffer::kBitTorrent, s::BitTorrent},
               {Sniffer::kSSH, s::SSH},
               {Sniffer::kRDP, s::RDP}};
  t->packet = {{Sniffer::kDomainNameQuery, s::DomainNameQuery},
               {Sniffer::kQUICClientHello, s::QUICClientHello},
               {Sniffer::kSTUNMessage, s::STUNMessage},
               {Sniffer::kUTP, s::UTP},
               {Sniffer::kUDPTracker, s::UDPTracker},
               {Sniffer::kDTLSRecord, s::DTLSRecord},
               {Sniffer::kNTP, s::NTP}};
  return t;
}

Table& Sniffers() {
  // Built once on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static Table* t = BuiltinSniffers();
  return *t;
}

// One sniffer that still hopes is enough to go on reading, even if the others have ruled their
// protocol out.
bool NeedsMore(const std::vector<kit::Error>& errors) {
  for (const auto& e : errors) {
    if (kit::Is(e, ErrNeedMoreData)) return true;
  }
  return false;
}

// The sniffers' verdict over `data`: success, or their errors.
kit::Status Offer(const kit::async::ContextPtr& ctx, adapter::InboundContext& metadata,
                  std::span<const std::byte> data, const std::vector<StreamSniffer>& sniffers,
                  std::vector<kit::Error>& errors) {
  // Each round judges all the data again, so errors from a shorter run must not count.
  errors.clear();
  for (const auto& s : sniffers) {
    auto st = s(ctx, metadata, data);
    if (st) return kit::Ok();
    errors.push_back(st.error());
  }
  // With an empty list this error also makes NeedsMore false, so PeekStream stops after its first
  // read.
  if (errors.empty()) errors.push_back(kit::Error("no sniffer for this connection"));
  return kit::Fail(kit::Join(errors));
}

}  // namespace

const std::vector<Sniffer>& DefaultStreamSniffers() {
  static const auto* v = new std::vector<Sniffer>{
      Sniffer::kTLSClientHello, Sniffer::kHTTPHost, Sniffer::kStreamDomainNameQuery,
      Sniffer::kBitTorrent,     Sniffer::kSSH,      Sniffer::kRDP};
  return *v;
}

const std::vector<Sniffer>& DefaultPacketSniffers() {
  static const auto* v = new std::vector<Sniffer>{
      Sniffer::kDomainNameQuery, Sniffer::kQUICClientHello, Sniffer::kSTUNMessage, Sniffer::kUTP,
      Sniffer::kUDPTracker,      Sniffer::kDTLSRecord,      Sniffer::kNTP};
  return *v;
}

std::vector<StreamSniffer> StreamSniffersOf(const std::vector<Sniffer>& ids) {
  auto& t = Sniffers();
  std::lock_guard lock(t.mu);
  std::vector<StreamSniffer> out;
  for (auto id : ids) {
    // The result follows the order of the identifiers, not of the map, and an identifier given
    // twice yields its function twice.
    if (auto it = t.stream.find(id); it != t.stream.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<PacketSniffer> PacketSniffersOf(const std::vector<Sniffer>& ids) {
  auto& t = Sniffers();
  std::lock_guard lock(t.mu);
  std::vector<PacketSniffer> out;
  for (auto id : ids) {
    if (auto it = t.packet.find(id); it != t.packet.end()) out.push_back(it->second);
  }
  return out;
}

void RegisterStreamSniffer(Sniffer id, StreamSniffer sniffer) {
  auto& t = Sniffers();
  std::lock_guard lock(t.mu);
  // Replaces a function already held under this identifier, a built-in one included.
  t.stream[id] = std::move(sniffer);
}

void RegisterPacketSniffer(Sniffer id, PacketSniffer sniffer) {
  auto& t = Sniffers();
  std::lock_guard lock(t.mu);
  t.packet[id] = std::move(sniffer);
}

kit::async::Task<kit::Status> PeekStream(kit::async::ContextPtr ctx,
                                         adapter::InboundContext& metadata, kit::net::Conn& conn,
                                         const std::vector<kit::net::Buffer>& cached,
                                         kit::net::Buffer& buffer,
                                         std::chrono::nanoseconds timeout,
                                         const std::vector<StreamSniffer>& sniffers) {
  // A negative timeout gets the default as well.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::milliseconds(300);
  // Set once before the loop, so a peer that sends a few bytes at a time cannot stretch the wait.
  conn.SetReadDeadline(kit::net::Clock::now() +
                       std::chrono::duration_cast<kit::net::Clock::duration>(timeout));
  // The sniffers see the earlier bytes and the new ones as one run.
  std::vector<std::byte> joined;
  size_t cached_len = 0;
  for (const auto& b : cached) cached_len += b.Len();
  std::vector<kit::Error> errors;
  bool first = true;
  kit::Status result = kit::Fail(kit::Error("no sniffer for this connection"));
  for (;;) {
    auto n = co_await conn.Read(buffer.FreeSpace());
    if (!n) {
      // Before any data there is only the read's own cause to report. Later, errors still holds
      // the verdicts of the last round, which say more than a timeout would.
      result = first ? kit::Fail(kit::Wrapf(n.error(), "read payload"))
                     : kit::Fail(kit::Join(errors));
      break;
    }
    first = false;
    buffer.Commit(*n);
    std::span<const std::byte> data = buffer.Bytes();
    // Rebuilt on every round because the buffer has grown: 140 cached bytes and 60 in the buffer
    // are offered as 200. Without cached bytes the buffer is offered directly and nothing is
    // copied.
    if (cached_len > 0) {
      joined.clear();
      joined.reserve(cached_len + buffer.Len());
      for (const auto& b : cached) joined.insert(joined.end(), b.Data(), b.Data() + b.Len());
      joined.insert(joined.end(), buffer.Data(), buffer.Data() + buffer.Len());
      data = joined;
    }
    result = Offer(ctx, metadata, data, sniffers, errors);
    // A full buffer ends the loop too, as no further byte could be stored; the result is then the
    // joined errors, including the request for more data.
    if (result || !NeedsMore(errors) || buffer.FreeSpace().empty()) break;
  }
  // Every way out of the loop passes here, so the sniffing deadline does not cut off later reads
  // of the connection.
  conn.SetReadDeadline(kit::net::kNoDeadline);
  co_return result;
}

kit::Status PeekPacket(const kit::async::ContextPtr& ctx, adapter::InboundContext& metadata,
                       std::span<const std::byte> packet,
                       const std::vector<PacketSniffer>& sniffers) {
  std::vector<kit::Error> errors;
  for (const auto& s : sniffers) {
    auto st = s(ctx, metadata, packet);
    if (st) return kit::Ok();
    // Nothing is read here: a sniffer's request for more data goes back among the joined errors,
    // and the caller decides whether to offer another packet.
    errors.push_back(st.error());
  }
  if (errors.empty()) return kit::Fail(kit::Error("no sniffer for this packet"));
  return kit::Fail(kit::Join(errors));
}

}  // namespace pelorix::route
