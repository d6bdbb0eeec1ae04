#include "qrvn/internal/raknet/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kit/base/bytes.h"

namespace qrvn::raknet {
namespace {

using std::chrono::milliseconds;

// One side of a test connection: the engine, what it sent, what it delivered. The send hook
// copies each datagram as the connection does, so every test also checks that the buffers the
// engine lends it (and reuses once a frame is acknowledged) make the datagrams sent and sent
// again.
struct Side {
  std::vector<Bytes> sent;
  std::vector<Bytes> delivered;
  size_t room = SIZE_MAX;  // messages the application takes before it is full
  Engine engine;
  explicit Side(uint16_t mtu, TimePoint now)
      : engine(mtu,
               Engine::Hooks{
                   .send =
                       [this](std::span<const uint8_t> head, std::span<const uint8_t> body) {
                         Bytes& d = sent.emplace_back(head.begin(), head.end());
                         d.insert(d.end(), body.begin(), body.end());
                       },
                   .handle = [](std::span<const uint8_t> m) -> kit::Result<bool> {
                     return !m.empty() && m[0] == kConnectedPing;
                   },
                   .deliver =
                       [this](Bytes& m) {
                         if (delivered.size() >= room) return false;
                         delivered.push_back(std::move(m));
                         return true;
                       },
               },
               now) {}
  std::vector<Bytes> Take() { return std::exchange(sent, {}); }
};

TimePoint T0() { return TimePoint{} + std::chrono::hours(1); }

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  if (n) b[0] = 0xFE;  // never a control message
  return b;
}

// A message given as a head and a body leaves as the same datagrams as the two joined, whatever
// fragment boundary the head's end falls on.
TEST(RaknetEngine, HeadAndBodySendTheJoinedMessage) {
  struct Case {
    size_t head, body;
  } cases[] = {{1, 0},     {0, 5},     {1, 1157},    {1, 1158}, {1, 3000},
               {1147, 12}, {1148, 11}, {1149, 2000}, {2500, 0}, {2500, 1}};
  for (const auto& c : cases) {
    const Bytes joined = Pattern(c.head + c.body, 7);
    Side a(1200, T0()), b(1200, T0());
    a.engine.Send(joined, kReliableOrdered, T0());
    b.engine.Send(std::span(joined).first(c.head), std::span(joined).subspan(c.head),
                  kReliableOrdered, T0());
    EXPECT_EQ(a.Take(), b.Take()) << c.head << " + " << c.body;
  }
}

TEST(RaknetEngine, SplitsAtTheFragmentSize) {
  struct Case {
    size_t len;
    std::vector<size_t> fragments;
  } cases[] = {{1158, {1158}}, {1159, {1148, 11}}};
  for (const auto& c : cases) {
    Side a(1200, T0());
    a.engine.Send(Pattern(c.len, 1), kReliableOrdered, T0());
    a.engine.Send(Pattern(3, 2), kReliableOrdered, T0());
    auto out = a.Take();
    ASSERT_EQ(out.size(), c.fragments.size() + 1);
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      size_t n = 0;
      auto f = ReadFrame(std::span(out[i]).subspan(4), n);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->content.size(), c.fragments[i]);
      EXPECT_EQ(f->split, c.fragments.size() > 1);
      EXPECT_EQ(f->order_index, 0u);
      EXPECT_EQ(f->message_index, i);
      if (f->split) {
        EXPECT_EQ(f->split_count, 2u);
        EXPECT_EQ(f->split_index, i);
      }
      EXPECT_EQ(kit::GetU24LE(out[i].data() + 1), i);
    }
    size_t n = 0;
    auto last = ReadFrame(std::span(out.back()).subspan(4), n);
    EXPECT_EQ(last->order_index, 1u);
    EXPECT_EQ(last->message_index, c.fragments.size());
  }
}

TEST(RaknetEngine, AcknowledgementRecords) {
  auto d = EncodeAcknowledgement(kFlagACK, {9, 6, 5, 7}, 1492);
  ASSERT_EQ(d.size(), 1u);
  const Bytes want = {0xC0, 0, 2, 0, 5, 0, 0, 7, 0, 0, 1, 9, 0, 0};
  EXPECT_EQ(d[0], want);
  EXPECT_EQ(*ReadAcknowledgement(std::span(d[0]).subspan(1)), (std::vector<uint32_t>{5, 6, 7, 9}));
  struct Bad {
    Bytes in;
    std::string err;
  } bad[] = {
      {{0}, "unexpected EOF"},
      {{0, 1, 2, 0, 0, 0}, "unknown acknowledgement record type"},
      {{0, 1, 0, 5, 0, 0, 4, 0, 0}, "descending acknowledgement range"},
      {{0, 1, 1, 5, 0, 0, 0}, "trailing acknowledgement data"},
      {{0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0}, "maximum amount of packets in acknowledgement exceeded"},
      {{0x20, 0x01}, "maximum amount of packets in acknowledgement exceeded"},
  };
  for (const auto& b : bad) {
    auto r = ReadAcknowledgement(b.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.err);
  }
  // Many numbers fill several datagrams, each below the MTU.
  std::vector<uint32_t> odd;
  for (uint32_t i = 0; i < 2000; i += 2) odd.push_back(i);
  auto many = EncodeAcknowledgement(kFlagNACK, odd, 576);
  EXPECT_GT(many.size(), 1u);
  std::vector<uint32_t> back;
  for (const auto& m : many) {
    EXPECT_LE(m.size(), 576u);
    EXPECT_EQ(m[0], 0xA0);
    auto r = ReadAcknowledgement(std::span(m).subspan(1));
    back.insert(back.end(), r->begin(), r->end());
  }
  EXPECT_EQ(back, odd);
}

Bytes DataDatagram(uint32_t seq, const Frame& f) {
  Bytes d{kFlagData};
  d.push_back(static_cast<uint8_t>(seq));
  d.push_back(static_cast<uint8_t>(seq >> 8));
  d.push_back(static_cast<uint8_t>(seq >> 16));
  f.Write(d);
  return d;
}

Frame Ordered(uint32_t order, Bytes content) {
  Frame f;
  f.order_index = order;
  f.content = std::move(content);
  return f;
}

TEST(RaknetEngine, ReceiveWindowsAndBounds) {
  Side b(1492, T0());
  EXPECT_TRUE(b.engine.Receive(DataDatagram(2047, Ordered(5, {1})), T0()));
  auto st = b.engine.Receive(DataDatagram(1, Ordered(2048, {1})), T0());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "handle datagram: receive packet: ordered packet exceeds receive bounds");
  EXPECT_TRUE(b.engine.Receive(DataDatagram(0, Ordered(0, {7})), T0()));
  EXPECT_EQ(b.delivered.size(), 1u);
  // Order index 0 again, in a new datagram: dropped without error.
  EXPECT_TRUE(b.engine.Receive(DataDatagram(2, Ordered(0, {7})), T0()));
  EXPECT_EQ(b.delivered.size(), 1u);
  Bytes zero{kFlagData, 3, 0, 0, 0x60, 0, 0};
  st = b.engine.Receive(zero, T0());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "handle datagram: read packet: invalid packet length: cannot be 0");
  EXPECT_EQ(b.engine.Receive(Bytes(1501, 0x84), T0()).error().Message(), "invalid datagram size");
  // A datagram 2048 or more ahead moves the window up to it: the numbers left below are given
  // up (those with a later datagram seen are NACKed) and arrive later as duplicates.
  EXPECT_TRUE(b.engine.Receive(DataDatagram(4000, Ordered(1, {1})), T0()));
  EXPECT_EQ(b.delivered.size(), 2u);
  std::vector<uint32_t> nacked;
  for (const auto& d : b.Take()) {
    if (d[0] == (kFlagValid | kFlagNACK)) {
      auto n = ReadAcknowledgement(std::span(d).subspan(1));
      nacked.insert(nacked.end(), n->begin(), n->end());
    }
  }
  // The window is now 1953 to 4000: 1 and 3 to 1952 are NACKed (0 and 2 arrived, 1 was refused).
  ASSERT_EQ(nacked.size(), 1951u);
  EXPECT_EQ(nacked[0], 1u);
  EXPECT_EQ(nacked[1], 3u);
  EXPECT_EQ(nacked.back(), 1952u);
  EXPECT_EQ(b.engine.WindowSize(), 2u);  // 2047 and 4000
  EXPECT_TRUE(b.engine.Receive(DataDatagram(1952, Ordered(2, {1})), T0()));
  EXPECT_EQ(b.delivered.size(), 2u);
  EXPECT_TRUE(b.engine.Receive(DataDatagram(1953, Ordered(2, {1})), T0()));
  EXPECT_EQ(b.delivered.size(), 3u);
  // A jump by nearly half the number space walks no more than the window held.
  EXPECT_TRUE(b.engine.Receive(DataDatagram(0x7FF000, Ordered(3, {1})), T0()));
  EXPECT_EQ(b.delivered.size(), 4u);
  EXPECT_EQ(b.engine.WindowSize(), 1u);
}

TEST(RaknetEngine, Reassembly) {
  Side b(1492, T0());
  // 64 fragments of 1024 bytes: a 65,536-byte message.
  uint32_t seq = 0;
  const Bytes whole = Pattern(65536, 3);
  for (uint32_t i = 0; i < 64; ++i) {
    Frame f = Ordered(0, Bytes(whole.begin() + i * 1024, whole.begin() + (i + 1) * 1024));
    f.split = true;
    f.split_count = 64;
    f.split_index = i;
    f.split_id = 9;
    ASSERT_TRUE(b.engine.Receive(DataDatagram(seq++, f), T0())) << i;
  }
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], whole);
  EXPECT_EQ(b.engine.SplitBytes(), 0u);
  // 64 open identifiers, then a 65th.
  for (uint16_t id = 0; id < 64; ++id) {
    Frame f = Ordered(1 + id, {1});
    f.split = true;
    f.split_count = 2;
    f.split_id = id;
    ASSERT_TRUE(b.engine.Receive(DataDatagram(seq++, f), T0()));
  }
  Frame f = Ordered(100, {1});
  f.split = true;
  f.split_count = 2;
  f.split_id = 64;
  auto st = b.engine.Receive(DataDatagram(seq++, f), T0());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "handle datagram: receive packet: too many concurrent splits");
  struct Bad {
    uint32_t count, index;
    uint8_t reliability;
    std::string err;
  } bad[] = {
      {65, 0, kReliableOrdered, "invalid split bounds"},
      {4, 4, kReliableOrdered, "invalid split bounds"},
      {3, 1, kReliableOrdered, "inconsistent split metadata"},
  };
  for (const auto& c : bad) {
    Frame g = Ordered(1, {1});
    g.reliability = c.reliability;
    g.split = true;
    g.split_count = c.count;
    g.split_index = c.index;
    g.split_id = 0;
    st = b.engine.Receive(DataDatagram(seq++, g), T0());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "handle datagram: receive packet: " + c.err);
  }
  Side fresh(1492, T0());
  Frame g = Ordered(0, {1});
  g.reliability = kReliable;
  g.split = true;
  g.split_count = 2;
  st = fresh.engine.Receive(DataDatagram(0, g), T0());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "handle datagram: receive packet: split order outside receive bounds");
}

// An ACK or NACK may name any number: only datagrams in flight count, each once, across the
// wrap of the 24-bit counter; a NACKed one goes out again under the next number.
TEST(RaknetEngine, OnlyNumbersInFlightAreAcknowledged) {
  for (uint32_t start : {0u, 0xFFFFFEu}) {
    Side a(1492, T0());
    a.engine.SetCountersForTest(start);
    const TimePoint now = T0();
    for (uint32_t i = 0; i < 4; ++i) a.engine.Send(Pattern(10, i), kReliable, now);
    a.engine.Send(Pattern(10, 9), kUnreliable, now);  // numbered, never kept
    (void)a.Take();
    std::vector<uint32_t> n = {start};
    for (int i = 0; i < 6; ++i) n.push_back(Next24(n.back()));
    auto answer = [&](uint8_t flag, std::vector<uint32_t> numbers) {
      for (auto& d : EncodeAcknowledgement(flag, std::move(numbers), 1492)) {
        EXPECT_TRUE(a.engine.Receive(d, now)) << start;
      }
    };
    EXPECT_EQ(a.engine.Unacknowledged(), 4u);
    answer(kFlagACK, {n[4], (start + 0x400000) & 0xFFFFFF, n[1]});  // unreliable, far, 2nd
    EXPECT_EQ(a.engine.Unacknowledged(), 3u) << start;
    answer(kFlagACK, {n[1]});  // again
    answer(kFlagACK, {n[0]});
    EXPECT_EQ(a.engine.Unacknowledged(), 2u) << start;
    answer(kFlagNACK, {n[0], n[5]});  // acknowledged already, never sent
    EXPECT_TRUE(a.Take().empty()) << start;
    answer(kFlagNACK, {n[3]});
    auto resent = a.Take();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(kit::GetU24LE(resent[0].data() + 1), n[5]) << start;
    EXPECT_EQ(a.engine.Unacknowledged(), 2u) << start;
    answer(kFlagACK, {n[3]});  // the old number is gone with its resend
    EXPECT_EQ(a.engine.Unacknowledged(), 2u) << start;
    answer(kFlagACK, {n[2], n[5]});
    EXPECT_EQ(a.engine.Unacknowledged(), 0u) << start;
  }
}

// A refused frame is not acknowledged: the sender keeps it and sends it again, and it arrives
// once the receiver has room.
TEST(RaknetEngine, RefusedFramesAreNotAcknowledged) {
  Side a(1492, T0()), b(1492, T0());
  b.room = 0;
  TimePoint now = T0();
  a.engine.Send(Pattern(10, 1), kReliable, now);
  for (auto& d : a.Take()) {
    auto st = b.engine.Receive(d, now);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "handle datagram: receive packet: application receive queue full");
  }
  b.engine.Tick(now);
  EXPECT_TRUE(b.Take().empty());  // no ACK
  EXPECT_EQ(a.engine.Unacknowledged(), 1u);
  b.room = SIZE_MAX;
  for (int i = 0; i < 10 && b.delivered.empty(); ++i) {
    now += kTick;
    a.engine.Tick(now);
    for (auto& d : a.Take()) (void)b.engine.Receive(d, now);
  }
  ASSERT_EQ(b.delivered.size(), 1u);
  b.engine.Tick(now);
  for (auto& d : b.Take()) ASSERT_TRUE(a.engine.Receive(d, now));
  EXPECT_EQ(a.engine.Unacknowledged(), 0u);
}

TEST(RaknetEngine, AcksAtOnceAfter512Datagrams) {
  Side b(1492, T0());
  for (uint32_t i = 0; i < 511; ++i) {
    ASSERT_TRUE(b.engine.Receive(DataDatagram(i, Ordered(i, {1})), T0()));
  }
  EXPECT_TRUE(b.Take().empty());
  ASSERT_TRUE(b.engine.Receive(DataDatagram(511, Ordered(511, {1})), T0()));
  auto acks = b.Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(*ReadAcknowledgement(std::span(acks[0]).subspan(1)), [] {
    std::vector<uint32_t> v(512);
    for (uint32_t i = 0; i < 512; ++i) v[i] = i;
    return v;
  }());
}

TEST(RaknetEngine, SilenceStartsTheCloseAndTheCloseEnds) {
  Side a(1492, T0());
  TimePoint now = T0();
  bool ended = false;
  int ticks = 0;
  while (!ended && ticks < 20000) {
    now += kTick;
    ++ticks;
    ended = a.engine.Tick(now);
    if (a.engine.Closing() && ticks < 500) FAIL() << "closing too early";
  }
  ASSERT_TRUE(ended);
  // Silent for 5 s plus twice the estimate, noticed at a 500 ms check; then, with its pings
  // unacknowledged, closed more than 5 s later. Resent pings count twice their age in the
  // estimate, which makes the wait grow with them.
  EXPECT_GE(ticks, 1000);
  EXPECT_LE(ticks, 3000);
}

// Sequence numbers are never used twice (a resend takes a new one), so numbers lost in a burst
// longer than the receive window never arrive: the window must still move past them, or every
// later datagram lies beyond it and the connection is wedged for good.
TEST(RaknetEngine, ABurstLossLongerThanTheWindowIsRecovered) {
  Side a(1200, T0()), b(1200, T0());
  TimePoint now = T0();
  // Two fragments each: more datagrams than the window, fewer order indices.
  constexpr uint32_t kMessages = 1500, kDatagrams = 2 * kMessages;
  for (uint32_t i = 0; i < kMessages; ++i) {
    a.engine.Send(Pattern(2000, i), kReliableOrdered, now);
  }
  auto first = a.Take();
  ASSERT_EQ(first.size(), kDatagrams);
  // Datagrams 10 to 10 + kWindow + 9 are lost, as when a socket buffer overflows while the
  // receiver is starved and the sender resends a whole window.
  std::map<std::string, int> errors;
  for (uint32_t i = 0; i < kDatagrams; ++i) {
    if (i >= 10 && i < 10 + kWindow + 10) continue;
    if (auto st = b.engine.Receive(first[i], now); !st) ++errors[st.error().Message()];
  }
  for (int tick = 0; tick < 1000 && b.delivered.size() < kMessages; ++tick) {
    now += kTick;
    a.engine.Tick(now);
    b.engine.Tick(now);
    for (auto& d : a.Take()) {
      if (auto st = b.engine.Receive(d, now); !st) ++errors[st.error().Message()];
    }
    for (auto& d : b.Take()) ASSERT_TRUE(a.engine.Receive(d, now));
  }
  ASSERT_EQ(b.delivered.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(b.delivered[i], Pattern(2000, i)) << i;
  EXPECT_LE(b.engine.WindowSize(), kWindow);
  for (auto& [e, n] : errors) ADD_FAILURE() << e << " x" << n;
}

// Two engines on a loopback-like path: datagrams arrive in order through a receive buffer of
// 3600 datagrams that drops what does not fit, as a socket buffer does. Now and then one side
// stops running for 20 ms to 1.5 s, as a starved thread does; the sender's timer then resends
// its whole window again and again, the buffer overflows and thousands of consecutive datagrams
// are lost. Every message must still arrive, in order, soon after the pauses end.
TEST(RaknetEngine, StarvedPeersBehindAFullBufferCatchUp) {
  struct Buffer {
    std::deque<Bytes> q;
    void Put(Bytes d) {
      if (q.size() < 3600) q.push_back(std::move(d));
    }
  };
  for (uint64_t seed : {24, 30}) {
    std::mt19937_64 rng(seed);
    Side a(1200, T0()), b(1200, T0());
    Buffer ab, ba;
    TimePoint now = T0();
    std::map<std::string, int> errors;
    constexpr size_t kMessages = 256, kSize = 32769;
    size_t sent = 0, got = 0;
    const auto step = std::chrono::microseconds(10);
    TimePoint a_paused{}, b_paused{}, a_tick{}, b_tick{}, progress = now;
    while (got < kMessages && now - progress < std::chrono::seconds(5)) {
      now += step;
      std::uniform_int_distribution<int> pick(0, 100000);
      if (now > a_paused && now > b_paused && pick(rng) < 20) {
        const auto len = std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(20'000, 1'500'000)(rng));
        (pick(rng) % 2 ? b_paused : a_paused) = now + len;
      }
      // The message layer above keeps at most 64 messages unread.
      while (sent < kMessages && sent - got < 64) {
        a.engine.Send(Pattern(kSize, static_cast<uint32_t>(sent++)), kReliableOrdered, now);
      }
      for (auto& d : a.Take()) ab.Put(std::move(d));
      for (auto& d : b.Take()) ba.Put(std::move(d));
      // A loop that wakes late runs its timer before its reads.
      if (now > a_paused) {
        if (now >= a_tick) {
          a.engine.Tick(now);
          a_tick = now + kTick;
        }
        for (int k = 0; k < 4 && !ba.q.empty(); ++k) {
          if (auto st = a.engine.Receive(ba.q.front(), now); !st) ++errors[st.error().Message()];
          ba.q.pop_front();
        }
      }
      if (now > b_paused) {
        if (now >= b_tick) {
          b.engine.Tick(now);
          b_tick = now + kTick;
        }
        if (!ab.q.empty()) {
          if (auto st = b.engine.Receive(ab.q.front(), now); !st) ++errors[st.error().Message()];
          ab.q.pop_front();
        }
      }
      for (auto& m : b.delivered) {
        ASSERT_EQ(m, Pattern(kSize, static_cast<uint32_t>(got))) << "seed " << seed;
        ++got;
        progress = now;
      }
      b.delivered.clear();
    }
    EXPECT_EQ(got, kMessages) << "seed " << seed << ": nothing delivered for 5 s";
    for (auto& [e, n] : errors) ADD_FAILURE() << "seed " << seed << ": " << e << " x" << n;
  }
}

// A link between two engines with loss, duplication, reordering and delay, on simulated time.
struct Lossy {
  std::mt19937_64 rng{42};
  std::multimap<TimePoint, Bytes> air;
  double loss = 0.02, dup = 0.01;
  Duration delay = milliseconds(20), jitter = milliseconds(8);
  void Put(Bytes d, TimePoint now) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return;
    const auto at = now + delay + std::chrono::duration_cast<Duration>(jitter * u(rng));
    if (u(rng) < dup) air.emplace(at + milliseconds(3), d);
    air.emplace(at, std::move(d));
  }
};

struct Pump {
  Side a, b;
  Lossy ab, ba;
  TimePoint now = T0();
  std::map<std::string, int> errors;
  explicit Pump(uint32_t start) : a(1200, T0()), b(1200, T0()) {
    a.engine.SetCountersForTest(start);
    b.engine.SetCountersForTest(start);
  }
  // One millisecond of simulated time.
  void Step(uint64_t ms) {
    now += milliseconds(1);
    for (auto& d : a.Take()) ab.Put(std::move(d), now);
    for (auto& d : b.Take()) ba.Put(std::move(d), now);
    for (auto* l : {&ab, &ba}) {
      Side& to = l == &ab ? b : a;
      while (!l->air.empty() && l->air.begin()->first <= now) {
        auto d = std::move(l->air.begin()->second);
        l->air.erase(l->air.begin());
        auto st = to.engine.Receive(d, now);
        if (!st) ++errors[st.error().Message()];
      }
    }
    if (ms % 10 == 0) {
      EXPECT_FALSE(a.engine.Tick(now));
      EXPECT_FALSE(b.engine.Tick(now));
    }
  }
};

// 20 MiB of reliable ordered messages cross 2 % loss, duplication, reordering and 20 ms of
// delay intact and in order, with at most 64 messages unread at a time (as the message layer
// keeps it), and with the 24-bit counters wrapping on the way.
TEST(RaknetEngine, LossyPathCarries20MiBInOrder) {
  for (uint32_t start : {0u, 0xFFFFFFu - 3000u}) {
    Pump p(start);
    constexpr size_t kTotal = 20 << 20;
    std::mt19937 sizes(7);
    size_t sent_bytes = 0, got_bytes = 0, sent = 0, checked = 0;
    uint64_t ms = 0;
    while (got_bytes < kTotal && ms < 600000) {
      while (sent_bytes < kTotal && sent - p.b.delivered.size() - checked < 64) {
        const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 32769)(sizes),
                                          kTotal - sent_bytes);
        p.a.engine.Send(Pattern(n, static_cast<uint32_t>(sent)), kReliableOrdered, p.now);
        sent_bytes += n;
        ++sent;
      }
      p.Step(++ms);
      for (auto& m : p.b.delivered) {
        if (m != Pattern(m.size(), static_cast<uint32_t>(checked))) {
          std::string near;
          for (int k = -70; k <= 70; ++k) {
            if (m == Pattern(m.size(), static_cast<uint32_t>(checked + k)))
              near += std::to_string(k) + " ";
          }
          FAIL() << "message " << checked << " size " << m.size() << " near " << near << " start "
                 << start;
        }
        got_bytes += m.size();
        ++checked;
      }
      p.b.delivered.clear();
    }
    EXPECT_EQ(got_bytes, kTotal);
    EXPECT_EQ(checked, sent);
    EXPECT_EQ(p.b.engine.OpenSplits(), 0u);
    for (auto& [e, n] : p.errors) ADD_FAILURE() << e << " x" << n;
  }
}

// Ticking only when NextTick says carries the same conversation as ticking every 10 ms, with a
// fraction of the steps: an idle connection rests between its keep-alive pings.
TEST(RaknetEngine, TickingWhenDueCarriesWhatEvery10msDoes) {
  struct Run {
    std::vector<Bytes> delivered_a, delivered_b;
    size_t datagrams = 0, ticks = 0;
  };
  // Messages the application sends: at these milliseconds, from a (even) or b (odd).
  const std::vector<std::pair<int, size_t>> sends = {{0, 100},   {1200, 3000}, {1205, 10},
                                                     {4000, 50}, {4003, 2500}, {7777, 1}};
  const auto drive = [&](bool when_due) {
    Side a(1492, T0()), b(1492, T0());
    Run run;
    // Datagrams on the way: arrival time, receiver, bytes. One way takes 5 ms.
    std::multimap<TimePoint, std::pair<Side*, Bytes>> air;
    const auto ship = [&](Side& from, Side& to, TimePoint now) {
      for (auto& d : from.Take()) {
        ++run.datagrams;
        air.emplace(now + milliseconds(5), std::pair{&to, std::move(d)});
      }
    };
    size_t next_send = 0;
    for (TimePoint now = T0(); now <= T0() + milliseconds(10250); now += milliseconds(1)) {
      while (!air.empty() && air.begin()->first <= now) {
        auto [to, d] = std::move(air.begin()->second);
        air.erase(air.begin());
        EXPECT_TRUE(to->engine.Receive(d, now));
      }
      const int ms = static_cast<int>((now - T0()) / milliseconds(1));
      for (; next_send < sends.size() && sends[next_send].first == ms; ++next_send) {
        Side& from = sends[next_send].first % 2 == 0 ? a : b;
        from.engine.Send(Pattern(sends[next_send].second, next_send), kReliableOrdered, now);
      }
      for (Side* side : {&a, &b}) {
        if (when_due ? now >= side->engine.NextTick() : ms % 10 == 0 && ms > 0) {
          ++run.ticks;
          EXPECT_FALSE(side->engine.Tick(now));
        }
      }
      ship(a, b, now);
      ship(b, a, now);
    }
    run.delivered_a = a.delivered;
    run.delivered_b = b.delivered;
    EXPECT_EQ(a.engine.Unacknowledged(), 0u);
    EXPECT_EQ(b.engine.Unacknowledged(), 0u);
    return run;
  };
  const Run every = drive(false), due = drive(true);
  EXPECT_EQ(due.delivered_a, every.delivered_a);
  EXPECT_EQ(due.delivered_b, every.delivered_b);
  EXPECT_EQ(every.delivered_a.size() + every.delivered_b.size(), sends.size());
  EXPECT_EQ(due.datagrams, every.datagrams);
  // 2,050 steps of 10 ms for the two sides (ending between pings, with nothing in flight);
  // resting, a few for each ping and message.
  EXPECT_EQ(every.ticks, 2050u);
  EXPECT_LT(due.ticks, 300u);
}

}  // namespace
}  // namespace qrvn::raknet
