/*
 * Relays UDP datagrams between a client-facing socket and one connected to the server, spoiling
 * them on the way. Two Pump coroutines, one for each direction, read datagrams and decide on loss,
 * copies and delay; each surviving copy gets its own Later coroutine, which waits, records and
 * sends it. Both directions draw from one seeded generator. WritePcap turns the recorded list into
 * a capture file.
 */
#include "tests/qrvn-server/udp_shim.h"

#include <fstream>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/udp.h"

namespace qv::qrvnserver {

using kit::async::Task;

kit::Result<std::shared_ptr<UdpShim>> UdpShim::Start(kit::async::Executor loop,
                                                     uint16_t server_port, Options options) {
  auto s = std::make_shared<UdpShim>();
  s->loop_ = loop;
  s->o_ = options;
  s->rng_.seed(options.seed);
  KIT_ASSIGN_OR_RETURN(s->front_, kit::net::ListenUdp(loop, {kit::net::IpAddr::Loopback4(), 0}));
  KIT_ASSIGN_OR_RETURN(s->back_,
                       kit::net::DialUdp(loop, {kit::net::IpAddr::Loopback4(), server_port}));
  s->server_port_ = server_port;
  // Each Pump owns a reference to the shim, so it lives on until Close makes the reads fail with
  // ErrClosed.
  kit::async::Spawn(loop, Pump(s, true));
  kit::async::Spawn(loop, Pump(s, false));
  return s;
}

void UdpShim::Close() {
  life_->Cancel();
  front_->Close();
  back_->Close();
}

std::vector<UdpShim::Seen> UdpShim::Take() {
  std::lock_guard lock(mu_);
  // Leaves seen_ empty, so recording can go on for another o_.record datagrams.
  return std::exchange(seen_, {});
}

Task<void> UdpShim::Pump(std::shared_ptr<UdpShim> self, bool from_client) {
  std::vector<std::byte> buf(2048);
  auto& in = from_client ? self->front_ : self->back_;
  std::uniform_real_distribution<double> u(0, 1);
  for (;;) {
    auto r = co_await in->ReadFrom(buf);
    if (!r) {
      if (kit::Is(r.error(), kit::ErrClosed)) co_return;
      continue;
    }
    // Replies go to whichever client address sent last.
    if (from_client) self->client_ = r->from;
    // Copied because buf is reused by the next read while Later may still be waiting.
    std::vector<uint8_t> d(reinterpret_cast<uint8_t*>(buf.data()),
                           reinterpret_cast<uint8_t*>(buf.data()) + r->size);
    // Draws lie in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops everything.
    if (u(self->rng_) < self->o_.loss) continue;
    const int copies = u(self->rng_) < self->o_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      // Drawn anew for each copy, so a later one can overtake. With delay 10000, jitter 5000 and a
      // draw of 0.5, the wait is 12500 microseconds.
      const auto delay =
          self->o_.delay + std::chrono::microseconds(static_cast<int64_t>(
                               u(self->rng_) * static_cast<double>(self->o_.jitter.count())));
      kit::async::Spawn(self->loop_, Later(self, d, from_client, delay));
    }
  }
}

Task<void> UdpShim::Later(std::shared_ptr<UdpShim> self, std::vector<uint8_t> d, bool to_server,
                          std::chrono::microseconds delay) {
  if (delay.count() > 0) {
    if (!co_await kit::async::Sleep(self->life_, delay)) co_return;
  }
  {
    std::lock_guard lock(self->mu_);
    if (self->seen_.size() < self->o_.record) {
      // Recorded after the wait, so the list follows departure order. Once it is full, datagrams
      // are still forwarded.
      self->seen_.push_back(to_server ? Seen{self->client_.Port(), self->server_port_, d}
                                      : Seen{self->server_port_, self->client_.Port(), d});
    }
  }
  if (to_server) {
    (void)co_await self->back_->WriteTo(std::as_bytes(std::span(d)), {});
  } else {
    (void)co_await self->front_->WriteTo(std::as_bytes(std::span(d)), self->client_);
  }
}

void WritePcap(const std::string& path, const std::vector<UdpShim::Seen>& seen) {
  std::ofstream f(path, std::ios::binary);
  auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  auto be16 = [](uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  };
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // raw IP
  uint32_t t = 0;
  for (const auto& s : seen) {
    // 20 bytes of IPv4 header and 8 of UDP precede the payload: 100 bytes of data make a 128-byte
    // packet.
    std::vector<uint8_t> p(28 + s.bytes.size());
    const uint16_t total = static_cast<uint16_t>(p.size());
    p[0] = 0x45;
    be16(p.data() + 2, total);
    p[8] = 64;
    p[9] = 17;
    p[12] = p[16] = 127;
    p[15] = p[19] = 1;
    // Summed while the checksum field is still zero. For a 128-byte packet the words add up to
    // 0x18393, which folds to 0x8394 and is stored inverted as 0x7C6B.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    be16(p.data() + 10, static_cast<uint16_t>(~sum));
    be16(p.data() + 20, s.src);
    be16(p.data() + 22, s.dst);
    // The UDP checksum after this length stays zero, which in IPv4 means that none was computed.
    be16(p.data() + 24, static_cast<uint16_t>(8 + s.bytes.size()));
    std::copy(s.bytes.begin(), s.bytes.end(), p.begin() + 28);
    put32(t / 1000000);
    put32(t % 1000000);
    put32(total);
    put32(total);
    f.write(reinterpret_cast<const char*>(p.data()), total);
    t += 100;
  }
}

}  // namespace qv::qrvnserver
