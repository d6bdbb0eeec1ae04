/*
 * Raw IP packets are fed to a stack through a harness, and the packets it sends are taken back
 * out, parsed and compared. Time comes from a clock that the tests move by hand, which lets them
 * check both sides of a deadline, such as 49 ms and 50 ms. Coroutines spawned on the harness's io
 * context play the application; they leave results in shared objects that the test reads after
 * Poll. Many tests loop over a table of cases or over IPv4 and IPv6, with a new harness for each
 * round. The packet and congestion tests use no stack.
 */
#include "kit/netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/netstack/congestion.h"
#include "kit/netstack/packet.h"
#include "kit/netstack/reassembly.h"
#include "kit/netstack/test_harness.h"

namespace kit::netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// ---------------------------------------------------------------------------------------------
// Packets

TEST(PacketTest, BuildsWhatItParses) {
  for (auto ep : {V4(), V6()}) {
    TcpOptions o{1400, 7, true};
    auto pkt = Seg(ep.key, kSyn, 123, 0, 65535, "payload", o);
    auto p = Parse(pkt);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->proto, kProtoTcp);
    EXPECT_EQ(p->src, ep.key.src);
    EXPECT_EQ(p->dst, ep.key.dst);
    EXPECT_EQ(p->sport, 40000);
    EXPECT_EQ(p->dport, 443);
    EXPECT_EQ(p->tcp.seq, 123u);
    EXPECT_EQ(p->tcp.opts.mss, 1400);
    EXPECT_EQ(p->tcp.opts.wscale, 7);
    EXPECT_TRUE(p->tcp.opts.sack_permitted);
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "payload");

    std::vector<uint8_t> u;
    BuildUdp(ep.key, Bytes("dns"), u);
    auto q = Parse(u);
    ASSERT_TRUE(q) << q.error().what();
    EXPECT_EQ(q->proto, kProtoUdp);
    EXPECT_EQ(std::string(q->payload.begin(), q->payload.end()), "dns");
  }
}

// Each case damages a fresh copy of one good packet. Byte 8 is the TTL, changed here without
// patching the header checksum. The data offset 0xf0 claims a TCP header of 15 words, 60 bytes.
// The first byte 0x25 gives the IP version as 2.
TEST(PacketTest, RejectsDamage) {
  auto good = Seg(V4().key, kAck, 1, 2, 100, "abc");
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"truncated ip header", [](auto& p) { p.resize(10); }},
      {"total length beyond buffer", [](auto& p) { p.resize(p.size() - 1); }},
      {"ip checksum", [](auto& p) { p[8] ^= 1; }},
      {"tcp checksum", [](auto& p) { p.back() ^= 0x55; }},
      {"bad data offset", [](auto& p) { p[20 + 12] = 0xf0; }},
      {"not ip", [](auto& p) { p[0] = 0x25; }},
  };
  for (auto& c : cases) {
    auto p = good;
    c.damage(p);
    EXPECT_FALSE(Parse(p)) << c.name;
  }
  // IPv6 has no header checksum, so here the TCP checksum alone must catch the flipped bit.
  auto v6 = Seg(V6().key, kAck, 1, 2, 100, "abc");
  v6.back() ^= 1;
  EXPECT_FALSE(Parse(v6));
}

TEST(PacketTest, IncrementalChecksumMatchesFullSum) {
  auto pkt = Seg(V4().key, kAck, 1, 2, 100, "abc");
  // Change the TTL/protocol word of the IP header and patch its checksum incrementally.
  uint16_t old_word = uint16_t(pkt[8] << 8 | pkt[9]);
  uint16_t check = uint16_t(pkt[10] << 8 | pkt[11]);
  pkt[8] = 17;
  uint16_t new_word = uint16_t(pkt[8] << 8 | pkt[9]);
  uint16_t patched = UpdateChecksum(check, old_word, new_word);
  pkt[10] = uint8_t(patched >> 8);
  pkt[11] = uint8_t(patched);
  // Fold returns the complemented sum. A header added up together with its correct checksum gives
  // 0xffff, whose complement is 0.
  EXPECT_EQ(Fold(SumWords({pkt.data(), 20})), 0);
}

// ---------------------------------------------------------------------------------------------
// Congestion control

// CUBIC against the formulas of RFC 9438: W(t) = C*(t-K)^3 + W_max with K = cbrt(W_max*(1-b)/C),
// the Reno-friendly estimate, the growth towards W(t+RTT) per ACK, and fast convergence.
TEST(CongestionTest, CubicFollowsTheRfcFormulas) {
  using Clock = CongestionController::Clock;
  // alpha comes to 0.9 / 1.7, about 0.529: the segments the Reno-friendly estimate gains per
  // window acknowledged.
  constexpr double C = 0.4, beta = 0.7, alpha = 3 * (1 - beta) / (1 + beta);
  constexpr uint32_t mss = 1000;
  const auto rtt = std::chrono::microseconds(100000);
  const Clock::time_point t0{};
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  CubicController c;
  c.Reset(mss);
  EXPECT_EQ(c.Cwnd(), 10 * mss);
  while (c.Cwnd() < 100 * mss) c.OnAck(mss, rtt, t0);  // slow start: a segment per ACK
  // Starting from 10 segments, 90 ACKs of one segment each bring it to exactly 100.
  EXPECT_EQ(c.Cwnd(), 100 * mss);

  // A loss with 100 segments in flight: W_max 100, the window and ssthresh 70 segments.
  c.OnLoss(100 * mss, t0);
  EXPECT_EQ(c.Ssthresh(), 70 * mss);
  EXPECT_EQ(c.Cwnd(), 70 * mss);
  EXPECT_DOUBLE_EQ(c.WMax(), 100);

  // The first ACK after it starts the epoch at t = 0: W(0) = 70 lies below the Reno-friendly
  // estimate, which sets the window.
  double w_est = 70 + alpha * 1 / 70.0;
  c.OnAck(mss, rtt, at(1));
  // The cube root of 75, about 4.217 s: the time W(t) takes from 70 segments back to 100.
  const double K = std::cbrt(100 * (1 - beta) / C);
  EXPECT_NEAR(c.K(), K, 1e-9);
  EXPECT_NEAR(C * std::pow(0 - K, 3) + 100, 70, 1e-9);
  EXPECT_EQ(c.Cwnd(), uint32_t(w_est * mss));

  // Two seconds in, W(2) is above the estimate: the window grows by (W(2+RTT) - cwnd) / cwnd
  // segments for the segment acknowledged.
  double cw = c.Cwnd() / double(mss);
  // W(2) is about 95.6 segments against an estimate near 70.015. The target looks one round trip
  // ahead, W(2.1), about 96.2, so one acknowledged segment adds (96.2 - 70.007) / 70.007 of 1000
  // bytes, rounded down to 374.
  w_est += alpha * 1 / cw;
  ASSERT_GT(C * std::pow(2 - K, 3) + 100, w_est);
  double target = C * std::pow(2.1 - K, 3) + 100;
  uint32_t want = c.Cwnd() + uint32_t(std::floor((target - cw) / cw * mss));
  c.OnAck(mss, rtt, at(3));
  EXPECT_EQ(c.Cwnd(), want);
  EXPECT_NEAR(c.WEst(), w_est, 1e-9);

  // At t = K a whole window of ACKs brings it to W(K + RTT), just above W_max.
  c.OnAck(c.Cwnd(), rtt, at(1 + K));
  // W(K + 0.1) is 100 + 0.4 * 0.001, or 100.0004 segments. From about 70.4 that is less than half
  // a window of growth, so the cap tested next does not interfere.
  EXPECT_NEAR(c.Cwnd() / double(mss), C * std::pow(0.1, 3) + 100, 0.01);

  // Growth is at most half the window per round trip however far W(t) is.
  uint32_t before = c.Cwnd();
  c.OnAck(before, rtt, at(1 + K + 60));
  EXPECT_EQ(c.Cwnd(), before + before / 2);

  // A loss before getting back to the last maximum lowers it further (fast convergence).
  CubicController f;
  f.Reset(mss);
  while (f.Cwnd() < 100 * mss) f.OnAck(mss, rtt, t0);
  f.OnLoss(100 * mss, t0);
  // The second loss comes at 70 segments, below the W_max of 100, so W_max becomes 70 * 1.7 / 2 =
  // 59.5 instead of 70, while the window falls to 0.7 * 70 = 49.
  f.OnLoss(70 * mss, t0);
  EXPECT_DOUBLE_EQ(f.WMax(), 70 * (1 + beta) / 2);
  EXPECT_EQ(f.Cwnd(), 49 * mss);
  // A timeout leaves one segment.
  f.OnTimeout(49 * mss, t0);
  EXPECT_EQ(f.Cwnd(), mss);
}

// ---------------------------------------------------------------------------------------------
// ICMP and UDP

TEST(IcmpTest, EchoIsAnsweredForAnyAddress) {
  for (auto ep : {V4(), V6()}) {
    H h(TestOptions());
    std::vector<uint8_t> req;
    uint8_t type = ep.key.src.v6 ? 128 : 8;
    BuildIcmp(ep.key.src, ep.key.dst, type, 0, 0x12340001, Bytes("ping-body"), req);
    h->In(req);
    auto pkt = h->Take();
    ASSERT_TRUE(pkt);
    auto p = Parse(*pkt);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->icmp_type, ep.key.src.v6 ? 129 : 0);
    EXPECT_EQ(p->src, ep.key.dst);
    EXPECT_EQ(p->dst, ep.key.src);
    // The parsed payload starts after the checksum, so it includes the identifier and sequence
    // number. The length 4 is given because the bytes contain a zero, which would end a C string.
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()),
              std::string("\x12\x34\x00\x01", 4) + "ping-body");
  }
}

TEST(UdpTest, FlowCarriesDatagramsBothWays) {
  for (auto ep : {V4(), V6()}) {
    H h(TestOptions());
    std::vector<uint8_t> d;
    BuildUdp(ep.key, Bytes("query"), d);
    h->In(d);
    d.clear();
    BuildUdp(ep.key, Bytes("query2"), d);
    h->In(d);
    // Both datagrams have the same addresses and ports, so the second joins the flow that the
    // first one opened.
    ASSERT_EQ(h->flows.size(), 1u);
    auto flow = h->flows[0];
    auto got = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(
        h->io,
        [flow, got]() -> async::Task<void> {
          std::byte buf[64];
          for (int i = 0; i < 2; ++i) {
            auto r = co_await flow->ReadFrom(buf);
            if (!r) co_return;
            got->emplace_back(reinterpret_cast<const char*>(buf), r->size);
          }
          // The default address given to WriteTo is not an IP address, so the reply carries the
          // flow's own destination as its source, as the address checks below confirm.
          std::string answer = "answer";
          (void)co_await flow->WriteTo({reinterpret_cast<const std::byte*>(answer.data()), answer.size()},
                                       net::Socksaddr());
        },
        asio::detached);
    h->Poll();
    EXPECT_EQ(*got, (std::vector<std::string>{"query", "query2"}));
    auto pkt = h->Take();
    ASSERT_TRUE(pkt);
    auto p = Parse(*pkt);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->proto, kProtoUdp);
    EXPECT_EQ(p->src, ep.key.dst);
    EXPECT_EQ(p->sport, ep.key.dport);
    EXPECT_EQ(p->dst, ep.key.src);
    EXPECT_EQ(p->dport, ep.key.sport);
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "answer");
  }
}

TEST(UdpTest, RefusedFlowGetsPortUnreachable) {
  H h(TestOptions());
  // For UDP a reset verdict means the same as unreachable, so the answer is ICMP type 3, code 3:
  // port unreachable.
  h->verdict = Verdict::kReset;
  std::vector<uint8_t> d;
  BuildUdp(V4().key, Bytes("x"), d);
  h->In(d);
  auto p = h->TakeParsed();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->icmp_type, 3);
  EXPECT_EQ(p->icmp_code, 3);
  EXPECT_TRUE(h->flows.empty());
}

TEST(UdpTest, IdleFlowsEndAndTheTableIsBounded) {
  Options o = TestOptions();
  o.udp_timeout = 50ms;
  o.udp_max_flows = 2;
  H h(o);
  // Three flows from different source ports, all opened at the same clock time, so they are due to
  // expire together.
  for (uint16_t port = 1; port <= 3; ++port) {
    FlowKey k = V4().key;
    k.sport = port;
    std::vector<uint8_t> d;
    BuildUdp(k, Bytes("x"), d);
    h->In(d);
  }
  // The handler was given all three flows, yet the table keeps two: a new flow is let in and
  // another one makes way.
  EXPECT_EQ(h->flows.size(), 3u);
  EXPECT_EQ(h->stack->Stats().udp_flows, 2u);
  h->Advance(49ms);
  EXPECT_EQ(h->stack->Stats().udp_flows, 2u);
  h->Advance(1ms);
  EXPECT_EQ(h->stack->Stats().udp_flows, 0u);
}

TEST(StackTest, MalformedAndUnknownInputIsCounted) {
  H h(TestOptions());
  // A version and length that look like IPv4, but only 4 bytes of the 20-byte header.
  std::vector<uint8_t> junk = {0x45, 0, 0, 10};
  h->In(junk);
  auto other = Seg(V4().key, kSyn, 1, 0, 100);
  other[9] = 99;  // a protocol the stack does not speak
  // The checksum must be zero while it is summed. It is computed anew so that the packet fails on
  // its protocol number and is not counted as malformed.
  other[10] = other[11] = 0;
  uint16_t c = Fold(SumWords({other.data(), 20}));
  other[10] = uint8_t(c >> 8);
  other[11] = uint8_t(c);
  h->In(other);
  auto s = h->stack->Stats();
  EXPECT_EQ(s.malformed, 1u);
  EXPECT_EQ(s.unsupported, 1u);
  EXPECT_TRUE(h->out.empty());
}

// A batch of packets from the device is one moment of the stack's time: the answers to the
// packets in it carry one timestamp however the clock moves meanwhile, while packet by packet
// each answer reads the clock again.
TEST(StackTest, ABatchReadsTheClockOnce) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "packet by packet");
    TcpOptions syn{1000, -1, false};
    syn.timestamps = true;
    syn.ts_val = 777;
    Established e(TestOptions(), syn);
    TcpOptions later;
    later.timestamps = true;
    later.ts_val = 900;
    later.ts_ecr = e.synack.tcp.opts.ts_val;
    {
      // Leaving this scope ends the batch, if one was opened, before the answers are read.
      std::optional<Stack::Batch> b;
      if (batch) b.emplace(*e.h->stack);
      // Out-of-order data, answered at once.
      for (const uint32_t seq : {12u, 32u}) {
        // The next byte expected is 2, so segments at 12 and 32 each leave a gap and draw an ACK
        // of their own. The clock moves 5 ms after each one, which is the difference expected
        // without a batch.
        e.h->In(Seg(V4().key, kAck, seq, e.s0, 60000, "later", later));
        e.h->clock->Advance(5ms);
      }
    }
    auto first = e.h->TakeParsed();
    auto second = e.h->TakeParsed();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->tcp.opts.ts_val - first->tcp.opts.ts_val, batch ? 0u : 5u);
  }
}

// In-order data within one batch of device packets is acknowledged once, when the batch ends;
// a gap or a FIN is acknowledged at once, and without a batch every segment is.
TEST(StackTest, ABatchAcknowledgesInOrderDataOnce) {
  struct Seg_ {
    uint32_t seq;
    const char* data;
    uint8_t flags;
  };
  // In the table the first expected byte is 2 and each segment has 5 bytes, so three in order end
  // at 17. In the gap case the immediate ACK 7 also covers the deferred one. While a gap is being
  // filled each segment is acknowledged at once: 2, 7, then 17, as the last one also releases the
  // queued bytes. A FIN takes one sequence number, so 12 becomes 13.
  struct Case {
    const char* name;
    bool batch;
    std::vector<Seg_> in;
    std::vector<uint32_t> acks;  // the ACK numbers sent, in order
  };
  const Case cases[] = {
      {"in order, batched",
       true,
       {{2, "aaaaa", kAck}, {7, "bbbbb", kAck}, {12, "ccccc", kAck}},
       {17}},
      {"in order, one by one", false, {{2, "aaaaa", kAck}, {7, "bbbbb", kAck}}, {7, 12}},
      {"a gap after in-order data", true, {{2, "aaaaa", kAck}, {12, "ccccc", kAck}}, {7}},
      {"the gap filled",
       true,
       {{12, "ccccc", kAck}, {2, "aaaaa", kAck}, {7, "bbbbb", kAck}},
       {2, 7, 17}},
      {"a FIN", true, {{2, "aaaaa", kAck}, {7, "bbbbb", kAck | kFin}}, {13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Established e(TestOptions());
    {
      std::optional<Stack::Batch> b;
      if (c.batch) b.emplace(*e.h->stack);
      for (const Seg_& s : c.in) e.h->In(Seg(V4().key, s.flags, s.seq, e.s0, 60000, s.data));
    }
    // Read only after the batch has ended, since that is when a deferred ACK leaves.
    std::vector<uint32_t> acks;
    while (auto p = e.h->TakeParsed()) acks.push_back(p->tcp.ack);
    EXPECT_EQ(acks, c.acks);
  }
}

// Connections of the stack as the application sees them, and active opens.

TEST(TcpConnTest, ConcurrentWritesStayWholeAndInOrder) {
  Options o = TestOptions();
  // Smaller than a single write of 2500 bytes, so each write has to wait for ACKs while other
  // writes are pending too.
  o.tcp_send_buffer = 1000;
  Established e(o);
  auto done = std::make_shared<int>(0);
  for (char c : {'a', 'b', 'c'}) {
    auto data = std::make_shared<std::string>(2500, c);
    asio::co_spawn(
        e.h->io,
        [conn = e.conn, data, done]() -> async::Task<void> {
          auto r = co_await conn->Write({reinterpret_cast<const std::byte*>(data->data()), data->size()});
          EXPECT_TRUE(r);
          ++*done;
        },
        asio::detached);
  }
  e.h->Poll();
  std::string got;
  // Each round drains what was sent and acknowledges it, which frees buffer space for more. The
  // limit of 100 rounds makes a stalled connection fail the test rather than hang it.
  for (int round = 0; round < 100 && got.size() < 7500; ++round) {
    while (auto pkt = e.h->Take()) {
      auto p = Parse(*pkt);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->tcp.seq - e.s0, got.size()) << "in order, nothing lost here";
      got.append(p->payload.begin(), p->payload.end());
    }
    e.h->In(Seg(V4().key, kAck, 2, e.s0 + uint32_t(got.size()), 60000));
  }
  EXPECT_EQ(got, std::string(2500, 'a') + std::string(2500, 'b') + std::string(2500, 'c'));
  EXPECT_EQ(*done, 3);
}

TEST(TcpConnTest, DeadlinesAndCloseWakePendingOperations) {
  Established e(TestOptions());
  auto result = std::make_shared<std::optional<Status>>();
  auto read = [&] {
    result->reset();
    asio::co_spawn(
        e.h->io,
        [conn = e.conn, result]() -> async::Task<void> {
          std::byte buf[16];
          auto r = co_await conn->Read(buf);
          *result = r ? Status() : Status(Fail(r.error()));
        },
        asio::detached);
  };
  e.conn->SetReadDeadline(e.h->clock->Now() + 30ms);
  read();
  e.h->Advance(29ms);
  EXPECT_FALSE(result->has_value());
  e.h->Advance(1ms);
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(IsTimeout(result->value().error())) << result->value().error().what();

  // The old deadline has passed and would fail the next read at once.
  e.conn->SetReadDeadline(net::kNoDeadline);
  read();
  e.h->Poll();
  // Close is called on another thread, which is joined before Poll, so the read ends only when the
  // loop runs the posted work.
  std::thread([c = e.conn] { c->Close(); }).join();  // posted to the loop
  e.h->Poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(Is(result->value().error(), ErrClosed)) << result->value().error().what();
  auto fin = e.h->TakeParsed();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->tcp.flags, kFin | kAck);
}

TEST(TcpConnTest, KeepaliveProbesASilentPeerAndGivesUp) {
  Options o = TestOptions();
  o.tcp_keepalive_idle = 60ms;
  o.tcp_keepalive_interval = 40ms;
  o.tcp_keepalive_probes = 2;
  Established e(o);
  e.h->Advance(59ms);
  EXPECT_FALSE(e.h->Take());
  e.h->Advance(1ms);
  auto probe = e.h->TakeParsed();
  ASSERT_TRUE(probe) << probe.error().what();
  EXPECT_EQ(probe->tcp.flags, kAck);
  // One below the next sequence number: the peer has already acknowledged it, so it must answer
  // with an ACK although no new data is sent.
  EXPECT_EQ(probe->tcp.seq, e.s0 - 1);
  e.h->In(Seg(V4().key, kAck, 2, e.s0, 60000));  // answered: the connection lives on
  EXPECT_EQ(e.h->stack->Stats().tcp_connections, 1u);
  // Counted from the answer, probes are due at 60 and 100 ms and the reset at 140 ms, so 300 ms
  // covers it all.
  e.h->Advance(300ms);  // then silence: two probes and a reset
  int probes = 0;
  bool reset = false;
  while (auto p = e.h->TakeParsed()) {
    if (p->tcp.flags & kRst) reset = true;
    else ++probes;
  }
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(reset);
  EXPECT_EQ(e.h->stack->Stats().tcp_connections, 0u);
}

// Active opens: the stack dials through the device.
TEST(TcpDialTest, AnswersDecideTheOutcome) {
  enum Answer { kSynAck, kReset, kWrongAck, kSilence };
  // A failed dial carries the code a kernel socket gives: a reset refuses, silence times out
  // (an ordinary ending, a refusal not).
  struct Case {
    Answer answer;
    bool ok;
    std::errc code = {};
  } cases[] = {{kSynAck, true},
               {kReset, false, std::errc::connection_refused},
               {kWrongAck, false, std::errc::timed_out},
               {kSilence, false, std::errc::timed_out}};
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.answer));
    Options o = TestOptions();
    o.tcp_max_syn_retransmits = 1;
    H h(o);
    // The peer is the flow's source; the stack dials from its destination.
    FlowKey k = V4().key;
    // Empty while the dial is still running, which the check at 299 ms relies on.
    auto result = std::make_shared<std::optional<Result<net::ConnPtr>>>();
    asio::co_spawn(
        h->io,
        [stack = h->stack, k, result]() -> async::Task<void> {
          *result = co_await stack->Dial(k.Destination(), k.Source());
        },
        asio::detached);
    h->Poll();
    auto syn = h->TakeParsed();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->tcp.flags, kSyn);
    EXPECT_EQ(syn->dst, k.src);
    EXPECT_EQ(syn->dport, k.sport);
    EXPECT_EQ(syn->sport, k.dport);
    EXPECT_GT(syn->tcp.opts.mss, 0);
    EXPECT_GE(syn->tcp.opts.wscale, 0);
    uint32_t iss = syn->tcp.seq;
    switch (c.answer) {
      case kSynAck:
        // Acknowledging iss + 1 covers the SYN, which takes one sequence number.
        h->In(Seg(k, kSyn | kAck, 5000, iss + 1, 1000, {}, TcpOptions{1000, 2, false}));
        break;
      case kReset:
        h->In(Seg(k, kRst | kAck, 0, iss + 1, 0));
        break;
      case kWrongAck: {
        // Only iss + 1 would be right. The wrong number draws a reset that carries it as its
        // sequence number, and the dial stays open until it times out.
        h->In(Seg(k, kSyn | kAck, 5000, iss + 7, 1000));
        auto rst = h->TakeParsed();
        ASSERT_TRUE(rst);
        EXPECT_TRUE(rst->tcp.flags & kRst);
        EXPECT_EQ(rst->tcp.seq, iss + 7);
        break;
      }
      case kSilence:
        break;
    }
    // Unanswered, the SYN is sent again after 100 ms and given up 200 ms later.
    h->Advance(299ms);
    // At this point only the two cases with a valid answer have ended; the other two are 1 ms
    // short of giving up.
    EXPECT_EQ(result->has_value(), c.answer == kSynAck || c.answer == kReset);
    h->Advance(1ms);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().has_value(), c.ok);
    if (!c.ok) {
      const Error& err = result->value().error();
      EXPECT_TRUE(IsCode(err, c.code)) << err.what();
      EXPECT_EQ(IsOrdinaryEnding(err), c.code == std::errc::timed_out) << err.what();
      EXPECT_EQ(h->stack->Stats().tcp_connections, 0u);
      continue;
    }
    auto ack = h->TakeParsed();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp.flags, kAck);
    EXPECT_EQ(ack->tcp.ack, 5001u);
    auto conn = *result->value();
    asio::co_spawn(
        h->io,
        [conn]() -> async::Task<void> {
          std::string hi = "hi";
          EXPECT_TRUE(co_await conn->Write({reinterpret_cast<const std::byte*>(hi.data()), 2}));
        },
        asio::detached);
    h->Poll();
    auto data = h->TakeParsed();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->tcp.seq, iss + 1);
    EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hi");
    EXPECT_TRUE(h->conns.empty()) << "a dialed connection is not handed to the handler";
  }
}

// A dialed connection offers SACK and timestamps and uses what the answer agrees to.
TEST(TcpDialTest, UsesTheOptionsTheAnswerAgreesTo) {
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree);
    H h(TestOptions());
    FlowKey k = V4().key;
    auto result = std::make_shared<std::optional<Result<net::ConnPtr>>>();
    asio::co_spawn(
        h->io,
        [stack = h->stack, k, result]() -> async::Task<void> {
          *result = co_await stack->Dial(k.Destination(), k.Source());
        },
        asio::detached);
    h->Poll();
    auto syn = h->TakeParsed();
    ASSERT_TRUE(syn);
    EXPECT_TRUE(syn->tcp.opts.sack_permitted);
    EXPECT_TRUE(syn->tcp.opts.timestamps);
    EXPECT_EQ(syn->tcp.opts.ts_ecr, 0u);
    TcpOptions answer{1000, 2, agree};
    answer.timestamps = agree;
    answer.ts_val = 4242;
    answer.ts_ecr = syn->tcp.opts.ts_val;
    h->In(Seg(k, kSyn | kAck, 5000, syn->tcp.seq + 1, 1000, {}, answer));
    ASSERT_TRUE(result->has_value() && result->value().has_value());
    auto ack = h->TakeParsed();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp.opts.timestamps, agree);
    if (agree) {
      EXPECT_EQ(ack->tcp.opts.ts_ecr, 4242u);
    }
    TcpOptions later;
    later.timestamps = agree;
    later.ts_val = 4243;
    // Three bytes at 5101, 100 past the next expected byte, leave a gap. With SACK agreed, the ACK
    // reports them as the block from 5101 up to but not including 5104.
    h->In(Seg(k, kAck, 5001 + 100, syn->tcp.seq + 1, 1000, "gap", later));
    auto sack = h->TakeParsed();
    ASSERT_TRUE(sack);
    EXPECT_EQ(sack->tcp.opts.sack_count, agree ? 1 : 0);
    if (agree) {
      EXPECT_EQ(sack->tcp.opts.sack[0], (SackBlock{5101, 5104}));
    }
  }
}

// Reads one datagram from a flow, or "<none>".
std::string ReadDatagram(Harness& h, const net::PacketConnPtr& flow) {
  auto got = std::make_shared<std::string>("<none>");
  asio::co_spawn(
      h.io,
      [flow, got]() -> async::Task<void> {
        // Larger than the biggest IPv4 packet, so no datagram is cut short.
        std::vector<std::byte> buf(70000);
        auto r = co_await flow->ReadFrom(buf);
        if (r) got->assign(reinterpret_cast<const char*>(buf.data()), r->size);
      },
      asio::detached);
  h.Poll();
  return *got;
}

// A slice of the datagram's IP payload to send as one fragment; kEnd as the end means up to the
// payload's end. IP gives fragment offsets in units of 8 bytes, so the cut points are multiples of
// 8.
struct Piece {
  size_t begin, end;
  bool more;
  uint32_t id = 1;
  size_t at = kEnd;  // the offset the fragment claims; `begin` when kEnd
};

// One row sends its pieces in the order listed and states what must come of them. In the first
// overlap row, bytes 792 to 800 arrive in two different fragments, which ends the datagram, while
// an exact repeat does no harm. The row at offset 65520 claims 16 bytes up to 65536, one more than
// a 16-bit length can express.
struct FragmentCase {
  const char* name;
  std::vector<Piece> pieces;
  int delivered;  // datagrams that arrive whole
  bool dropped;   // some datagram or fragment was given up
  uint64_t malformed = 0;
  std::function<void(Options&)> tune = nullptr;
};

// A UDP datagram of 8 + 2000 bytes: its IP payload ends at 2008.
const FragmentCase kFragmentCases[] = {
    {"in order", {{0, 800, true}, {800, 1600, true}, {1600, kEnd, false}}, 1, false},
    {"out of order", {{1600, kEnd, false}, {0, 800, true}, {800, 1600, true}}, 1, false},
    {"exact duplicates are ignored",
     {{0, 800, true}, {0, 800, true}, {1600, kEnd, false}, {800, 1600, true}, {1600, kEnd, false}},
     1, false},
    {"overlap abandons the datagram",
     {{0, 800, true}, {792, 1600, true}, {800, 1600, true}, {1600, kEnd, false}}, 0, true},
    {"overlap with the last fragment abandons the datagram",
     {{1600, kEnd, false}, {0, 1608, true}, {800, 1600, true}}, 0, true},
    {"a second, different end abandons the datagram",
     {{1600, kEnd, false}, {0, 800, true}, {800, 1600, false}}, 0, true},
    {"a single whole fragment is a packet", {{0, kEnd, false}}, 1, false},
    {"too many fragments",
     {{0, 400, true}, {400, 800, true}, {800, 1200, true}, {1200, 1600, true}, {1600, kEnd, false}},
     0, true, 0, [](Options& o) { o.ip_reassembly_fragments = 4; }},
    {"fragment reaching beyond 64 KiB is malformed",
     {{0, 800, true}, {0, 16, true, 1, 65520}}, 0, false, 1},
    {"more bytes than the reassembly may hold",
     {{0, 800, true}, {800, 1600, true}, {1600, kEnd, false}}, 0, true, 0,
     [](Options& o) { o.ip_reassembly_bytes = 1500; }},
    {"the oldest datagram makes room for a new one",
     {{0, 800, true, 1}, {0, 800, true, 2}, {800, kEnd, false, 2}, {800, kEnd, false, 1}}, 1, true,
     0, [](Options& o) { o.ip_reassembly_datagrams = 1; }},
    {"interleaved datagrams are kept apart",
     {{0, 800, true, 1}, {0, 800, true, 2}, {800, kEnd, false, 2}, {800, kEnd, false, 1}}, 2,
     false},
};

TEST(FragmentTest, Reassembly) {
  std::string payload(2000, 0);
  // A repeating alphabet rather than one letter, so that a piece put in the wrong place changes
  // the text: offsets 800 and 1600 fall on different letters.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
  for (auto ep : {V4(), V6()}) {
    std::vector<uint8_t> whole;
    BuildUdp(ep.key, Bytes(payload), whole);
    for (const auto& c : kFragmentCases) {
      SCOPED_TRACE(std::string(c.name) + (ep.key.src.v6 ? " (IPv6)" : " (IPv4)"));
      Options o = TestOptions();
      if (c.tune) c.tune(o);
      H h(o);
      for (const auto& piece : c.pieces) {
        h->In(MakeFragment(whole, piece.begin, piece.end,
                           piece.at == kEnd ? piece.begin : piece.at, piece.more, piece.id));
      }
      int delivered = 0;
      for (auto& flow : h->flows) {
        for (;;) {
          auto d = ReadDatagram(*h.operator->(), flow);
          if (d == "<none>") break;
          EXPECT_EQ(d, payload);
          ++delivered;
        }
      }
      auto st = h->stack->Stats();
      EXPECT_EQ(delivered, c.delivered);
      // The row with a single piece at offset 0 and nothing to follow is an ordinary packet: it is
      // delivered without going through reassembly, so 1 - 1 = 0.
      EXPECT_EQ(st.reassembled, uint64_t(c.delivered) - (c.pieces.size() == 1 ? 1 : 0));
      EXPECT_EQ(st.fragments_dropped > 0, c.dropped);
      EXPECT_EQ(st.malformed, c.malformed);
    }
  }
}

TEST(FragmentTest, IncompleteDatagramTimesOutWithTimeExceeded) {
  for (auto ep : {V4(), V6()}) {
    Options o = TestOptions();
    o.ip_reassembly_timeout = 50ms;
    H h(o);
    std::vector<uint8_t> whole;
    BuildUdp(ep.key, Bytes(std::string(2000, 'x')), whole);
    // The first fragment is included because the time exceeded message is built from it; the
    // middle, bytes 800 to 1600, is held back.
    h->In(MakeFragment(whole, 0, 800, 0, true, 7));
    h->In(MakeFragment(whole, 1600, kEnd, 1600, false, 7));
    EXPECT_GT(h->stack->Stats().memory, 0u);
    h->Advance(49ms);
    EXPECT_FALSE(h->Take());
    h->Advance(1ms);
    auto p = h->TakeParsed();
    ASSERT_TRUE(p) << p.error().what();
    // Time exceeded is type 11 in ICMP and 3 in ICMPv6; code 1 stands for reassembly in both.
    EXPECT_EQ(p->icmp_type, ep.key.src.v6 ? 3 : 11);
    EXPECT_EQ(p->icmp_code, 1);
    EXPECT_EQ(p->dst, ep.key.src);
    EXPECT_EQ(p->src, ep.key.dst);
    // The late middle part finds nothing to complete.
    h->In(MakeFragment(whole, 800, 1600, 800, true, 7));
    EXPECT_TRUE(h->flows.empty());
    // One datagram timed out. The late piece starts a new one, which is still waiting and so
    // counts neither as dropped nor as complete.
    EXPECT_EQ(h->stack->Stats().fragments_dropped, 1u);
    EXPECT_EQ(h->stack->Stats().reassembled, 0u);
  }
}

// Oversized datagrams and echo replies leave in fragments that reassemble to the packet.
TEST(FragmentTest, LargePacketsLeaveInFragments) {
  for (auto ep : {V4(), V6()}) {
    SCOPED_TRACE(ep.key.src.v6 ? "IPv6" : "IPv4");
    Options o = TestOptions();
    o.mtu = 1280;
    H h(o);
    Reassembler r(ReassemblyLimits{});
    auto collect = [&]() -> std::vector<uint8_t> {
      std::vector<uint8_t> whole;
      size_t n = 0;
      while (auto pkt = h->Take()) {
        ++n;
        EXPECT_LE(pkt->size(), 1280u);
        auto p = Parse(*pkt);
        EXPECT_TRUE(p && p->fragment);
        if (!p || !p->fragment) continue;
        r.Add(*p, Reassembler::Clock::now(), whole);
      }
      // Fragment data is a multiple of 8 except in the last. IPv4 leaves 1260 of 1280 bytes,
      // rounded down to 1256; IPv6 with its fragment header leaves 1232. The 3008 bytes of the
      // echo and the 3508 of the UDP datagram then both take three fragments.
      EXPECT_EQ(n, 3u);
      return whole;
    };

    // A 3000-byte echo request in fragments is answered with 3000 bytes.
    std::string body(3000, 'p');
    std::vector<uint8_t> req;
    BuildIcmp(ep.key.src, ep.key.dst, ep.key.src.v6 ? 128 : 8, 0, 0x00010002, Bytes(body), req);
    h->In(MakeFragment(req, 0, 1200, 0, true, 9));
    h->In(MakeFragment(req, 1200, 2400, 1200, true, 9));
    h->In(MakeFragment(req, 2400, kEnd, 2400, false, 9));
    auto reply = collect();
    auto p = Parse(reply);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->icmp_type, ep.key.src.v6 ? 129 : 0);
    EXPECT_EQ(p->payload.size(), 4 + body.size());

    // A 5000-byte datagram written to a flow.
    std::vector<uint8_t> d;
    BuildUdp(ep.key, Bytes("q"), d);
    h->In(d);
    ASSERT_EQ(h->flows.size(), 1u);
    auto flow = h->flows[0];
    auto big = std::make_shared<std::string>(3500, 'u');
    asio::co_spawn(
        h->io,
        [flow, big]() -> async::Task<void> {
          EXPECT_TRUE(co_await flow->WriteTo(
              {reinterpret_cast<const std::byte*>(big->data()), big->size()}, net::Socksaddr()));
        },
        asio::detached);
    h->Poll();
    auto dgram = collect();
    auto q = Parse(dgram);
    ASSERT_TRUE(q) << q.error().what();
    EXPECT_EQ(q->proto, kProtoUdp);
    EXPECT_EQ(std::string(q->payload.begin(), q->payload.end()), *big);
    // Counts packets that were split, the echo reply and the datagram, not their fragments.
    EXPECT_EQ(h->stack->Stats().fragmented, 2u);
  }
}

// The stack's memory bound

enum class Fill { kUnread, kOutOfOrder };
enum class Probe { kTcp, kUdp, kFragments };

// Unread data is owed to the application and cannot be given up, so the stack stays at its limit
// and refuses. Out-of-order data can be discarded, as the peer will send it again, so there the
// probe is admitted.
struct MemoryCase {
  const char* name;
  Fill fill;
  Probe probe;
  bool refused;
};

const MemoryCase kMemoryCases[] = {
    {"unread data refuses new connections", Fill::kUnread, Probe::kTcp, true},
    {"unread data refuses new flows", Fill::kUnread, Probe::kUdp, true},
    {"unread data refuses fragments", Fill::kUnread, Probe::kFragments, true},
    {"out-of-order data is given back first", Fill::kOutOfOrder, Probe::kTcp, false},
    {"out-of-order data is given back for fragments", Fill::kOutOfOrder, Probe::kFragments, false},
};

TEST(MemoryBoundTest, Table) {
  for (const auto& c : kMemoryCases) {
    SCOPED_TRACE(c.name);
    Options o = TestOptions();
    o.memory_limit = 12000;
    o.tcp_max_out_of_order = 64;
    Endpoints ep = V4();
    H h(o);
    h->In(Seg(ep.key, kSyn, kClientIsn, 0, 1000, {}, TcpOptions{1000, -1, false}));
    auto sa = h->TakeParsed();
    ASSERT_TRUE(sa);
    const uint32_t c0 = kClientIsn + 1, s0 = sa->tcp.seq + 1;
    h->In(Seg(ep.key, kAck, c0, s0, 1000));
    ASSERT_EQ(h->conns.size(), 1u);
    // Data up to the bound: in order and unread, or behind a hole at the start.
    const uint32_t first = c.fill == Fill::kUnread ? 0 : 1000;
    size_t filled = 0;
    // Stops at the first segment that reaches the limit; 64 ends the loop if that does not happen,
    // and the check after it then fails.
    for (uint32_t i = 0; i < 64 && h->stack->Stats().memory < o.memory_limit; ++i) {
      h->In(Seg(ep.key, kAck, c0 + first + i * 1000, s0, 1000, std::string(1000, 'd')));
      filled += 1000;
    }
    ASSERT_GE(h->stack->Stats().memory, o.memory_limit);
    // The ACKs of the filling are thrown away, so that the next packet taken is the answer to the
    // probe.
    h->out.clear();

    // Returns whether new work was admitted, from a port the filled connection does not use. The
    // probe is also the packet whose arrival runs the pending Trim, so out-of-order data is
    // released before the probe itself is judged. The fragments split 1008 bytes at 512.
    auto probe = [&] {
      FlowKey k = ep.key;
      k.sport = 41000;
      switch (c.probe) {
        case Probe::kTcp: {
          h->In(Seg(k, kSyn, 5, 0, 1000));
          auto p = h->TakeParsed();
          return p && p->tcp.flags == (kSyn | kAck);
        }
        case Probe::kUdp:
        case Probe::kFragments: {
          std::vector<uint8_t> d;
          BuildUdp(k, Bytes(std::string(c.probe == Probe::kUdp ? 10 : 1000, 'f')), d);
          if (c.probe == Probe::kUdp) {
            h->In(d);
          } else {
            h->In(MakeFragment(d, 0, 512, 0, true, 3));
            h->In(MakeFragment(d, 512, kEnd, 512, false, 3));
          }
          return !h->flows.empty();
        }
      }
      return false;
    };
    EXPECT_EQ(probe(), !c.refused);
    auto st = h->stack->Stats();
    EXPECT_EQ(st.memory_refusals > 0, c.refused);
    if (c.fill == Fill::kUnread) {
      // Once the application reads, the stack takes new work again.
      auto conn = h->conns[0];
      asio::co_spawn(
          h->io,
          [conn, filled]() -> async::Task<void> {
            std::byte buf[20000];
            size_t got = 0;
            while (got < filled) {
              auto r = co_await conn->Read(buf);
              if (!r) break;
              got += *r;
            }
          },
          asio::detached);
      h->Poll();
      EXPECT_LT(h->stack->Stats().memory, o.memory_limit);
      h->out.clear();
      EXPECT_TRUE(probe());
    } else {
      // The queue was emptied: the hole's data is all there is to acknowledge.
      EXPECT_LT(st.memory, o.memory_limit);
      h->out.clear();
      // Fills exactly the hole. Had the queued segments survived, the ACK would jump past them
      // instead of stopping at c0 + 1000.
      h->In(Seg(ep.key, kAck, c0, s0, 1000, std::string(1000, 'h')));
      auto ack = h->TakeParsed();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->tcp.ack, c0 + 1000);
    }
  }
}

TEST(MemoryBoundTest, ClosedConnectionsGiveEverythingBack) {
  H h(TestOptions());
  EXPECT_EQ(h->stack->Stats().memory, 0u);
  h->In(Seg(V4().key, kSyn, kClientIsn, 0, 1000));
  auto sa = h->TakeParsed();
  ASSERT_TRUE(sa);
  // This ACK completes the handshake and brings 6 bytes that nobody reads, so the receive buffer
  // stays charged.
  h->In(Seg(V4().key, kAck, kClientIsn + 1, sa->tcp.seq + 1, 1000, "unread"));
  std::vector<uint8_t> d;
  BuildUdp(V4().key, Bytes("queued"), d);
  h->In(d);
  EXPECT_GT(h->stack->Stats().memory, 0u);
  // The next expected sequence number is the SYN's plus 1 plus 6 bytes, so this reset is exactly
  // in place and is accepted.
  h->In(Seg(V4().key, kRst, kClientIsn + 7, 0, 0));
  for (auto& f : h->flows) f->Close();
  h->Poll();
  EXPECT_EQ(h->stack->Stats().tcp_connections, 0u);
  EXPECT_EQ(h->stack->Stats().memory, 0u);
}

// ---------------------------------------------------------------------------------------------
// Verdicts and half-open connections

// A new flow waits for its verdict while the stack serves the others: the first packet is held,
// a retransmitted SYN asks nothing more, datagrams sent meanwhile are kept for the flow, and the
// answer decides the reply.
TEST(AdmissionTest, HeldVerdictDecidesTheReplyWhileOtherFlowsMove) {
  // The unreachable verdict for TCP gives ICMP code 13, administratively prohibited, and a refused
  // UDP flow gets code 3, port unreachable. An accepted UDP flow sends nothing by itself, so its
  // row expects no reply.
  struct Case {
    const char* name;
    bool tcp;
    Verdict verdict;
    int icmp_code;      // -1: no ICMP message
    uint8_t tcp_flags;  // of the TCP reply; 0: none
    bool flow;          // a UDP flow is handed out
  } cases[] = {
      {"tcp accepted", true, Verdict::kAccept, -1, kSyn | kAck, false},
      {"tcp reset", true, Verdict::kReset, -1, kRst | kAck, false},
      {"tcp unreachable", true, Verdict::kUnreachable, 13, 0, false},
      {"tcp dropped", true, Verdict::kDrop, -1, 0, false},
      {"udp accepted", false, Verdict::kAccept, -1, 0, true},
      {"udp refused", false, Verdict::kReset, 3, 0, false},
      {"udp dropped", false, Verdict::kDrop, -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Established e(TestOptions());
    e.h->out.clear();
    // Set after the handshake, so that only the new flow waits for an answer.
    e.h->hold = true;
    FlowKey k = V4().key;
    k.sport = 41000;
    std::vector<uint8_t> first, second;
    if (c.tcp) {
      first = second = Seg(k, kSyn, 5, 0, 1000);
    } else {
      BuildUdp(k, Bytes("one"), first);
      BuildUdp(k, Bytes("two"), second);
    }
    e.h->In(first);
    e.h->In(second);
    EXPECT_EQ(e.h->asked, 2u);  // the established connection's and the new flow's
    EXPECT_TRUE(e.h->out.empty());
    EXPECT_EQ(e.h->stack->Stats().pending_verdicts, 1u);
    // The established connection goes on meanwhile.
    e.h->In(Seg(V4().key, kAck, 2, e.s0, 60000, "data"));
    auto ack = e.h->TakeParsed();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp.ack, 6u);
    ASSERT_TRUE(e.h->Answer(c.verdict));
    EXPECT_EQ(e.h->stack->Stats().pending_verdicts, 0u);
    auto reply = e.h->TakeParsed();
    if (c.icmp_code < 0 && c.tcp_flags == 0) {
      EXPECT_FALSE(reply);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->dst, k.src);
      if (c.icmp_code >= 0) {
        EXPECT_EQ(reply->icmp_type, 3);
        EXPECT_EQ(reply->icmp_code, c.icmp_code);
      } else {
        EXPECT_EQ(reply->tcp.flags, c.tcp_flags);
        // Both the SYN-ACK and the reset acknowledge the SYN sent with sequence number 5.
        EXPECT_EQ(reply->tcp.ack, 6u);
      }
    }
    EXPECT_FALSE(e.h->Take());
    ASSERT_EQ(e.h->flows.size(), c.flow ? 1u : 0u);
    if (c.flow) {
      auto flow = e.h->flows[0];
      auto got = std::make_shared<std::vector<std::string>>();
      asio::co_spawn(
          e.h->io,
          [flow, got]() -> async::Task<void> {
            std::byte buf[64];
            for (int i = 0; i < 2; ++i) {
              auto r = co_await flow->ReadFrom(buf);
              if (!r) co_return;
              got->emplace_back(reinterpret_cast<const char*>(buf), r->size);
            }
          },
          asio::detached);
      e.h->Poll();
      EXPECT_EQ(*got, (std::vector<std::string>{"one", "two"}));
    }
  }
}

TEST(AdmissionTest, PendingVerdictsAreBoundedAndEndWithTheStack) {
  Options o = TestOptions();
  o.max_pending_verdicts = 2;
  H h(o);
  h->hold = true;
  // With room for two verdicts, the third SYN is dropped before the handler hears of it.
  for (uint16_t port = 1; port <= 3; ++port) {
    FlowKey k = V4().key;
    k.sport = port;
    h->In(Seg(k, kSyn, 5, 0, 1000));
  }
  EXPECT_EQ(h->asked, 2u);
  EXPECT_EQ(h->stack->Stats().verdicts_refused, 1u);
  EXPECT_GT(h->stack->Stats().memory, 0u);
  // Closing empties the pending tables and takes back their charge, while the two coroutines still
  // wait for the handler. Their answers then reach Decided, find no entry and end there.
  h->stack->Close();
  h->Poll();
  EXPECT_EQ(h->stack->Stats().pending_verdicts, 0u);
  EXPECT_EQ(h->stack->Stats().memory, 0u);
  // Answers that come after the end find nothing to answer.
  EXPECT_TRUE(h->Answer(Verdict::kAccept));
  EXPECT_TRUE(h->Answer(Verdict::kReset));
  EXPECT_TRUE(h->out.empty());
  EXPECT_EQ(h->stack->Stats().tcp_connections, 0u);
}

// SYNs from forged sources, more than the stack holds connections, never answered: a real client
// is served during the flood and at once after it, on a clock that has not moved.
TEST(SynFloodTest, ForgedSynsDoNotShutOutRealClients) {
  Options o = TestOptions();
  o.tcp_max_connections = 2048;
  o.tcp_max_half_open = 256;
  // 2648 forged SYNs, more than the connection table could hold if each kept its place.
  const uint32_t total = uint32_t(o.tcp_max_connections) + 600;
  H h(o);
  const auto start = h->clock->Now();
  uint32_t forged = 0;
  auto flood = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, ++forged) {
      FlowKey k = V4().key;
      k.src = MakeIp("100.64.0.0");
      k.src.b[2] = uint8_t(forged >> 8);
      k.src.b[3] = uint8_t(forged);
      k.src.b[1] = uint8_t(64 + (forged >> 16));
      k.sport = uint16_t(1024 + forged % 60000);
      h->In(Seg(k, kSyn, forged, 0, 1000));
    }
    // Otherwise the SYN-ACKs to forged sources would be taken for the client's.
    h->out.clear();
  };
  // A real client: its SYN, more of the flood, then its ACK.
  auto connect = [&](uint16_t port, uint32_t flood_between) {
    FlowKey k = V4().key;
    k.sport = port;
    h->In(Seg(k, kSyn, kClientIsn, 0, 1000));
    auto sa = h->TakeParsed();
    if (!sa || sa->tcp.flags != (kSyn | kAck)) return false;
    flood(flood_between);
    const size_t before = h->conns.size();
    h->In(Seg(k, kAck, kClientIsn + 1, sa->tcp.seq + 1, 1000));
    return h->conns.size() == before + 1;
  };
  flood(total / 2);
  // The 100 SYNs in between are fewer than the 256 half-open places, so the client is not yet the
  // oldest when its ACK arrives.
  EXPECT_TRUE(connect(50001, 100));
  flood(total - forged);
  EXPECT_TRUE(connect(50002, 0));
  const auto st = h->stack->Stats();
  EXPECT_LE(st.tcp_connections, o.tcp_max_half_open + 2);
  // All but the last 256 of the 2648 forged connections had to give way, at least 2392.
  EXPECT_GE(st.half_open_evicted, total - o.tcp_max_half_open);
  // The clock stood still, so no timeout freed a place: room was made by eviction alone.
  EXPECT_EQ(h->clock->Now(), start);
}

}  // namespace
}  // namespace kit::netstack
