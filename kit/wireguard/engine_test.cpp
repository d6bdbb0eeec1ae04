// Two engines joined by an in-memory network under one injected clock: handshakes, data,
// rekeying, keep-alives, roaming, cookie replies under load and the ends of sessions.
#include "kit/wireguard/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "kit/text/hex.h"

namespace kit::wireguard {
namespace {

using kit::net::IpAddr;
using kit::net::Prefix;
using kit::net::Socksaddr;

struct Wire {
  int64_t now = 1'000 * kSecond;
  struct Datagram {
    Socksaddr from, to;
    std::vector<uint8_t> bytes;
  };
  std::deque<Datagram> in_flight;
};

class Node : public Engine::Io {
 public:
  Node(Wire& wire, Socksaddr self) : wire_(wire), self_(std::move(self)), engine_(*this) {}
  void Send(const Socksaddr& to, std::span<uint8_t> d) override {
    sent_types.push_back(d[0]);
    wire_.in_flight.push_back({self_, to, {d.begin(), d.end()}});
  }
  void Deliver(std::span<const uint8_t> p) override { delivered.emplace_back(p.begin(), p.end()); }
  int64_t MonotonicNs() override { return wire_.now; }
  int64_t UnixNs() override { return wire_.now + 1'700'000'000 * kSecond; }
  void HandshakeUnanswered(const Key& peer, int initiations, int64_t waited_ns,
                           bool gave_up) override {
    unanswered.push_back({peer, initiations, waited_ns, gave_up, wire_.now});
  }
  struct Unanswered {
    Key peer;
    int initiations;
    int64_t waited_ns;
    bool gave_up;
    int64_t at;
  };
  std::vector<Unanswered> unanswered;

  Wire& wire_;
  Socksaddr self_;
  Engine engine_;
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<int> sent_types;
};

Socksaddr Addr(const char* ip, uint16_t port) { return {*IpAddr::Parse(ip), port}; }

// An IPv4/UDP packet from `src` to `dst` with a payload.
std::vector<uint8_t> Packet(const char* src, const char* dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = IpAddr::Parse(src)->Asio().to_v4().to_bytes();
  auto d = IpAddr::Parse(dst)->Asio().to_v4().to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

class WireGuardEngine : public ::testing::Test {
 protected:
  void SetUp() override { Build(0, 256); }
  void Build(uint16_t keepalive, uint32_t threshold) {
    a = std::make_unique<Node>(wire, Addr("192.0.2.1", 1000));
    b = std::make_unique<Node>(wire, Addr("192.0.2.2", 2000));
    ka = GeneratePrivateKey();
    kb = GeneratePrivateKey();
    DeviceConfig ca{ka, 0, {}}, cb{kb, 0, {}};
    PeerConfig pa;  // a's view of b
    pa.public_key = PublicKeyOf(kb);
    pa.endpoint = b->self_;
    pa.allowed_ips = {*Prefix::Parse("10.0.0.2/32")};
    pa.persistent_keepalive = keepalive;
    PeerConfig pb;  // b's view of a: no endpoint, learnt from a's handshake
    pb.public_key = PublicKeyOf(ka);
    pb.allowed_ips = {*Prefix::Parse("10.0.0.1/32")};
    RandomBytes(psk);
    pa.preshared_key = pb.preshared_key = psk;
    ca.peers = {pa};
    cb.peers = {pb};
    ASSERT_TRUE(a->engine_.Configure(ca));
    ASSERT_TRUE(b->engine_.Configure(cb));
    b->engine_.SetLoadThreshold(threshold);
  }
  // Delivers every datagram in flight (and those they cause) to its addressee.
  void Pump() {
    while (!wire.in_flight.empty()) {
      Wire::Datagram d = std::move(wire.in_flight.front());
      wire.in_flight.pop_front();
      Node* to = d.to == a->self_ ? a.get() : d.to == b->self_ ? b.get() : nullptr;
      if (to == nullptr) continue;
      Socksaddr from = d.from == a->self_ && roam_a ? *roam_a : d.from;
      to->engine_.Receive(d.bytes, from);
    }
  }
  void Advance(int64_t ns) {
    int64_t until = wire.now + ns;
    for (;;) {
      int64_t next = 0;
      for (Node* n : {a.get(), b.get()}) {
        int64_t d = n->engine_.NextDeadline();
        if (d != 0 && (next == 0 || d < next)) next = d;
      }
      if (next == 0 || next > until) break;
      wire.now = std::max(wire.now, next);
      a->engine_.Tick();
      b->engine_.Tick();
      Pump();
    }
    wire.now = until;
  }

  Wire wire;
  std::unique_ptr<Node> a, b;
  Key ka{}, kb{}, psk{};
  std::optional<Socksaddr> roam_a;
};

// Peers whose allowed IPs overlap: each address belongs to the peer of the longest prefix, and
// a new configuration replaces the routes of the old one.
TEST_F(WireGuardEngine, PeerForTakesTheLongestAllowedPrefix) {
  std::vector<Key> keys;
  DeviceConfig config{GeneratePrivateKey(), 0, {}};
  for (const char* allowed : {"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.3/32"}) {
    PeerConfig p;
    p.public_key = PublicKeyOf(GeneratePrivateKey());
    p.allowed_ips = {*Prefix::Parse(allowed)};
    keys.push_back(p.public_key);
    config.peers.push_back(p);
  }
  ASSERT_TRUE(a->engine_.Configure(config));
  const std::vector<std::pair<const char*, int>> cases = {
      {"10.1.2.3", 3}, {"10.1.2.4", 2}, {"10.2.0.1", 1}, {"8.8.8.8", 0}};
  for (const auto& [addr, peer] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(a->engine_.PeerFor(*IpAddr::Parse(addr)), keys[peer]);
  }
  EXPECT_EQ(a->engine_.PeerFor(*IpAddr::Parse("2001:db8::1")), std::nullopt);
  config.peers.resize(1);
  ASSERT_TRUE(a->engine_.Configure(config));
  EXPECT_EQ(a->engine_.PeerFor(*IpAddr::Parse("10.1.2.3")), keys[0]);
}

TEST_F(WireGuardEngine, HandshakeCarriesDataBothWays) {
  auto p1 = Packet("10.0.0.1", "10.0.0.2", "hello");
  a->engine_.SendPacket(p1);  // staged, starts the handshake
  Pump();
  ASSERT_EQ(b->delivered.size(), 1u);
  EXPECT_EQ(b->delivered[0], p1);
  EXPECT_EQ(a->engine_.stats().handshakes_completed, 1u);
  auto p2 = Packet("10.0.0.2", "10.0.0.1", "world!");
  b->engine_.SendPacket(p2);
  Pump();
  ASSERT_EQ(a->delivered.size(), 1u);
  EXPECT_EQ(a->delivered[0], p2);
  // A packet whose source is outside the sender's allowed IPs is dropped by the receiver.
  a->engine_.SendPacket(Packet("10.0.0.9", "10.0.0.2", "spoof"));
  Pump();
  EXPECT_EQ(b->delivered.size(), 1u);
  // A destination no peer routes is not sent at all.
  size_t sent = wire.in_flight.size();
  a->engine_.SendPacket(Packet("10.0.0.1", "10.9.9.9", "x"));
  EXPECT_EQ(wire.in_flight.size(), sent);
}

TEST_F(WireGuardEngine, ReplayedAndTamperedMessagesAreDropped) {
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "one"));
  Pump();
  ASSERT_EQ(b->delivered.size(), 1u);
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "two"));
  ASSERT_EQ(wire.in_flight.size(), 1u);
  Wire::Datagram copy = wire.in_flight.front();
  Pump();
  EXPECT_EQ(b->delivered.size(), 2u);
  b->engine_.Receive(copy.bytes, copy.from);  // replay
  EXPECT_EQ(b->delivered.size(), 2u);
  copy.bytes[8] = 9;  // another counter: the tag no longer matches
  b->engine_.Receive(copy.bytes, copy.from);
  EXPECT_EQ(b->delivered.size(), 2u);
}

TEST_F(WireGuardEngine, RekeysAfterTwoMinutesAndRejectsOldSessions) {
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  ASSERT_EQ(a->engine_.stats().handshakes_completed, 1u);
  // Sending on a session older than REKEY_AFTER_TIME starts a new handshake.
  wire.now += kRekeyAfterTime - kSecond;
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "y"));
  Pump();
  EXPECT_EQ(a->engine_.stats().handshakes_completed, 1u);
  wire.now += 2 * kSecond;
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "z"));
  Pump();
  EXPECT_EQ(a->engine_.stats().handshakes_completed, 2u);
  EXPECT_EQ(b->delivered.size(), 3u);
  // A data message of a session past REJECT_AFTER_TIME is refused.
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "late"));
  Wire::Datagram late = wire.in_flight.back();
  wire.in_flight.clear();
  wire.now += kRejectAfterTime;
  b->engine_.Receive(late.bytes, late.from);
  EXPECT_EQ(b->delivered.size(), 3u);
}

TEST_F(WireGuardEngine, PassiveKeepaliveAndNewHandshakeWhenUnanswered) {
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  b->sent_types.clear();
  // b received data and has nothing to send: a keep-alive after KEEPALIVE_TIMEOUT.
  Advance(kKeepaliveTimeout + kSecond);
  ASSERT_FALSE(b->sent_types.empty());
  EXPECT_EQ(b->sent_types[0], kData);
  // a sends data that is lost: after KEEPALIVE + REKEY_TIMEOUT without an answer it initiates.
  a->sent_types.clear();
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "lost"));
  wire.in_flight.clear();
  Advance(kKeepaliveTimeout + kRekeyTimeout + kSecond);
  ASSERT_GE(a->sent_types.size(), 2u);
  EXPECT_EQ(a->sent_types[1], kInitiation);
}

TEST_F(WireGuardEngine, RetransmitsThenGivesUpAfterRekeyAttemptTime) {
  // b unreachable: initiations every REKEY_TIMEOUT until REKEY_ATTEMPT_TIME, then nothing.
  b.reset();
  b = std::make_unique<Node>(wire, Addr("192.0.2.99", 1));
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Advance(kRekeyAttemptTime + 2 * kRekeyTimeout);
  const uint64_t sent = a->engine_.stats().initiations_sent;
  EXPECT_GE(sent, 16u);
  EXPECT_LE(sent, 19u);
  Advance(10 * kRekeyTimeout);
  EXPECT_EQ(a->engine_.stats().initiations_sent, sent);
}

TEST_F(WireGuardEngine, APeerThatDoesNotAnswerIsToldAfterTwoInitiations) {
  // b unreachable: the owner hears of it when the second initiation's REKEY_TIMEOUT has passed
  // without a response (not after the first: one lost datagram is ordinary), again at each
  // retry after that, and once more when the attempt is given up.
  b.reset();
  b = std::make_unique<Node>(wire, Addr("192.0.2.99", 1));
  const int64_t start = wire.now;
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Advance(kRekeyTimeout + kSecond / 2);
  EXPECT_TRUE(a->unanswered.empty());
  Advance(kRekeyTimeout + kSecond / 2);
  ASSERT_EQ(a->unanswered.size(), 1u);
  const auto& first = a->unanswered.front();
  EXPECT_EQ(first.peer, PublicKeyOf(kb));
  EXPECT_EQ(first.initiations, kUnansweredInitiations);
  EXPECT_FALSE(first.gave_up);
  EXPECT_GE(first.at - start, kUnansweredInitiations * kRekeyTimeout);
  EXPECT_LT(first.at - start, kUnansweredInitiations * (kRekeyTimeout + kSecond / 2));
  Advance(kRekeyAttemptTime);
  ASSERT_FALSE(a->unanswered.empty());
  EXPECT_TRUE(a->unanswered.back().gave_up);
  EXPECT_GE(a->unanswered.back().waited_ns, kRekeyAttemptTime);
  for (size_t i = 0; i + 1 < a->unanswered.size(); ++i) EXPECT_FALSE(a->unanswered[i].gave_up);

  // An answered handshake tells nothing.
  Build(0, 256);
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  Advance(kRekeyAttemptTime);
  EXPECT_TRUE(a->unanswered.empty());
}

TEST_F(WireGuardEngine, PersistentKeepaliveStartsAndKeepsTheSession) {
  Build(25, 256);
  Advance(kSecond);
  EXPECT_EQ(a->engine_.stats().handshakes_completed, 1u);
  a->sent_types.clear();
  Advance(60 * kSecond);
  EXPECT_GE(std::count(a->sent_types.begin(), a->sent_types.end(), kData), 2);
}

TEST_F(WireGuardEngine, PeerRoamsToItsNewAddress) {
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  EXPECT_EQ(b->engine_.PeerEndpoint(PublicKeyOf(ka)), a->self_);
  roam_a = Addr("198.51.100.7", 4444);
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "y"));
  // The datagram reaches b from the new address; b answers there.
  Pump();
  EXPECT_EQ(b->engine_.PeerEndpoint(PublicKeyOf(ka)), *roam_a);
  b->engine_.SendPacket(Packet("10.0.0.2", "10.0.0.1", "back"));
  ASSERT_EQ(wire.in_flight.size(), 1u);
  EXPECT_EQ(wire.in_flight.front().to, *roam_a);
}

TEST_F(WireGuardEngine, UnderLoadInitiationsGetCookieRepliesNotWork) {
  Build(0, 0);  // b always under load
  a->engine_.SendPacket(Packet("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  // The first initiation has no mac2: b answers with a cookie and does no handshake work.
  EXPECT_EQ(b->engine_.stats().cookie_replies_sent, 1u);
  EXPECT_EQ(b->engine_.stats().handshakes_consumed, 0u);
  EXPECT_TRUE(b->delivered.empty());
  // The retransmission carries mac2 with the cookie and completes.
  Advance(kRekeyTimeout + kSecond);
  EXPECT_EQ(a->engine_.stats().handshakes_completed, 1u);
  ASSERT_EQ(b->delivered.size(), 1u);

  // A flood of initiations with valid mac1 and no cookie costs b no DH at all.
  const uint64_t consumed = b->engine_.stats().handshakes_consumed;
  Identity attacker = Identity::FromPrivate(GeneratePrivateKey());
  for (int i = 0; i < 200; ++i) {
    HandshakeState st;
    uint8_t m[kInitiationSize];
    ASSERT_TRUE(
        CreateInitiation(attacker, PublicKeyOf(kb), GeneratePrivateKey(), i, Tai64n(i), &st, m));
    WriteMacs(m, Mac1KeyFor(PublicKeyOf(kb)), nullptr);
    b->engine_.Receive(m, Addr("203.0.113.5", 9));
  }
  EXPECT_EQ(b->engine_.stats().handshakes_consumed, consumed);
  EXPECT_EQ(b->engine_.stats().cookie_replies_sent, 201u);
  // And a bad mac1 gets nothing, not even a cookie.
  uint8_t junk[kInitiationSize] = {kInitiation};
  b->engine_.Receive(junk, Addr("203.0.113.5", 9));
  EXPECT_EQ(b->engine_.stats().cookie_replies_sent, 201u);
}

TEST(WireGuardConfig, ParsesTheSetText) {
  const std::string k1(64, 'a'), k2(64, 'b'), k3(64, 'c');
  auto cfg = ParseConfig("private_key=" + k1 + "\nlisten_port=51820\npublic_key=" + k2 +
                         "\nendpoint=[2001:db8::1]:51820\npreshared_key=" + k3 +
                         "\nallowed_ip=10.0.0.0/24\nallowed_ip=::/0\n"
                         "persistent_keepalive_interval=25\npublic_key=" +
                         k3 + "\nallowed_ip=10.1.0.0/16");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->listen_port, 51820);
  ASSERT_EQ(cfg->peers.size(), 2u);
  EXPECT_EQ(cfg->peers[0].endpoint->ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(cfg->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(cfg->peers[0].persistent_keepalive, 25);
  EXPECT_EQ(cfg->peers[0].preshared_key[0], 0xcc);
  EXPECT_FALSE(cfg->peers[1].endpoint);
  const std::vector<std::string> bad_texts = {
      "private_key=zz", "listen_port=70000", "allowed_ip=10.0.0.0/8",
      "private_key=" + k1 + "\npublic_key=" + k2 + "\nendpoint=host:1",
      "private_key=" + k1 + "\nreplace_peers"};
  for (const std::string& bad : bad_texts) {
    EXPECT_FALSE(ParseConfig(bad)) << bad;
  }
}

}  // namespace
}  // namespace kit::wireguard
