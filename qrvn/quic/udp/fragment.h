// One UDP record as QUIC datagram fragments. Each fragment:
//   0..7    flow identifier, big-endian (the QUIC stream number of the flow's control stream)
//   8..11   packet number, big-endian, per flow, 1 for the first record sent
//   12..13  total record length, big-endian, 1 to 8192
//   14      fragment index, from 0
//   15      fragment count, ceil(total / 1000), 1 to 9
//   16..    bytes index x 1000 up to the lesser of (index + 1) x 1000 and total
// Every fragment but the last carries exactly 1000 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/base/error.h"

namespace qrvn::quic {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kFragmentHeader = 16;
inline constexpr size_t kFragmentPayload = 1000;
inline constexpr size_t kMaxUdpRecord = 8192;
inline constexpr size_t kMaxFragments = (kMaxUdpRecord + kFragmentPayload - 1) / kFragmentPayload;

extern const kit::Error& ErrInvalidUdpRecord;  // "qrvn-quic: invalid UDP record"

struct Fragment {
  uint64_t flow = 0;
  uint32_t packet = 0;
  uint16_t total = 0;
  uint8_t index = 0;
  uint8_t count = 0;
  std::span<const uint8_t> payload;
};

constexpr size_t FragmentCount(size_t total) {
  return (total + kFragmentPayload - 1) / kFragmentPayload;
}

// The fragments of one record, in index order; ErrInvalidUdpRecord for an empty record or
// one over 8192 bytes.
kit::Result<std::vector<Bytes>> EncodeFragments(uint64_t flow, uint32_t packet,
                                                std::span<const uint8_t> record);
// A fragment whose header is consistent with its length; none otherwise.
std::optional<Fragment> ParseFragment(std::span<const uint8_t> datagram);

// The opening of a flow's control stream: 0x01, the VLESS command, the header length and the
// first record's length (u16 big-endian each), then the header and the record as the sidecar
// sent them. Fails when either is longer than a u16 counts.
kit::Result<Bytes> EncodeControlOpening(uint8_t command, std::span<const uint8_t> header,
                                        std::span<const uint8_t> first_record);
inline constexpr uint8_t kControlOpening = 0x01;
inline constexpr uint8_t kFlowAccepted = 0x01;

}  // namespace qrvn::quic
