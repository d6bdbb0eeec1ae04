/*
 * Cuts a UDP record into numbered datagrams, checks a received one, and builds the message that
 * opens a flow's control stream. Encoder and parser share FragmentCount, so the parser can work
 * out from the total length alone what count and size a fragment must have. Putting fragments back
 * together is left to the caller.
 */
#include "qrvn/quic/udp/fragment.h"

#include <algorithm>

#include "kit/base/bytes.h"

namespace qrvn::quic {

// Never deleted, so the reference stays valid during static destruction too.
const kit::Error& ErrInvalidUdpRecord = *new kit::Error("qrvn-quic: invalid UDP record");

kit::Result<std::vector<Bytes>> EncodeFragments(uint64_t flow, uint32_t packet,
                                                std::span<const uint8_t> record) {
  if (record.empty() || record.size() > kMaxUdpRecord) return kit::Fail(ErrInvalidUdpRecord);
  // A record of 2500 bytes gives 3 fragments of 1000, 1000 and 500 bytes. The limit of 8192 gives
  // 9, so index and count fit in one byte and the total in two.
  const size_t count = FragmentCount(record.size());
  std::vector<Bytes> out(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t from = i * kFragmentPayload;
    const size_t to = std::min(from + kFragmentPayload, record.size());
    Bytes& d = out[i];
    d.resize(kFragmentHeader + (to - from));
    kit::PutU64BE(d.data(), flow);
    kit::PutU32BE(d.data() + 8, packet);
    kit::PutU16BE(d.data() + 12, static_cast<uint16_t>(record.size()));
    d[14] = static_cast<uint8_t>(i);
    d[15] = static_cast<uint8_t>(count);
    std::copy(record.begin() + static_cast<ptrdiff_t>(from),
              record.begin() + static_cast<ptrdiff_t>(to), d.begin() + kFragmentHeader);
  }
  return out;
}

std::optional<Fragment> ParseFragment(std::span<const uint8_t> d) {
  // A bare header is refused too: a fragment carries at least one byte.
  if (d.size() <= kFragmentHeader) return std::nullopt;
  Fragment f;
  f.flow = kit::GetU64BE(d.data());
  f.packet = kit::GetU32BE(d.data() + 8);
  f.total = kit::GetU16BE(d.data() + 12);
  f.index = d[14];
  f.count = d[15];
  if (f.total == 0 || f.total > kMaxUdpRecord) return std::nullopt;
  // The index is checked before the size is worked out, which keeps the subtraction below from
  // wrapping around.
  if (f.count != FragmentCount(f.total) || f.index >= f.count) return std::nullopt;
  // For a total of 2500, index 2 must carry 2500 - 2000 = 500 bytes, so the datagram is 516 bytes
  // long.
  const size_t want = f.index + 1 == f.count
                          ? f.total - static_cast<size_t>(f.index) * kFragmentPayload
                          : kFragmentPayload;
  if (d.size() != want + kFragmentHeader) return std::nullopt;
  // A view into the datagram, not a copy: the caller's buffer must outlive the fragment.
  f.payload = d.subspan(kFragmentHeader);
  return f;
}

kit::Result<Bytes> EncodeControlOpening(uint8_t command, std::span<const uint8_t> header,
                                        std::span<const uint8_t> first_record) {
  // Keeps the casts to 16 bits below from cutting a length short. Either part may be empty; with
  // both empty the opening is 6 bytes.
  if (header.size() > 0xFFFF || first_record.size() > 0xFFFF) {
    return kit::Fail(kit::Error("qrvn-quic: control opening too long"));
  }
  Bytes out(6);
  out[0] = kControlOpening;
  out[1] = command;
  kit::PutU16BE(out.data() + 2, static_cast<uint16_t>(header.size()));
  kit::PutU16BE(out.data() + 4, static_cast<uint16_t>(first_record.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), first_record.begin(), first_record.end());
  return out;
}

}  // namespace qrvn::quic
