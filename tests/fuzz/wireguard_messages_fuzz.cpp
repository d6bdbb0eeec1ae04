// The WireGuard engine's readers. The first byte picks how the rest reaches the engine: as a
// raw datagram; as an initiation or response body with valid MACs (so the handshake readers
// run on it); as a cookie reply or data message addressed to a live handshake or session; or as
// configuration text. Under load or not. Nothing may crash, and nothing unauthenticated may be
// delivered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/wireguard/engine.h"

namespace {

namespace wg = kit::wireguard;
using kit::net::IpAddr;
using kit::net::Socksaddr;

class Io final : public wg::Engine::Io {
 public:
  void Send(const Socksaddr&, std::span<uint8_t> d) override { last.assign(d.begin(), d.end()); }
  void Deliver(std::span<const uint8_t>) override { ++delivered; }
  int64_t MonotonicNs() override { return now; }
  int64_t UnixNs() override { return now; }
  int64_t now = 1'000'000'000'000;
  std::vector<uint8_t> last;
  int delivered = 0;
};

wg::Key Fixed(uint8_t seed) {
  wg::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> body(data + 1, data + size);
  if ((mode & 7) == 7) {
    (void)wg::ParseConfig(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    return 0;
  }
  static const wg::Key ours = Fixed(1), theirs = Fixed(77);
  Io io;
  wg::Engine engine(io);
  wg::DeviceConfig cfg;
  cfg.private_key = ours;
  wg::PeerConfig peer;
  peer.public_key = wg::PublicKeyOf(theirs);
  peer.endpoint = Socksaddr(*IpAddr::Parse("192.0.2.1"), 51820);
  peer.allowed_ips = {*kit::net::Prefix::Parse("10.0.0.0/8")};
  cfg.peers = {peer};
  if (!engine.Configure(cfg)) __builtin_trap();
  engine.SetLoadThreshold((mode & 8) ? 0 : 256);
  const Socksaddr from(*IpAddr::Parse("192.0.2.1"), 51820);
  const wg::Key our_mac1 = wg::Mac1KeyFor(wg::PublicKeyOf(ours));

  // A packet to the peer starts a handshake: its index is in io.last.
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[3] = 40;
  packet[16] = 10;
  engine.SendPacket(packet);
  if (io.last.size() != wg::kInitiationSize) __builtin_trap();
  const uint32_t index = wg::ReadLe32(io.last.data() + 4);

  switch (mode & 7) {
    case 1:
    case 2: {
      const size_t n = (mode & 7) == 1 ? wg::kInitiationSize : wg::kResponseSize;
      body.resize(n);
      body[0] = (mode & 7) == 1 ? wg::kInitiation : wg::kResponse;
      body[1] = body[2] = body[3] = 0;
      if ((mode & 7) == 2) wg::WriteLe32(body.data() + 8, index);
      wg::WriteMacs(body, our_mac1, nullptr);
      break;
    }
    case 3:
    case 4: {
      const size_t n = (mode & 7) == 3 ? wg::kCookieReplySize : std::max<size_t>(body.size(), 32);
      body.resize(n);
      body[0] = (mode & 7) == 3 ? wg::kCookieReply : wg::kData;
      body[1] = body[2] = body[3] = 0;
      wg::WriteLe32(body.data() + 4, index);
      break;
    }
    default:
      break;
  }
  engine.Receive(body, from);
  io.now += 200 * wg::kSecond;
  engine.Tick();
  if (io.delivered != 0) __builtin_trap();
  return 0;
}
