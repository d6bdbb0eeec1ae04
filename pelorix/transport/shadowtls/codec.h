// The ShadowTLS wire, without I/O: TLS record headers, the password-keyed HMAC-SHA1 digests of
// versions 2 and 3, the version 3 session id and the scrambling of the handshake server's
// application-data records in version 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kit/base/error.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace pelorix::transport::shadowtls {

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr uint8_t kChangeCipherSpec = 0x14;
inline constexpr uint8_t kAlert = 0x15;
inline constexpr uint8_t kHandshake = 0x16;
inline constexpr uint8_t kApplicationData = 0x17;
inline constexpr uint8_t kServerHelloType = 0x02;
inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kSessionIDSize = 32;
// The digest bytes a version 3 frame (and session id) carries.
inline constexpr size_t kTagSize = 4;
// The digest bytes in front of a version 2 client's first frame.
inline constexpr size_t kV2HashSize = 8;
// Data bytes in one frame the client writes.
inline constexpr size_t kMaxFrameData = 16384;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t length = 0;
};
RecordHeader ParseRecordHeader(std::span<const uint8_t, kRecordHeaderSize> header);
// Type, version 3.3 (TLS 1.2, as every record after the hello says) and length.
void PutRecordHeader(std::span<uint8_t, kRecordHeaderSize> out, uint8_t type, uint16_t length);

// HMAC-SHA1 keyed by the password over everything written so far.
class RunningHMAC {
 public:
  explicit RunningHMAC(std::string_view password);
  RunningHMAC(const RunningHMAC& other);
  RunningHMAC& operator=(const RunningHMAC& other);
  ~RunningHMAC();

  void Write(std::span<const uint8_t> data);
  void Write(std::string_view text);
  std::array<uint8_t, 20> Sum() const;
  // Writes `data` and returns the first kTagSize bytes of the digest.
  std::array<uint8_t, kTagSize> Tag(std::span<const uint8_t> data);
  // A data frame's tag: Tag(data), which is then written too, so that every tag covers all
  // frames before it.
  std::array<uint8_t, kTagSize> NextFrameTag(std::span<const uint8_t> data);

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Version 3 digests, each seeded with the server random: the handshake server's records ("")
// and the data frames of the client ("C") and of the server ("S").
RunningHMAC HandshakeHMAC(std::string_view password, std::span<const uint8_t> server_random);
RunningHMAC ClientFrameHMAC(std::string_view password, std::span<const uint8_t> server_random);
RunningHMAC ServerFrameHMAC(std::string_view password, std::span<const uint8_t> server_random);

// SHA-256 of the password followed by the server random: the key the server XORs over the
// handshake server's application data in version 3.
std::array<uint8_t, 32> ScrambleKey(std::string_view password,
                                    std::span<const uint8_t> server_random);
// XORs `data` with the key repeated.
void Scramble(std::span<uint8_t> data, const std::array<uint8_t, 32>& key);

// The version 3 session id: `random` (28 bytes) followed by the first kTagSize bytes of the
// HMAC over the ClientHello handshake message (`hello`, from its type byte, with an all-zero
// or any session id of 32 bytes) whose session id is `random` and four zero bytes. Fails when
// `hello` is no ClientHello with a 32-byte session id.
kit::Result<std::array<uint8_t, kSessionIDSize>> SessionID(
    std::string_view password, std::span<const uint8_t> hello,
    std::span<const uint8_t, kSessionIDSize - kTagSize> random);
// The session-id generator's work: fresh random bytes, then SessionID.
kit::Status FillSessionID(std::string_view password, std::span<const uint8_t> hello,
                          std::span<uint8_t> session_id);

// The server random of a ServerHello handshake message (`message` starts with its type byte);
// none for any other message.
std::optional<std::array<uint8_t, kRandomSize>> ServerHelloRandom(std::span<const uint8_t> message);
// True when that ServerHello selects TLS 1.3 in its supported_versions extension.
bool ServerHelloSelectsTLS13(std::span<const uint8_t> message);

}  // namespace pelorix::transport::shadowtls
