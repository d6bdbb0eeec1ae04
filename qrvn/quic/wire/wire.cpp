/*
 * Puts QUIC packets into one-datagram frames and takes them out again on top of another packet
 * connection. EncodeWire and DecodeWire handle the bytes; WireConn applies them to single and
 * batched traffic, numbers frames from one atomic counter and skips datagrams that do not decode.
 * ConnectedPacket ties a connection to one peer. PrimeDiscovery sends and reads unframed
 * datagrams, discards what it reads and resets the connection's deadlines, so it should finish
 * before another task reads from the same connection.
 */
#include "qrvn/quic/wire/wire.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "kit/async/timer.h"
#include "kit/base/bytes.h"
#include "kit/net/buffer.h"
#include "qrvn/internal/raknet/message.h"

namespace qrvn::quic {

using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;

const kit::Error& ErrInvalidWireSize = *new kit::Error("invalid wire datagram size");
const kit::Error& ErrUnexpectedPeer = *new kit::Error("qrvn-quic: unexpected peer");
const kit::Error& ErrShortBuffer = *new kit::Error("short buffer");

Result<std::span<uint8_t>> EncodeWire(std::span<uint8_t> out, std::span<const uint8_t> packet,
                                      uint32_t seq) {
  // Checked before the first write, so a refusal leaves `out` untouched. The size cap also keeps
  // the bit length within its 16-bit field.
  if (packet.empty() || packet.size() > kMaxWirePacket ||
      out.size() < packet.size() + kWireHeader) {
    return Fail(ErrInvalidWireSize);
  }
  out[0] = kWireFlags;
  // The field has 24 bits, so after 16777215 the number on the wire goes back to 0 while the
  // caller's counter runs on.
  kit::PutU24LE(out.data() + 1, seq & 0xFFFFFF);
  out[4] = kWireReliability;
  // The extra byte is the game-packet identifier, which counts as payload: 1200 bytes give 1201 x
  // 8 = 9608.
  kit::PutU16BE(out.data() + 5, static_cast<uint16_t>((packet.size() + 1) * 8));
  out[7] = kWireGamePacket;
  std::memcpy(out.data() + kWireHeader, packet.data(), packet.size());
  return out.first(packet.size() + kWireHeader);
}

std::optional<std::span<const uint8_t>> DecodeWire(std::span<const uint8_t> d) {
  const size_t n = d.size();
  // Must come first: it keeps the fixed offsets below in range and `n - 7` from wrapping.
  if (n < kWireHeader + 1 || n > kMaxWireFrame) return std::nullopt;
  if (d[0] != kWireFlags || d[4] != kWireReliability || d[7] != kWireGamePacket) {
    return std::nullopt;
  }
  // The mirror of the encoder's sum: a 1208-byte datagram must say (1208 - 7) x 8 = 9608.
  if (kit::GetU16BE(d.data() + 5) != (n - 7) * 8) return std::nullopt;
  // A view into `d`, not a copy, so it is valid just as long as the datagram's buffer.
  return d.subspan(kWireHeader);
}

Task<Result<kit::net::Packet>> ConnectedPacket::ReadFrom(std::span<std::byte> buf) {
  KIT_CO_ASSIGN_OR_RETURN(auto p, co_await conn_->ReadFrom(buf));
  p.from = peer_;
  co_return p;
}

Task<Status> ConnectedPacket::WriteTo(std::span<const std::byte> buf,
                                      const kit::net::Socksaddr& to) {
  if (!IsPeer(to)) co_return Fail(ErrUnexpectedPeer);
  co_return co_await conn_->WriteTo(buf, to);
}

Task<Status> ConnectedPacket::WriteBatch(std::span<const std::byte> data, size_t segment,
                                         const kit::net::Socksaddr& to) {
  if (!IsPeer(to)) co_return Fail(ErrUnexpectedPeer);
  // `batch` is not tested here: the constructor offers this object as a batch just when the inner
  // connection has one, so callers must come through Caps().
  co_return co_await conn_->Caps().batch->WriteBatch(data, segment, to);
}

Task<Result<size_t>> ConnectedPacket::ReadBatch(std::span<std::byte> buf, size_t slot,
                                                std::span<kit::net::Packet> out) {
  KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn_->Caps().batch->ReadBatch(buf, slot, out));
  for (size_t i = 0; i < n; ++i) out[i].from = peer_;
  co_return n;
}

Task<Result<kit::net::Packet>> WireConn::ReadFrom(std::span<std::byte> buf) {
  auto b = kit::net::Buffer::Get(kWireBuffer);
  for (;;) {
    // A fixed 2048 bytes, whatever the pooled buffer holds, so that a read filling the room can be
    // taken as truncated.
    auto room = b.FreeSpace().first(kWireBuffer);
    KIT_CO_ASSIGN_OR_RETURN(auto p, co_await conn_->ReadFrom(room));
    // A datagram longer than the buffer was truncated: too long for a frame in any case.
    if (p.size >= room.size()) continue;
    auto packet =
        DecodeWire(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(room.data()), p.size));
    if (!packet) continue;
    if (packet->size() > buf.size()) co_return Fail(ErrShortBuffer);
    std::memcpy(buf.data(), packet->data(), packet->size());
    co_return kit::net::Packet{packet->size(), p.from};
  }
}

Task<Status> WireConn::WriteTo(std::span<const std::byte> buf, const kit::net::Socksaddr& to) {
  auto b = kit::net::Buffer::Get(kWireBuffer);
  auto room = b.FreeSpace().first(kWireBuffer);
  // fetch_add returns the old value, hence the + 1 for a first frame numbered 1. The number is
  // taken before encoding, so a refused packet still uses one up.
  const uint32_t seq = seq_.fetch_add(1) + 1;
  KIT_CO_ASSIGN_OR_RETURN(
      auto frame,
      EncodeWire(std::span<uint8_t>(reinterpret_cast<uint8_t*>(room.data()), room.size()),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()),
                 seq));
  co_return co_await conn_->WriteTo(std::as_bytes(frame), to);
}

Task<Status> WireConn::WriteBatch(std::span<const std::byte> data, size_t segment,
                                  const kit::net::Socksaddr& to) {
  // Also takes empty data, which WriteTo then refuses, so the code below has at least two packets.
  if (segment == 0 || data.size() <= segment) co_return co_await WriteTo(data, to);
  // Every packet but the last has `segment` bytes, and the last at least one: checking the
  // segment checks them all.
  if (segment > kMaxWirePacket) co_return Fail(ErrInvalidWireSize);
  // Rounds up: 2500 bytes in segments of 1200 make 3 packets, the last of 100 bytes.
  const size_t count = (data.size() + segment - 1) / segment;
  const size_t frame = segment + kWireHeader;
  // Frames per call to the inner batch: what one pooled buffer holds (54 full frames, as many
  // as the kernel cuts from one segmented send of 1208-byte datagrams).
  const size_t per_call = kit::net::Buffer::kPooledMax / frame;
  // One buffer serves the whole batch, so each inner write must be awaited before the next round
  // overwrites it.
  auto b = kit::net::Buffer::Get(std::min(count, per_call) * frame);
  const auto room = b.FreeSpace();
  auto* const base = reinterpret_cast<uint8_t*>(room.data());
  const auto* const in = reinterpret_cast<const uint8_t*>(data.data());
  // Reserves the whole run of numbers in one step, so concurrent writers cannot take numbers from
  // the middle of this batch.
  uint32_t seq = seq_.fetch_add(static_cast<uint32_t>(count)) + 1;
  for (size_t first = 0; first < count; first += per_call) {
    const size_t n = std::min(per_call, count - first);
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t off = (first + i) * segment;
      KIT_CO_ASSIGN_OR_RETURN(
          auto f,
          EncodeWire(std::span<uint8_t>(base + len, room.size() - len),
                     std::span<const uint8_t>(in + off, std::min(segment, data.size() - off)),
                     seq++));
      // Frames lie back to back, as the inner batch expects when told the segment is `frame`; a
      // shorter one can come just at the very end. The 2500-byte example becomes 1208 + 1208 + 108
      // = 2524 bytes.
      len += f.size();
    }
    // A failure here ends the batch, but frames from earlier rounds have already been handed over.
    KIT_CO_TRY(co_await conn_->Caps().batch->WriteBatch(room.first(len), frame, to));
  }
  co_return kit::Ok();
}

Task<Result<size_t>> WireConn::ReadBatch(std::span<std::byte> buf, size_t slot,
                                         std::span<kit::net::Packet> out) {
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn_->Caps().batch->ReadBatch(buf, slot, out));
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto datagram = std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(buf.data() + i * slot), std::min(out[i].size, slot));
      const auto packet = DecodeWire(datagram);
      if (!packet) continue;
      // memmove, because when nothing was skipped the packet moves 8 bytes down within its own
      // slot and the ranges can overlap. `kept` does not pass `i`, so no undecoded slot is
      // overwritten.
      std::memmove(buf.data() + kept * slot, packet->data(), packet->size());
      out[kept].size = packet->size();
      // Avoids moving an address onto itself. If slot 0 is dropped and slot 1 is valid, entry 0
      // takes the address of entry 1.
      if (kept != i) out[kept].from = std::move(out[i].from);
      ++kept;
    }
    if (kept > 0) co_return kept;
  }
}

Task<Status> PrimeDiscovery(kit::async::ContextPtr ctx, kit::net::PacketConnPtr conn) {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    co_return Fail(kit::Error("qrvn-quic: random source failed"));
  }
  const auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  const auto ping = raknet::UnconnectedPing(now_ms, id);
  // The earlier of a second from now and the caller's deadline.
  auto wait = kit::async::WithTimeout(ctx, kDiscoveryWait);
  // The send below is not wrapped in the context, so this deadline is what bounds it.
  if (auto d = wait->Deadline()) conn->SetDeadline(*d);
  Status result = kit::Ok();
  if (auto sent = co_await conn->WriteTo(std::as_bytes(std::span(ping)), {}); !sent) {
    // Kept instead of returned, so that the cleanup at the end still runs.
    result = std::move(sent);
  } else {
    std::array<uint8_t, 1501> buf;
    for (;;) {
      auto r = co_await kit::async::WithContext(
          wait, conn->ReadFrom(std::as_writable_bytes(std::span(buf))));
      if (!r) {
        // The socket's deadline may be the context's own and fire a moment before the
        // context's timer: a context whose deadline has come counts as ended.
        const auto deadline = ctx->Deadline();
        // Asks the caller's `ctx`, not `wait`: when just the one-second wait has run out, or the
        // read failed for another reason, the result stays Ok.
        if (ctx->Done()) {
          result = Fail(ctx->Err());
        } else if (deadline && ctx->GetClock()->Now() >= *deadline) {
          result = Fail(kit::ErrDeadlineExceeded);
        }
        break;
      }
      // Bytes 1 to 8 of a RakNet unconnected ping hold its send time, which the pong echoes; other
      // datagrams are dropped and the wait goes on.
      if (raknet::IsPongTo(std::span<const uint8_t>(buf).first(r->size),
                           std::span(ping).subspan(1, 8))) {
        break;
      }
    }
  }
  wait->Cancel();
  conn->SetDeadline(kit::net::kNoDeadline);
  co_return result;
}

}  // namespace qrvn::quic
