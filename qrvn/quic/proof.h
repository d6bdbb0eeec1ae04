// The V2-QUIC device proof, sent on the first stream after the TLS handshake: it binds the
// device's secret to this TLS session (through an exported key) and to the server's challenge.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qrvn::quic {

// 25 characters and a terminating zero byte: 26 bytes, all of them hashed.
inline constexpr std::string_view kProofLabel{"qrvn v2-quic device proof\0", 26};
// The TLS keying-material exporter label (no context), 32 bytes exported.
inline constexpr std::string_view kExporterLabel = "EXPORTER-qrvn-v2-quic-device";
inline constexpr size_t kExportedLength = 32;
inline constexpr size_t kChallengeLength = 32;

// HMAC-SHA256 keyed with the device secret over the proof label, the 32 exported bytes, the
// 32-byte challenge and the 16-byte device identifier.
std::array<uint8_t, 32> DeviceProof(std::span<const uint8_t> secret,
                                    std::span<const uint8_t, kExportedLength> exported,
                                    std::span<const uint8_t, kChallengeLength> challenge,
                                    std::span<const uint8_t, 16> device_id);

}  // namespace qrvn::quic
