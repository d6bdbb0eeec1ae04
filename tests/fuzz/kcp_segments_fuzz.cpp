// The mKCP readers: the input's first byte picks a header disguise (and, with its top bit, a
// seed); the rest is one packet, opened as the peer's packets are. Random bytes rarely
// authenticate, so the same bytes are also read as plain segments, which are fed to a session
// of their conversation (reads, flushes and a write between them, time moving 7 ms a segment).
#include <cstddef>
#include <cstdint>

#include "pelorix/transport/kcp/session.h"
#include "pelorix/transport/kcp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorix::transport::kcp;
  if (size < 1) return 0;
  static const char* kHeaders[] = {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"};
  auto codec = PacketCodec::New(kHeaders[(data[0] & 0x7f) % 6], data[0] & 0x80 ? "seed" : "");
  if (!codec) return 0;
  std::vector<uint8_t> packet(data + 1, data + size);
  if (auto plain = (*codec)->Open(packet); plain) (void)ReadSegments(*plain);
  auto segments = ReadSegments(std::span(data + 1, size - 1));
  if (!segments) return 0;
  Settings settings;
  settings.read_buffer_size = 0;  // the smallest window: its edges are reached
  settings.write_buffer_size = 0;
  size_t sent = 0;
  Session session(
      segments->front().conv, settings, (*codec)->Overhead(),
      [&sent](const Segment& s) {
        std::vector<uint8_t> bytes;
        AppendSegment(s, bytes);
        sent += bytes.size();
      },
      0);
  uint32_t now = 0;
  uint8_t buf[700];
  for (auto& s : *segments) {
    now += 7;
    session.Input(s, now);
    session.Flush(now);
    (void)session.Read(std::span(buf, sizeof(buf)));
    (void)session.Write(std::span(data, size));
  }
  session.Close(now);
  for (int i = 0; i < 4; ++i) session.Flush(now += 1000);
  return 0;
}
