// WireGuard messages and the Noise IKpsk2 handshake over them. The readers check a datagram's
// size, type and reserved bytes (MessageTypeOf) and the MACs (CheckMac1, CheckMac2) before any
// state is looked at; the handshake functions only build or consume messages and touch nothing
// but the state passed to them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kit/wireguard/crypto.h"

namespace kit::wireguard {

enum MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kDataHeaderSize = 16;
constexpr size_t kDataMinSize = kDataHeaderSize + kTagSize;
using Timestamp = std::array<uint8_t, 12>;

// The message type of a datagram whose length fits that type and whose reserved bytes are zero;
// 0 for anything else.
int MessageTypeOf(std::span<const uint8_t> datagram);

uint32_t ReadLe32(const uint8_t* p);
void WriteLe32(uint8_t* p, uint32_t v);
uint64_t ReadLe64(const uint8_t* p);
void WriteLe64(uint8_t* p, uint64_t v);

// Our static key pair with the MAC and cookie keys derived from the public half.
struct Identity {
  Key private_key{};
  Key public_key{};
  Key mac1_key{};    // checks mac1 of messages sent to us
  Key cookie_key{};  // seals the cookie replies we send
  static Identity FromPrivate(const Key& private_key);
};
Key Mac1KeyFor(const Key& public_key);
Key CookieKeyFor(const Key& public_key);

// Offsets of the two MACs at the end of initiation and response messages.
inline size_t Mac1Offset(size_t size) { return size - 32; }
inline size_t Mac2Offset(size_t size) { return size - 16; }
// Fills mac1 with the receiver's mac1 key, and mac2 with the cookie when one is given (else
// zeros). Returns the mac1 written, which a cookie reply to this message will be bound to.
Mac16 WriteMacs(std::span<uint8_t> message, const Key& receiver_mac1_key, const Mac16* cookie);
bool CheckMac1(std::span<const uint8_t> message, const Key& our_mac1_key);
bool CheckMac2(std::span<const uint8_t> message, const Mac16& cookie);

// The chaining state of a handshake in flight.
struct HandshakeState {
  Key hash{};
  Key chaining_key{};
  Key ephemeral_private{};
  Key remote_ephemeral{};
  Key remote_static{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  void Clear();
};

// Session keys derived by a completed handshake.
struct SessionKeys {
  Key send{};
  Key receive{};
};

// Initiator: writes the 148-byte initiation without its MACs. `ephemeral_private` is the key
// to use (tests pass a fixed one; callers pass GeneratePrivateKey()).
bool CreateInitiation(const Identity& self, const Key& peer_public, const Key& ephemeral_private,
                      uint32_t sender_index, const Timestamp& timestamp, HandshakeState* state,
                      uint8_t out[kInitiationSize]);
// Responder: reads an initiation whose MACs were checked. Fills the state (remote static,
// remote index, hashes) and the timestamp; false when it does not decrypt.
bool ConsumeInitiation(const Identity& self, std::span<const uint8_t, kInitiationSize> message,
                       HandshakeState* state, Timestamp* timestamp);
// Responder: writes the 92-byte response without MACs and derives the session keys.
bool CreateResponse(const HandshakeState& state, const Key& psk, const Key& ephemeral_private,
                    uint32_t sender_index, uint8_t out[kResponseSize], SessionKeys* keys);
// Initiator: reads a response whose MACs were checked, against the state of its initiation.
bool ConsumeResponse(const Identity& self, const HandshakeState& state, const Key& psk,
                     std::span<const uint8_t, kResponseSize> message, SessionKeys* keys);

// The responder's cookie secret, renewed every two minutes.
class CookieChecker {
 public:
  explicit CookieChecker(const Identity& self) : cookie_key_(self.cookie_key) {}
  // The cookie for a source address (its address bytes followed by the port, big endian).
  Mac16 CookieFor(std::span<const uint8_t> source, int64_t now_ns);
  // Writes a 64-byte cookie reply to `message` (an initiation or response) from `source`.
  void CreateReply(std::span<const uint8_t> message, std::span<const uint8_t> source,
                   int64_t now_ns, uint8_t out[kCookieReplySize]);
  // Sets the secret directly (tests).
  void SetSecret(const Key& secret, int64_t now_ns);

 private:
  Key cookie_key_;
  Key secret_{};
  int64_t secret_born_ns_ = 0;
  bool have_secret_ = false;
};

// Initiator: opens a cookie reply with the peer's cookie key and the mac1 of the message it
// answers.
bool ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize> message,
                        const Key& peer_cookie_key, const Mac16& last_mac1, Mac16* cookie);

// TAI64N of a wall-clock time in nanoseconds since the Unix epoch.
Timestamp Tai64n(int64_t unix_ns);

}  // namespace kit::wireguard
