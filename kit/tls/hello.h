// ClientHello construction for the TLS engine: browser profiles describe a hello (suites,
// extensions in order, groups, key shares, GREASE, padding); a built hello holds the concrete
// bytes of one connection's hello, which hooks may inspect and edit before it is sent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace kit::tls {

// Extension types the engine knows by name.
namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSct = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kNextProtocolNegotiation = 13172;
inline constexpr uint16_t kApplicationSettingsOld = 17513;
inline constexpr uint16_t kApplicationSettings = 17613;
inline constexpr uint16_t kChannelId = 30032;
inline constexpr uint16_t kEncryptedClientHello = 65037;
inline constexpr uint16_t kRenegotiationInfo = 65281;
}  // namespace ext

// Placeholder in a profile's lists for a GREASE value (RFC 8701), chosen per connection.
inline constexpr uint16_t kGrease = 0x0a0a;
bool IsGrease(uint16_t v);

// One extension of a profile. The engine fills the content of server_name, supported_groups,
// signature_algorithms, supported_versions, ALPN, key_share, padding and GREASE extensions from
// the fields below (and the connection's settings); any other type is sent with `raw`.
struct ExtensionSpec {
  uint16_t type = 0;                   // kGrease for a GREASE extension
  std::vector<uint16_t> values;        // groups, signature schemes, versions, key-share groups
  std::vector<std::string> protocols;  // ALPN and application settings
  std::vector<uint8_t> raw;
};

struct HelloSpec {
  std::vector<uint16_t> cipher_suites;
  std::vector<ExtensionSpec> extensions;
  // Shuffles the extensions other than GREASE, padding and pre_shared_key per connection.
  bool shuffle_extensions = false;
  // Size of the fake ECH payload of a GREASE encrypted_client_hello extension.
  size_t ech_grease_payload = 144;
};

// The fingerprint names: "chrome", "firefox", ... Returns nullopt for an unknown name.
enum class Fingerprint {
  kChrome133,
  kFirefox120,
  kEdge85,
  kSafari16,
  kBrowser360,
  kQQ11,
  kIOS14,
  kAndroid11,
  kRandomized,
};
// The hello of a fingerprint; `seed` drives the randomized one (same seed, same hello).
HelloSpec SpecFor(Fingerprint f, uint64_t seed = 0);

// A concrete extension of a built hello.
struct Extension {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

struct KeyShareEntry {
  uint16_t group = 0;
  std::vector<uint8_t> public_key;
};

// The hello of one connection. The engine builds it from a profile and the connection's
// settings; hooks may edit the extensions, the random and the session id before it is sent.
struct ClientHello {
  uint16_t legacy_version = 0x0303;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods{0};
  std::vector<Extension> extensions;

  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
  // Replaces the ALPN protocol list in place; no-op when the hello has no ALPN extension.
  void SetAlpn(const std::vector<std::string>& protocols);
  // The groups of supported_groups and the entries of key_share, decoded.
  std::vector<uint16_t> Groups() const;
  std::vector<KeyShareEntry> KeyShares() const;
  // The handshake message (type 1, 24-bit length, body). Padding, when the profile has it, is
  // recomputed on each call.
  std::vector<uint8_t> Marshal() const;
  // Offset of the session id within Marshal()'s output.
  size_t SessionIdOffset() const { return 4 + 2 + 32 + 1; }

  // Set from the profile: recompute padding to the BoringSSL rule.
  bool pad_to_512 = false;
};

// Reads a ClientHello handshake message (type 1, 24-bit length, body); padding extensions are
// kept as they are. Fails on anything malformed.
Result<ClientHello> ParseClientHello(std::span<const uint8_t> message);

// Encodes a list of 16-bit values with a length prefix of `len_bytes` bytes.
std::vector<uint8_t> EncodeU16List(const std::vector<uint16_t>& v, int len_bytes = 2);
std::vector<uint8_t> EncodeAlpn(const std::vector<std::string>& protocols);

}  // namespace kit::tls
