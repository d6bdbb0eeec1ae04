// The WireGuard engine without I/O: peers, cryptokey routing, handshakes, sessions and timers.
// The owner feeds it datagrams from the network (Receive), IP packets from the tunnel
// (SendPacket) and the passing of time (Tick at NextDeadline), and gets datagrams to send and
// packets to deliver through Io. Time comes from Io, so tests drive it with a clock of their own.
// One engine is used from one thread (its owner's loop).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "kit/wireguard/allowed_ips.h"
#include "kit/wireguard/handshake.h"
#include "kit/wireguard/replay.h"

namespace kit::wireguard {

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
constexpr uint64_t kRejectAfterMessages = ReplayWindow::kRejectAfterMessages;
constexpr int64_t kRekeyAfterTime = 120 * kSecond;
constexpr int64_t kRejectAfterTime = 180 * kSecond;
constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
constexpr int64_t kRekeyTimeout = 5 * kSecond;
constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
constexpr size_t kMaxStagedPackets = 128;
// Initiations in a row that got no response, each after its REKEY_TIMEOUT, before the engine
// says that the peer does not answer (it keeps trying until REKEY_ATTEMPT_TIME). One lost
// datagram is ordinary; a response missing twice, 5 s apart each time, is what a wrong key, a
// missing pre-shared key, reserved bytes the peer drops or an unreachable peer look like, and
// telling it after about 10 s is well before a TCP connect gives up (about a minute).
constexpr int kUnansweredInitiations = 2;

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};
  std::optional<kit::net::Socksaddr> endpoint;
  std::vector<kit::net::Prefix> allowed_ips;
  uint16_t persistent_keepalive = 0;
};

struct DeviceConfig {
  Key private_key{};
  uint16_t listen_port = 0;
  std::vector<PeerConfig> peers;
};

// Reads the cross-platform "set" configuration text (key=value lines: private_key,
// listen_port, then per peer public_key, endpoint, preshared_key, allowed_ip,
// persistent_keepalive_interval). Keys are lower-case hexadecimal.
Result<DeviceConfig> ParseConfig(std::string_view text);

class Engine {
 public:
  class Io {
   public:
    virtual ~Io() = default;
    // Sends one datagram; the buffer may be changed in place (reserved bytes).
    virtual void Send(const kit::net::Socksaddr& to, std::span<uint8_t> datagram) = 0;
    // Hands a decrypted IP packet to the tunnel.
    virtual void Deliver(std::span<const uint8_t> packet) = 0;
    virtual int64_t MonotonicNs() = 0;
    virtual int64_t UnixNs() = 0;
    // The peer has not answered `initiations` handshake initiations in a row, the first sent
    // `waited_ns` ago. Called when the next one is due (each time from kUnansweredInitiations
    // on) and when the attempt is given up (`gave_up`), which drops the packets waiting for it.
    virtual void HandshakeUnanswered(const Key& /*peer*/, int /*initiations*/,
                                     int64_t /*waited_ns*/, bool /*gave_up*/) {}
  };

  struct Stats {
    uint64_t handshakes_completed = 0;
    uint64_t initiations_sent = 0;
    uint64_t cookie_replies_sent = 0;
    uint64_t handshakes_consumed = 0;  // initiations and responses that reached the DH work
    uint64_t dropped = 0;
  };

  explicit Engine(Io& io, size_t mtu = 1420);
  ~Engine();

  Status Configure(const DeviceConfig& config);
  // A datagram from the network; reserved bytes were already cleared by the bind.
  void Receive(std::span<uint8_t> datagram, const kit::net::Socksaddr& from);
  // An IP packet from the tunnel, routed to the peer whose allowed IPs hold its destination.
  void SendPacket(std::span<const uint8_t> packet);
  // Runs the timers that are due; NextDeadline is the earliest pending one (0 = none).
  void Tick();
  int64_t NextDeadline() const;
  // Down drops every session and handshake; Up starts the persistent keep-alives again.
  void Down();
  void Up();

  // Handshake messages per second above which initiations and responses need a valid mac2
  // (a flood gets cookie replies); 0 makes the engine always behave as under load.
  void SetLoadThreshold(uint32_t per_second) { load_threshold_ = per_second; }
  const Stats& stats() const { return stats_; }
  // The peer's current endpoint (after roaming), for tests and status.
  std::optional<kit::net::Socksaddr> PeerEndpoint(const Key& public_key) const;
  bool HasSession(const Key& public_key) const;
  // The peer whose allowed IPs hold `addr` (the longest prefix), if any.
  std::optional<Key> PeerFor(const kit::net::IpAddr& addr) const;
  // A handshake with the peer that we started and that has no answer yet: the initiations sent
  // in this attempt and how long ago the first went out. None when the peer has a session or
  // nothing is in flight.
  struct Unanswered {
    int initiations = 0;
    int64_t waited_ns = 0;
  };
  std::optional<Unanswered> PendingHandshake(const Key& public_key) const;

  struct Peer;
  struct Keypair;

 private:
  Peer* FindPeer(const Key& public_key) const;
  Peer* RoutePeer(std::span<const uint8_t> packet, bool by_source) const;
  Peer* RouteAddress(const kit::net::IpAddr& addr) const;
  uint32_t NewIndex();
  void ForgetIndex(uint32_t index);
  void DropKeypair(std::unique_ptr<Keypair>& kp);
  bool UnderLoad(int64_t now);
  std::vector<uint8_t> SourceBytes(const kit::net::Socksaddr& from) const;
  void SendInitiation(Peer& p, bool is_retry);
  void SendData(Peer& p, std::span<const uint8_t> packet);
  void SendKeepalive(Peer& p);
  void Transmit(Peer& p, std::span<uint8_t> datagram, bool is_data);
  void FlushStaged(Peer& p);
  void OnInitiation(std::span<uint8_t> m, const kit::net::Socksaddr& from);
  void OnResponse(std::span<uint8_t> m, const kit::net::Socksaddr& from);
  void OnCookieReply(std::span<uint8_t> m);
  void OnData(std::span<uint8_t> m, const kit::net::Socksaddr& from);
  void ClearPeer(Peer& p);
  bool CookieCheckPasses(std::span<const uint8_t> m, const kit::net::Socksaddr& from, int64_t now);

  Io& io_;
  size_t mtu_;
  Identity identity_{};
  bool have_identity_ = false;
  std::unique_ptr<CookieChecker> cookies_;
  std::vector<std::unique_ptr<Peer>> peers_;
  // Every peer's allowed IPs, built when the peers are configured.
  AllowedIps<Peer*> allowed_;
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // none for a handshake in flight
  };
  std::unordered_map<uint32_t, IndexEntry> indices_;
  uint32_t load_threshold_ = 256;
  int64_t load_window_start_ = 0;
  uint32_t load_count_ = 0;
  int64_t under_load_until_ = 0;
  std::vector<uint8_t> scratch_;
  Stats stats_;
};

}  // namespace kit::wireguard
