#include "qrvn/quic/wire/wire.h"

#include <openssl/rand.h>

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
  if (packet.empty() || packet.size() > kMaxWirePacket ||
      out.size() < packet.size() + kWireHeader) {
    return Fail(ErrInvalidWireSize);
  }
  out[0] = kWireFlags;
  kit::PutU24LE(out.data() + 1, seq & 0xFFFFFF);
  out[4] = kWireReliability;
  kit::PutU16BE(out.data() + 5, static_cast<uint16_t>((packet.size() + 1) * 8));
  out[7] = kWireGamePacket;
  std::memcpy(out.data() + kWireHeader, packet.data(), packet.size());
  return out.first(packet.size() + kWireHeader);
}

std::optional<std::span<const uint8_t>> DecodeWire(std::span<const uint8_t> d) {
  const size_t n = d.size();
  if (n < kWireHeader + 1 || n > kMaxWireFrame) return std::nullopt;
  if (d[0] != kWireFlags || d[4] != kWireReliability || d[7] != kWireGamePacket) {
    return std::nullopt;
  }
  if (kit::GetU16BE(d.data() + 5) != (n - 7) * 8) return std::nullopt;
  return d.subspan(kWireHeader);
}

Task<Result<kit::net::Packet>> ConnectedPacket::ReadFrom(std::span<std::byte> buf) {
  KIT_CO_ASSIGN_OR_RETURN(auto p, co_await conn_->ReadFrom(buf));
  p.from = peer_;
  co_return p;
}

Task<Status> ConnectedPacket::WriteTo(std::span<const std::byte> buf,
                                      const kit::net::Socksaddr& to) {
  if (to.ToString() != peer_text_) co_return Fail(ErrUnexpectedPeer);
  co_return co_await conn_->WriteTo(buf, to);
}

Task<Result<kit::net::Packet>> WireConn::ReadFrom(std::span<std::byte> buf) {
  auto b = kit::net::Buffer::Get(kWireBuffer);
  for (;;) {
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
  const uint32_t seq = seq_.fetch_add(1) + 1;
  KIT_CO_ASSIGN_OR_RETURN(
      auto frame,
      EncodeWire(std::span<uint8_t>(reinterpret_cast<uint8_t*>(room.data()), room.size()),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()),
                 seq));
  co_return co_await conn_->WriteTo(std::as_bytes(frame), to);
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
  if (auto d = wait->Deadline()) conn->SetDeadline(*d);
  Status result = kit::Ok();
  if (auto sent = co_await conn->WriteTo(std::as_bytes(std::span(ping)), {}); !sent) {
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
        if (ctx->Done()) {
          result = Fail(ctx->Err());
        } else if (deadline && ctx->GetClock()->Now() >= *deadline) {
          result = Fail(kit::ErrDeadlineExceeded);
        }
        break;
      }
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
