// The VMess client codec with AEAD request headers: the sealed request header, the chunked and
// encrypted payload in both directions, and the sealed response header.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kit/net/conn.h"
#include "pelorix/common/vmess/crypto.h"
#include "pelorix/common/vmess/vless.h"

namespace pelorix::common::vmess {

// Payload security as written in the request header.
enum class Security : uint8_t {
  kAES128CFB = 1,  // the legacy security
  kAES128GCM = 3,
  kChaCha20Poly1305 = 4,
  kNone = 5,  // "none" and "zero": plain bytes, no chunk framing
};

inline constexpr uint8_t kOptionChunkStream = 0x01;
// Chunk lengths are masked with SHAKE128 of the IV; chunks carry padding of a length drawn from
// the same stream (AES-128-GCM and ChaCha20-Poly1305 securities).
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
// Chunk lengths are sealed too (AES-128-GCM and ChaCha20-Poly1305 securities).
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"; "auto" and "" must be resolved by the
// caller. Anything else fails with "vmess: unsupported security type: " + text.
kit::Result<Security> ParseSecurity(std::string_view text);

// The command key of a user id: MD5 of the id and a fixed suffix.
Bytes16 CmdKey(const Bytes16& user);

// The sealed form of a request header: auth id (time, 4 random bytes, CRC-32, encrypted under a
// key derived from the command key), the sealed 2-byte header length, the connection nonce and
// the sealed header. Randomness is passed in so the bytes can be checked.
std::string SealAEADHeader(const Bytes16& cmd_key, std::span<const uint8_t> header, int64_t time,
                           std::span<const uint8_t, 4> random, std::span<const uint8_t, 8> nonce);

// Opens a response header sealed with the response key and IV: the 18-byte sealed length comes
// first, then the sealed header. Returns the plaintext header.
kit::Result<std::string> OpenAEADResponseLength(const Bytes16& resp_key, const Bytes16& resp_iv,
                                                std::span<const uint8_t> sealed_length);
kit::Result<std::string> OpenAEADResponseHeader(const Bytes16& resp_key, const Bytes16& resp_iv,
                                                std::span<const uint8_t> sealed);

struct VMessUser {
  Bytes16 id;
  Bytes16 cmd_key;
  Security security = Security::kAES128GCM;
  // The legacy request header (a user with alter ids): authenticated by HMAC-MD5 of the time and
  // encrypted with AES-128-CFB.
  bool legacy = false;
  // Each chunk's length is sealed under a key of its own ("auth_len" of the body key) with its
  // own chunk count, instead of being sent in the clear.
  bool authenticated_length = false;
  // Masked chunk lengths and random padding behind each chunk.
  bool global_padding = false;
};
// `authenticated_length` and `global_padding` act on the AEAD securities; the others ignore them.
VMessUser NewVMessUser(std::string_view uuid, Security security, bool legacy = false,
                       bool authenticated_length = false, bool global_padding = false);

// The legacy request header: HMAC-MD5 of the time under the user id, then the header encrypted
// with AES-128-CFB under the command key and MD5 of the time written four times.
std::string SealLegacyHeader(const Bytes16& user, const Bytes16& cmd_key,
                             std::span<const uint8_t> header, int64_t time);

// A VMess stream to `destination`: the request header leaves with the first write. With the
// multiplex command the header names no destination.
ConnPtr NewVMessConn(ConnPtr inner, const VMessUser& user, Socksaddr destination,
                     uint8_t command = kCommandTCP);
// Datagrams to and from one destination, one chunk each.
PacketConnPtr NewVMessPacketConn(ConnPtr inner, const VMessUser& user, Socksaddr destination);

}  // namespace pelorix::common::vmess
