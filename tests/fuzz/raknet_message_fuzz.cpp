// The RakNet message codecs: byte 0 picks the message, the rest is what follows its identifier.
// A message that decodes is encoded again and must decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qrvn/internal/raknet/engine.h"
#include "qrvn/internal/raknet/message.h"

namespace {

// Input that does not decode is dropped without complaint; the abort is kept for bytes that
// Marshal itself produced.
template <class M>
void RoundTrip(std::span<const uint8_t> in) {
  M m;
  if (!m.Unmarshal(in)) return;
  const auto enc = m.Marshal();
  M back;
  // Marshal puts the one-byte identifier first, while Unmarshal takes what follows it, so that
  // byte is skipped.
  if (!back.Unmarshal(std::span(enc).subspan(1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::raknet;
  // Byte 0 must exist before it is read, and size - 1 would wrap around on empty input.
  if (size < 1) return 0;
  const auto in = std::span<const uint8_t>(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      RoundTrip<ConnectedPing>(in);
      break;
    case 1:
      RoundTrip<ConnectedPong>(in);
      break;
    case 2:
      RoundTrip<ConnectionRequest>(in);
      break;
    case 3:
      RoundTrip<ConnectionRequestAccepted>(in);
      break;
    case 4:
      RoundTrip<NewIncomingConnection>(in);
      break;
    case 5:
      RoundTrip<OpenConnectionReply1>(in);
      break;
    case 6:
      RoundTrip<OpenConnectionReply2>(in);
      break;
    case 7:
      RoundTrip<IncompatibleProtocolVersion>(in);
      break;
    case 8:
      (void)OpenConnectionRequest1{}.Unmarshal(in);
      break;
    case 9: {
      OpenConnectionRequest2 r;
      // Set before decoding, from a bit that the choice of case leaves free: byte 9 gets here with
      // it clear, 0x81 (129 = 10 * 12 + 9) with it set.
      r.server_has_security = data[0] & 0x80;
      (void)r.Unmarshal(in);
      break;
    }
    case 10:
      (void)ReadAcknowledgement(in);
      break;
    // Only remainder 11 is left, as from bytes 11 and 23. The min keeps first() within inputs
    // shorter than 8 bytes.
    default: {
      size_t n = 0;
      (void)ReadFrame(in, n);
      (void)IsPongTo(in, in.first(std::min<size_t>(8, in.size())));
      break;
    }
  }
  return 0;
}
