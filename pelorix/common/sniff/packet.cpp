// Sniffers of packet protocols: each decides from one packet.
#include "kit/dns/msg.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/sniff/internal.h"
#include "pelorix/common/sniff/sniff.h"

namespace pelorix::common::sniff {

namespace {

using internal::At;
using internal::Be16;
using internal::NotThis;

// The cast comes before the shift because Be16 would promote to int, where a top half of 0x8000 or
// more overflows. Neither read checks bounds, so callers test the packet size first.
uint32_t Be32(Bytes b, size_t i) { return uint32_t{Be16(b, i)} << 16 | Be16(b, i + 2); }
uint64_t Be64(Bytes b, size_t i) { return uint64_t{Be32(b, i)} << 32 | Be32(b, i + 4); }

}  // namespace

kit::Status DomainNameQuery(const Ctx&, Metadata& metadata, Bytes packet) {
  auto msg = kit::dns::Msg::Unpack(packet);
  if (!msg) return kit::Fail(msg.error());
  // A query carries a question and no answer or authority records. The additional section is not
  // tested, since queries may put an EDNS record there.
  if (msg->response || msg->question.empty() || !msg->answer.empty() || !msg->ns.empty()) {
    return NotThis();
  }
  metadata.protocol = "dns";
  return kit::Ok();
}

kit::Status UTP(const Ctx&, Metadata& metadata, Bytes packet) {
  if (packet.size() < 20) return NotThis();
  // 0x41 splits into type 4 and version 1 and passes; 0x51 is type 5 and fails.
  uint8_t version = At(packet, 0) & 0x0F;
  uint8_t type = At(packet, 0) >> 4;
  if (version != 1 || type > 4) return NotThis();
  uint8_t extension = At(packet, 1);
  size_t pos = 20;
  // A length may skip past the end of the packet; only the next read fails.
  while (extension != 0) {
    if (pos >= packet.size()) return kit::Fail(kit::ErrEOF);
    extension = At(packet, pos);
    if (extension > 4) return NotThis();
    if (pos + 1 >= packet.size()) return kit::Fail(kit::ErrEOF);
    // Skips next-type byte, length byte and data: 00 02 00 ff at 20 moves pos to 24 and type 0
    // ends the chain.
    pos += 2 + size_t{At(packet, pos + 1)};
  }
  metadata.protocol = "bittorrent";
  return kit::Ok();
}

kit::Status UDPTracker(const Ctx&, Metadata& metadata, Bytes packet) {
  constexpr uint64_t kProtocolId = 0x41727101980;
  if (packet.size() < 16) return NotThis();
  if (Be64(packet, 0) != kProtocolId || Be32(packet, 8) != 0) return NotThis();
  metadata.protocol = "bittorrent";
  return kit::Ok();
}

kit::Status STUNMessage(const Ctx&, Metadata& metadata, Bytes packet) {
  constexpr uint32_t kMagicCookie = 0x2112A442;
  if (packet.size() < 20) return NotThis();
  if (Be32(packet, 4) != kMagicCookie) return NotThis();
  // The length field leaves out the 20-byte header: length 4 needs 24 bytes. Longer packets pass.
  if (packet.size() < size_t{Be16(packet, 2)} + 20) return NotThis();
  metadata.protocol = "stun";
  return kit::Ok();
}

kit::Status DTLSRecord(const Ctx&, Metadata& metadata, Bytes packet) {
  if (packet.size() < 13) return NotThis();
  uint8_t content = At(packet, 0);
  bool known = content == 20 || content == 21 || content == 22 || content == 23 || content == 25;
  if (!known || At(packet, 1) != 0xFE || (At(packet, 2) != 0xFD && At(packet, 2) != 0xFF)) {
    return NotThis();
  }
  metadata.protocol = "dtls";
  return kit::Ok();
}

kit::Status NTP(const Ctx&, Metadata& metadata, Bytes packet) {
  constexpr uint32_t kMaxRootTime = 16 << 16;  // 16 s in units of 1/65536 s
  if (packet.size() < 48) return NotThis();
  // 0x23 is 00 100 011 in binary: version 4, mode 3 (client).
  uint8_t version = (At(packet, 0) >> 3) & 0x07;
  uint8_t mode = At(packet, 0) & 0x07;
  if ((version != 3 && version != 4) || mode != 3) return NotThis();
  // The bound is inclusive, so exactly 16 s still passes.
  if (Be32(packet, 4) > kMaxRootTime || Be32(packet, 8) > kMaxRootTime) return NotThis();
  metadata.protocol = "ntp";
  return kit::Ok();
}

}  // namespace pelorix::common::sniff
