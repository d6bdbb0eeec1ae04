// Known answers for the handshake, the MACs, the cookie reply and the first data message, from
// vectors computed independently (tests/fixtures/wireguard/make_vectors.py), and the readers'
// size, type and reserved-byte checks.
#include "kit/wireguard/handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "kit/text/hex.h"
#include "kit/wireguard/replay.h"

namespace kit::wireguard {
namespace {

// Holds the fixture's whitespace-separated name and value pairs as text and converts them on
// request. A file that does not open leaves the map empty, and the first lookup then throws from
// at().
class Vectors {
 public:
  Vectors() {
    std::ifstream in(std::string(QV_WIREGUARD_FIXTURES) + "/vectors.txt");
    std::string name, value;
    while (in >> name >> value) values_[name] = value;
  }
  std::vector<uint8_t> Bytes(const std::string& name) const {
    auto raw = kit::text::hex::Decode(values_.at(name));
    EXPECT_TRUE(raw.has_value()) << name;
    return {raw->begin(), raw->end()};
  }
  Key K(const std::string& name) const {
    auto b = Bytes(name);
    Key k{};
    EXPECT_EQ(b.size(), 32u) << name;
    // Copies at most 32 bytes, so a vector of the wrong length is reported above without
    // overrunning the key.
    std::memcpy(k.data(), b.data(), std::min<size_t>(32, b.size()));
    return k;
  }
  uint32_t U32(const std::string& name) const {
    // Indices are written in decimal in the fixture, unlike the keys and messages, which are hex.
    return static_cast<uint32_t>(std::stoul(values_.at(name)));
  }

 private:
  std::map<std::string, std::string> values_;
};

// Turns fixed-size arrays into vectors so they compare directly with what Bytes returns.
std::vector<uint8_t> V(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(WireGuardHandshake, MatchesIndependentVectors) {
  Vectors v;
  Identity initiator = Identity::FromPrivate(v.K("initiator_static_private"));
  Identity responder = Identity::FromPrivate(v.K("responder_static_private"));
  Timestamp ts{};
  auto tsb = v.Bytes("timestamp");
  std::memcpy(ts.data(), tsb.data(), 12);
  const Key psk = v.K("preshared_key");

  // Kept until the response is read, since ConsumeResponse needs its ephemeral key, hashes and
  // local index.
  HandshakeState ist;
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(initiator, responder.public_key, v.K("initiator_ephemeral_private"),
                               v.U32("initiator_sender"), ts, &ist, init));
  WriteMacs(init, Mac1KeyFor(responder.public_key), nullptr);
  EXPECT_EQ(V(init), v.Bytes("initiation_without_cookie"));
  Mac16 cookie{};
  auto cb = v.Bytes("cookie");
  std::memcpy(cookie.data(), cb.data(), 16);
  // Rewrites the MACs in the same buffer. mac1 does not cover the MAC fields, so it comes out
  // unchanged and only the last 16 bytes differ.
  WriteMacs(init, Mac1KeyFor(responder.public_key), &cookie);
  EXPECT_EQ(V(init), v.Bytes("initiation_with_cookie"));
  EXPECT_TRUE(CheckMac1(init, responder.mac1_key));
  EXPECT_TRUE(CheckMac2(init, cookie));
  // mac1 is keyed by the receiver's public key, so a message for the responder must fail under the
  // initiator's key.
  EXPECT_FALSE(CheckMac1(init, initiator.mac1_key));

  HandshakeState rst;
  Timestamp got_ts{};
  ASSERT_TRUE(
      ConsumeInitiation(responder, std::span<const uint8_t, kInitiationSize>(init), &rst, &got_ts));
  // The static key travelled sealed, so this match shows that the responder decrypted it and did
  // not just copy it from the message.
  EXPECT_EQ(rst.remote_static, initiator.public_key);
  EXPECT_EQ(rst.remote_index, v.U32("initiator_sender"));
  EXPECT_EQ(got_ts, ts);

  uint8_t resp[kResponseSize];
  SessionKeys rkeys;
  ASSERT_TRUE(CreateResponse(rst, psk, v.K("responder_ephemeral_private"),
                             v.U32("responder_sender"), resp, &rkeys));
  // The response goes the other way, so its mac1 uses the initiator's public key.
  WriteMacs(resp, Mac1KeyFor(initiator.public_key), nullptr);
  EXPECT_EQ(V(resp), v.Bytes("response"));

  SessionKeys ikeys;
  ASSERT_TRUE(
      ConsumeResponse(initiator, ist, psk, std::span<const uint8_t, kResponseSize>(resp), &ikeys));
  EXPECT_EQ(ikeys.send, v.K("initiator_send_key"));
  EXPECT_EQ(ikeys.receive, v.K("initiator_receive_key"));
  // The fixture names the initiator's keys only; the responder's are checked as their mirror
  // image.
  EXPECT_EQ(rkeys.send, ikeys.receive);
  EXPECT_EQ(rkeys.receive, ikeys.send);

  // The first data message: a 20-byte packet padded to 32, counter 0.
  std::vector<uint8_t> data(kDataHeaderSize + 32 + kTagSize);
  // The reserved bytes and the counter at 8-15 keep the zeros the vector was created with, which
  // is already counter 0.
  data[0] = kData;
  WriteLe32(data.data() + 4, v.U32("responder_sender"));
  uint8_t plain[32] = {};
  // Bytes 20-31 stay zero as the padding.
  for (int i = 0; i < 20; ++i) plain[i] = static_cast<uint8_t>(i);
  Seal(ikeys.send, 0, plain, {}, data.data() + kDataHeaderSize);
  EXPECT_EQ(data, v.Bytes("first_data"));

  // A wrong pre-shared key fails the response, without touching the state passed in.
  Key wrong = psk;
  // One flipped bit changes the key derived from the pre-shared key, so the tag over the empty
  // plaintext no longer opens.
  wrong[0] ^= 1;
  EXPECT_FALSE(ConsumeResponse(initiator, ist, wrong, std::span<const uint8_t, kResponseSize>(resp),
                               &ikeys));
}

TEST(WireGuardHandshake, CookieReplyMatchesIndependentVector) {
  Vectors v;
  Identity responder = Identity::FromPrivate(v.K("responder_static_private"));
  CookieChecker checker(responder);
  // The secret is born at 0 and the calls below use times 1 and 2, well inside its life, so it is
  // not replaced by a random one.
  checker.SetSecret(v.K("cookie_secret"), 0);
  auto source = v.Bytes("cookie_source");
  Mac16 cookie = checker.CookieFor(source, 1);
  EXPECT_EQ(V(cookie), v.Bytes("cookie_value"));

  auto init = v.Bytes("initiation_without_cookie");
  Mac16 mac1{};
  // For a 148-byte initiation this takes bytes 116-131.
  std::memcpy(mac1.data(), init.data() + Mac1Offset(init.size()), 16);
  auto reply = v.Bytes("cookie_reply");
  ASSERT_EQ(MessageTypeOf(reply), kCookieReply);
  Mac16 opened{};
  ASSERT_TRUE(ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize>(reply.data(), 64),
                                 CookieKeyFor(responder.public_key), mac1, &opened));
  EXPECT_EQ(V(opened), v.Bytes("cookie_value"));
  // Bound to the mac1 of the message it answers.
  mac1[0] ^= 1;
  EXPECT_FALSE(ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize>(reply.data(), 64),
                                  CookieKeyFor(responder.public_key), mac1, &opened));

  // Our own reply opens with the same key and carries the same cookie.
  uint8_t ours[kCookieReplySize];
  // Flipping the same bit again restores the true mac1.
  mac1[0] ^= 1;
  // The nonce is random, so the reply cannot be compared with the fixture byte for byte; it is
  // opened instead.
  checker.CreateReply(init, source, 2, ours);
  EXPECT_EQ(ReadLe32(ours + 4), v.U32("initiator_sender"));
  ASSERT_TRUE(ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize>(ours),
                                 CookieKeyFor(responder.public_key), mac1, &opened));
  EXPECT_EQ(V(opened), v.Bytes("cookie_value"));
}

TEST(WireGuardHandshake, ReadersCheckSizeTypeAndReservedBytes) {
  struct Case {
    uint8_t type;
    size_t size;
    uint8_t reserved;
    int want;
  };
  // Sizes sit on and just beside each limit: 148 passes while 147 and 149 fail, and data passes
  // from 32 up but not at 31. A response with an initiation's size fails too, as do the unknown
  // types 0 and 5.
  const Case cases[] = {
      {1, 148, 0, kInitiation},
      {1, 147, 0, 0},
      {1, 149, 0, 0},
      {1, 148, 1, 0},
      {2, 92, 0, kResponse},
      {2, 148, 0, 0},
      {3, 64, 0, kCookieReply},
      {3, 63, 0, 0},
      {4, 32, 0, kData},
      {4, 31, 0, 0},
      {4, 1452, 0, kData},
      {4, 48, 7, 0},
      {5, 148, 0, 0},
      {0, 148, 0, 0},
      {1, 3, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d(c.size, 0);
    d[0] = c.type;
    if (d.size() > 2) d[2] = c.reserved;
    EXPECT_EQ(MessageTypeOf(d), c.want) << int{c.type} << " " << c.size;
  }
}

TEST(WireGuardReplay, AcceptsEachCounterOnceInsideTheWindow) {
  ReplayWindow w;
  struct Step {
    uint64_t counter;
    bool want;
  };
  // The reach behind the highest counter that the steps expect. After span + 10 is accepted, 11
  // lies span - 1 behind and passes, while 10 lies exactly span behind and fails though it was
  // never seen.
  const uint64_t span = ReplayWindow::kBits - 64;
  const Step steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {5, true},
      {3, true},
      {3, false},
      {5, false},
      {span + 10, true},
      {9, false},
      {11, true},
      {10, false},
      {span + 9, true},
      {span + 9, false},
      {100000, true},
      {100000 - span, false},
      {100000 - 5, true},
      {ReplayWindow::kRejectAfterMessages, false},
  };
  for (const Step& s : steps) {
    // Asking first must not record the counter, or the Accept that follows would refuse a new one.
    EXPECT_EQ(w.WouldAccept(s.counter), s.want) << s.counter;
    EXPECT_EQ(w.Accept(s.counter), s.want) << s.counter;
  }
}

}  // namespace
}  // namespace kit::wireguard
