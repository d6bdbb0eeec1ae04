// The QRVN-V3 echo readers: byte 0 chooses whether the rest is an IPv4 packet as the raw socket
// reads it (the ICMP message inside is then taken) or the ICMP message itself. The message goes
// through the reply reader of a tunnel with identifier 0x4242, channel 9 and the session
// 00 01 .. 0f; what it accepts must write back to a message it accepts the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qrvn/v3/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::v3;
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    auto body = Ipv4Body(in);
    if (!body) return 0;
    if (body->data() < in.data() || body->data() + body->size() > in.data() + in.size()) abort();
    in = *body;
  }
  Session session;
  for (size_t i = 0; i < session.size(); ++i) session[i] = static_cast<uint8_t>(i);

  if (auto e = ReadEcho(in)) {
    if (Checksum(in) != 0 || e->data.size() + kEchoHeader != in.size()) abort();
    // Either magic: the server reads requests with the same reader.
    for (const Magic& m : {kRequestMagic, kReplyMagic}) {
      if (auto p = ReadPayload(e->data, m); p && p->data.size() > kMaxDatagram) abort();
    }
  }
  auto r = ReadReply(in, 0x4242, 9, session);
  if (!r) return 0;
  if (r->data.size() > kMaxDatagram) abort();
  std::vector<uint8_t> payload(kPayloadSize), message(kMessageSize);
  if (!WritePayload(kReplyMagic, 9, session, r->data, payload)) abort();
  if (!WriteEcho(kEchoReply, 0x4242, r->seq, payload, message)) abort();
  auto again = ReadReply(message, 0x4242, 9, session);
  if (!again || again->seq != r->seq ||
      !std::equal(again->data.begin(), again->data.end(), r->data.begin(), r->data.end())) {
    abort();
  }
  return 0;
}
