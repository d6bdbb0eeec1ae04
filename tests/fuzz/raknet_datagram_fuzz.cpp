// The RakNet datagram readers: the input is a series of datagrams (2-byte length, then the
// bytes), each checked by the guard and, when the first byte's low bit says so, also given to
// the connection unchecked; time moves 3 ms per datagram and the ticker runs every tenth.
// The connection sends too, so that the ACKs and NACKs of the input meet datagrams waiting for
// them: messages of several sizes (split ones among them) before the first datagram and after
// every fourth, numbered from 0 as the input's ACK records can name them.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "qrvn/internal/raknet/engine.h"
#include "qrvn/internal/raknet/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::raknet;
  if (size < 1) return 0;
  const bool raw = data[0] & 1;
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  size_t delivered = 0;
  Engine e(static_cast<uint16_t>(400 + data[0] * 4),
           Engine::Hooks{
               .send = [](std::span<const uint8_t>, std::span<const uint8_t>) {},
               .handle = [](std::span<const uint8_t> m) -> kit::Result<bool> {
                 if (!m.empty() && m[0] == kConnectedPing) {
                   ConnectedPing p;
                   KIT_TRY(p.Unmarshal(m.subspan(1)));
                   return true;
                 }
                 return false;
               },
               .deliver =
                   [&delivered](Bytes&) {
                     // Room for 100 messages, then the application is full.
                     return ++delivered < 100;
                   },
           },
           now);
  DatagramGuard guard;
  // Sizes of one datagram, of a split of two, and of one of several.
  constexpr size_t kSizes[] = {1, 300, 1000, 2500, 9000};
  size_t sent = 0;
  auto send = [&] {
    const Bytes msg(kSizes[sent % std::size(kSizes)], static_cast<uint8_t>(sent));
    e.Send(msg, sent % 3 == 2 ? kUnreliable : kReliableOrdered, now);
    ++sent;
  };
  for (int i = 0; i < 4; ++i) send();
  size_t off = 1, n = 0;
  while (off + 2 <= size) {
    const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
    off += 2;
    const auto d = std::span<const uint8_t>(data + off, std::min(len, size - off));
    off += d.size();
    now += std::chrono::milliseconds(3);
    if (guard.Valid(d, now) || raw) (void)e.Receive(d, now);
    if ((n + 1) % 4 == 0) send();
    if (++n % 10 == 0) {
      (void)e.Tick(now);
      (void)e.Drain();
    }
  }
  return 0;
}
