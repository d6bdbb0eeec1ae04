/*
 * Reads VLESS headers and datagram records into byte vectors that grow as the bytes arrive, and
 * picks a road for a local request. ReadLocalRequest takes the first byte itself, shares the rest
 * of the header reader with ReadVlessHeader, then reads the first record when the command calls
 * for one. The streaming record reader and the in-memory parser go through the same length checks,
 * so a bound changed in one place changes for both. The metadata helpers work on records already
 * in memory.
 */
#include "qrvn/quic/udp/vless.h"

#include "kit/base/bytes.h"

namespace qrvn::quic {

using kit::Fail;
using kit::Result;
using kit::async::Task;

// Allocated once and not deleted, so the reference stays usable while other statics are destroyed
// at exit.
const kit::Error& ErrTruncatedRecord = *new kit::Error("truncated VLESS record");

namespace {

// Record bounds, shared by the reader and the parser.
constexpr size_t kMaxUdpRecordBytes = 8192;  // length prefix included
constexpr size_t kMinXudpMeta = 4, kMaxXudpMeta = 512;
// A frame with data has two 2-byte length fields, so its largest size is 8188 + 4 = 8192, the same
// as a UDP record's.
constexpr size_t kMaxXudpBody = 8188;  // metadata and data

kit::Status CheckUdpLength(size_t l) {
  if (l == 0 || l + 2 > kMaxUdpRecordBytes) return Fail(kit::Error("bad VLESS UDP size"));
  return kit::Ok();
}
kit::Status CheckXudpMeta(size_t l) {
  // The lower bound is what lets both callers index the option byte at offset 5 once the metadata
  // is present.
  if (l < kMinXudpMeta || l > kMaxXudpMeta) return Fail(kit::Error("bad XUDP metadata"));
  return kit::Ok();
}
kit::Status CheckXudpData(size_t meta, size_t data) {
  if (meta + data > kMaxXudpBody) return Fail(kit::Error("bad XUDP payload size"));
  return kit::Ok();
}
kit::Status CheckCommand(uint8_t command) {
  if (command != kVlessUdp && command != kVlessMux) return Fail(kit::Error("bad XUDP metadata"));
  return kit::Ok();
}

// Appends n bytes read from `r` to `out`.
Task<kit::Status> ReadInto(kit::net::BufferedReader& r, Bytes& out, size_t n) {
  const size_t at = out.size();
  // Grows first and reads into the new tail, so a failed read leaves `out` longer than the bytes
  // received; callers return the error and drop the buffer.
  out.resize(at + n);
  co_return co_await r.ReadFull(std::as_writable_bytes(std::span(out).subspan(at)));
}

}  // namespace

namespace {

// The header after its version byte, which `req.header` already holds.
Task<Result<VlessRequest>> ReadVlessHeaderRest(kit::net::BufferedReader& r, VlessRequest req) {
  // 16 user bytes and the addons length, which lands at index 17 because the version byte sits at
  // 0.
  KIT_CO_TRY(co_await ReadInto(r, req.header, 17));
  const size_t addons = req.header[17];
  req.has_addons = addons != 0;
  // One read takes the addons and the command behind them, so the last byte is the command: with 3
  // addon bytes it reads 4.
  KIT_CO_TRY(co_await ReadInto(r, req.header, addons + 1));
  req.command = req.header.back();
  if (req.command == kVlessMux || req.command == kVlessReverse) co_return req;
  if (req.command != kVlessTcp && req.command != kVlessUdp) {
    co_return Fail(kit::Error("unsupported VLESS command"));
  }
  // Port and address type together: after 0x01 0xBB 0x01 the last byte is type 1 and the port,
  // three bytes from the end, is 443.
  KIT_CO_TRY(co_await ReadInto(r, req.header, 3));
  req.port = kit::GetU16BE(req.header.data() + req.header.size() - 3);
  switch (req.header.back()) {
    case 1:
      KIT_CO_TRY(co_await ReadInto(r, req.header, 4));
      break;
    case 2: {
      KIT_CO_TRY(co_await ReadInto(r, req.header, 1));
      const size_t l = req.header.back();
      if (l == 0) co_return Fail(kit::Error("empty domain"));
      KIT_CO_TRY(co_await ReadInto(r, req.header, l));
      break;
    }
    case 3:
      KIT_CO_TRY(co_await ReadInto(r, req.header, 16));
      break;
    default:
      co_return Fail(kit::Error("bad VLESS address"));
  }
  co_return req;
}

}  // namespace

Task<Result<VlessRequest>> ReadVlessHeader(kit::net::BufferedReader& r) {
  VlessRequest req;
  KIT_CO_TRY(co_await ReadInto(r, req.header, 1));
  if (req.header[0] != 0) co_return Fail(kit::Error("unsupported VLESS version"));
  co_return co_await ReadVlessHeaderRest(r, std::move(req));
}

Task<Result<LocalRequest>> ReadLocalRequest(kit::net::BufferedReader& r, bool reliable_dns) {
  LocalRequest out;
  Bytes first;
  KIT_CO_TRY(co_await ReadInto(r, first, 1));
  if (first[0] != 0) {
    out.road = LocalRequest::Road::kPlain;
    out.prefix = std::move(first);
    co_return out;
  }
  VlessRequest req;
  req.header = std::move(first);
  KIT_CO_ASSIGN_OR_RETURN(out.request, co_await ReadVlessHeaderRest(r, std::move(req)));
  const VlessRequest& q = out.request;
  // Only the local copy changes: a command-2 header with addons skips the record read below, while
  // `request.command` still says 2.
  uint8_t command = q.has_addons ? uint8_t{kVlessTcp} : q.command;
  if (command == kVlessUdp || command == kVlessMux) {
    KIT_CO_ASSIGN_OR_RETURN(out.first_record, co_await ReadVlessRecord(r, command));
  }
  // Taken before the DNS rule may rewrite `command`; the rewritten command then keeps `udp_flow`
  // false even though this stays true.
  const bool opens_udp = command == kVlessMux && OpensUdpSession(out.first_record);
  if (reliable_dns) {
    if (command == kVlessUdp && q.port == 53) command = kVlessTcp;
    // The dereference is valid because `opens_udp` already required these bytes to parse.
    if (opens_udp && ParseXudpMeta(out.first_record)->port == 53) command = kVlessTcp;
  }
  // A frame that opens a UDP session needs 5 metadata bytes to name its network, so the smallest
  // is 2 + 5 + 2 = 9 bytes.
  const bool udp_flow =
      command == kVlessUdp || (command == kVlessMux && out.first_record.size() >= 9 && opens_udp);
  out.road = udp_flow ? LocalRequest::Road::kUdpFlow : LocalRequest::Road::kStream;
  out.prefix = q.header;
  out.prefix.insert(out.prefix.end(), out.first_record.begin(), out.first_record.end());
  co_return out;
}

Task<Result<Bytes>> ReadVlessRecord(kit::net::BufferedReader& r, uint8_t command) {
  KIT_CO_TRY(CheckCommand(command));
  Bytes rec;
  KIT_CO_TRY(co_await ReadInto(r, rec, 2));
  const size_t l = kit::GetU16BE(rec.data());
  if (command == kVlessUdp) {
    KIT_CO_TRY(CheckUdpLength(l));
    KIT_CO_TRY(co_await ReadInto(r, rec, l));
    co_return rec;
  }
  KIT_CO_TRY(CheckXudpMeta(l));
  KIT_CO_TRY(co_await ReadInto(r, rec, l));
  const uint8_t option = rec[2 + 3];
  if (option & 1) {
    KIT_CO_TRY(co_await ReadInto(r, rec, 2));
    const size_t d = kit::GetU16BE(rec.data() + rec.size() - 2);
    // Checked before the data is read; with 4 metadata bytes the data may be at most 8184 bytes,
    // and 0 is accepted.
    KIT_CO_TRY(CheckXudpData(l, d));
    KIT_CO_TRY(co_await ReadInto(r, rec, d));
  }
  co_return rec;
}

Result<size_t> ParseVlessRecord(std::span<const uint8_t> in, uint8_t command) {
  KIT_TRY(CheckCommand(command));
  if (in.size() < 2) return Fail(ErrTruncatedRecord);
  const size_t l = kit::GetU16BE(in.data());
  if (command == kVlessUdp) {
    // The bound comes before the test for missing bytes, so a lone prefix of 8191 reports a bad
    // size and not a truncated record.
    KIT_TRY(CheckUdpLength(l));
    if (in.size() < 2 + l) return Fail(ErrTruncatedRecord);
    return 2 + l;
  }
  KIT_TRY(CheckXudpMeta(l));
  if (in.size() < 2 + l) return Fail(ErrTruncatedRecord);
  size_t n = 2 + l;
  if (in[2 + 3] & 1) {
    if (in.size() < n + 2) return Fail(ErrTruncatedRecord);
    const size_t d = kit::GetU16BE(in.data() + n);
    KIT_TRY(CheckXudpData(l, d));
    n += 2 + d;
    if (in.size() < n) return Fail(ErrTruncatedRecord);
  }
  return n;
}

std::optional<XudpMeta> ParseXudpMeta(std::span<const uint8_t> rec) {
  if (rec.size() < 2 + kMinXudpMeta) return std::nullopt;
  const size_t l = kit::GetU16BE(rec.data());
  if (l < kMinXudpMeta || rec.size() < 2 + l) return std::nullopt;
  XudpMeta m;
  m.session = kit::GetU16BE(rec.data() + 2);
  m.status = rec[4];
  m.option = rec[5];
  if (l > 4) m.network = rec[6];
  // The port sits at offsets 7 and 8, the sixth and seventh metadata bytes, hence at least 7;
  // shorter metadata leaves the port 0.
  if (m.status == 1 && l >= 7) m.port = kit::GetU16BE(rec.data() + 7);
  return m;
}

bool OpensUdpSession(std::span<const uint8_t> rec) {
  const auto m = ParseXudpMeta(rec);
  // The option must equal 1, not merely have its lowest bit set, so option 3 does not open a
  // session.
  return m && m->status == 1 && m->option == 1 && m->network == 2;
}

bool ValidUdpRecord(std::span<const uint8_t> rec, uint8_t command) {
  const auto n = ParseVlessRecord(rec, command);
  if (!n || *n != rec.size()) return false;
  if (command == kVlessUdp) return true;
  const auto m = ParseXudpMeta(rec);
  if (!m || m->session != 0 || m->option > 1) return false;
  const size_t meta = kit::GetU16BE(rec.data());
  switch (m->status) {
    case 1:
      return rec.size() > 8 && m->option == 1 && m->network == 2;
    case 2:
    case 3:
    case 4:
      // Four bytes of metadata end at the option and carry no network, so there is none to check;
      // longer metadata must name network 2.
      return meta == 4 || (meta > 4 && m->network == 2);
    default:
      return false;
  }
}

Task<Result<Bytes>> ReadVlessResponse(kit::net::Conn& conn) {
  Bytes h(1);
  KIT_CO_TRY(co_await kit::net::ReadFull(conn, std::as_writable_bytes(std::span(h))));
  if (h[0] != 0) co_return Fail(kit::Error("bad VLESS response"));
  h.resize(2);
  KIT_CO_TRY(co_await kit::net::ReadFull(conn, std::as_writable_bytes(std::span(h).subspan(1))));
  // The length is one byte, so the header stays within 2 + 255 = 257 bytes. Exact reads straight
  // from the connection leave what follows for the next reader.
  h.resize(2 + h[1]);
  KIT_CO_TRY(co_await kit::net::ReadFull(conn, std::as_writable_bytes(std::span(h).subspan(2))));
  co_return h;
}

}  // namespace qrvn::quic
