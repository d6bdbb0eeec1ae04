#include "qrvn/v2/udp.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "kit/async/timer.h"

namespace qrvn::v2 {

using kit::Fail;
using kit::Result;
using kit::async::ContextPtr;
using kit::async::Task;

Task<Result<kit::net::Packet>> GuardedUdp::ReadFrom(std::span<std::byte> buf) {
  std::array<uint8_t, raknet::kMaxDatagram + 1> d;
  for (;;) {
    auto r = co_await inner_->ReadFrom(std::as_writable_bytes(std::span(d)));
    if (!r) co_return r;
    if (r->size == 0 || r->size > raknet::kMaxDatagram) continue;
    if (!guard_.Valid(std::span<const uint8_t>(d).first(r->size),
                      std::chrono::steady_clock::now())) {
      continue;
    }
    const size_t n = std::min(buf.size(), r->size);
    std::memcpy(buf.data(), d.data(), n);
    co_return kit::net::Packet{n, r->from};
  }
}

Task<Result<size_t>> GuardedUdp::ReadBatch(std::span<std::byte> buf, size_t slot,
                                           std::span<kit::net::Packet> out) {
  if (out.empty()) co_return size_t{0};
  KIT_CO_ASSIGN_OR_RETURN(out[0], co_await ReadFrom(buf.first(std::min(slot, buf.size()))));
  co_return size_t{1};
}

raknet::UdpDialFunc PingDialer(raknet::UdpDialFunc dial) {
  return [dial](ContextPtr ctx, std::string network,
                std::string address) -> Task<Result<kit::net::PacketConnPtr>> {
    KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await dial(ctx, network, address));
    const uint64_t now_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    uint64_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id));
    const auto ping = raknet::UnconnectedPing(now_ms, id);
    auto wait = kit::async::WithTimeout(ctx, kPingWait);
    if (auto d = wait->Deadline()) conn->SetReadDeadline(*d);
    if (co_await conn->WriteTo(std::as_bytes(std::span(ping)), {})) {
      std::array<uint8_t, 1501> buf;
      for (;;) {
        auto r = co_await kit::async::WithContext(
            wait, conn->ReadFrom(std::as_writable_bytes(std::span(buf))));
        if (!r) break;
        if (raknet::IsPongTo(std::span<const uint8_t>(buf).first(r->size),
                             std::span(ping).subspan(1, 8))) {
          break;
        }
      }
    }
    wait->Cancel();
    conn->SetReadDeadline(kit::net::kNoDeadline);
    if (ctx->Done()) {
      conn->Close();
      co_return Fail(ctx->Err());
    }
    co_return kit::net::PacketConnPtr(std::make_shared<GuardedUdp>(conn));
  };
}

}  // namespace qrvn::v2
