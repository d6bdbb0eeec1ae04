// The building blocks of the QUIC ClientHello sniffer, for tests and for other readers of
// QUIC Initial packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::common::sniff {

// The CRYPTO frames a flow's ClientHello may come in, over all its Initial packets: clients send
// a few per packet (those that scramble the hello cut it into a dozen or so). A flow with more
// is no client's hello, and bounding them keeps the reassembly's work small.
inline constexpr size_t kMaxCryptoFragments = 64;

// One CRYPTO frame: its offset in the CRYPTO stream, its length and its data.
struct CryptoFragment {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> payload;
};

struct InitialPayload {
  std::vector<uint8_t> plaintext;  // the frames
};

// Removes the header protection of a client's Initial (or 0-RTT) packet and decrypts its
// payload with the Initial keys of its version.
kit::Result<InitialPayload> DecryptInitial(std::span<const uint8_t> packet);

// Reads the frames of a decrypted payload: every frame type in order (each PADDING byte is a
// frame) and the CRYPTO fragments, failing once they would pass kMaxCryptoFragments.
kit::Status ReadFrames(std::span<const uint8_t> payload, std::vector<uint8_t>& frames,
                       std::vector<CryptoFragment>& fragments);

// True when `name` holds a control character (no host name does).
bool HasControl(std::string_view name);

// The TLS handshake record that the fragments form from offset 0 on, as far as they are
// contiguous; its length field counts every fragment.
std::vector<uint8_t> AssembleRecord(const std::vector<CryptoFragment>& fragments);

}  // namespace pelorix::common::sniff
