#include "kit/netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "kit/async/clock.h"
#include "kit/netstack/congestion.h"
#include "kit/netstack/packet.h"
#include "kit/netstack/reassembly.h"

namespace kit::netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Ip MakeIp(const char* text) { return Ip::FromAddr(*net::IpAddr::Parse(text)); }

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A stack on a private loop and a clock that moves only when the test says, with the device
// side played by the test.
class Harness : public Handler, public std::enable_shared_from_this<Harness> {
 public:
  asio::io_context io;  // first: everything below may hold its timers
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  Verdict verdict = Verdict::kAccept;
  std::vector<net::ConnPtr> conns;
  std::vector<net::PacketConnPtr> flows;
  std::vector<std::vector<uint8_t>> out;
  StackPtr stack;

  void Start(Options o) {
    o.clock = clock;
    stack = NewStack(io.get_executor(), o, shared_from_this(),
                     [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  }

  Verdict Prepare(Transport, const net::Socksaddr&, const net::Socksaddr&) override {
    return verdict;
  }
  void NewConnection(net::ConnPtr c, const net::Socksaddr&, const net::Socksaddr&) override {
    conns.push_back(std::move(c));
  }
  void NewPacketFlow(net::PacketConnPtr f, const net::Socksaddr&, const net::Socksaddr&) override {
    flows.push_back(std::move(f));
  }

  void In(const std::vector<uint8_t>& pkt) {
    stack->Input(pkt);
    io.poll();
    io.restart();
  }
  // Runs what is ready, timers due now included.
  void Poll() {
    clock->Advance({});
    io.poll();
    io.restart();
  }
  // Moves the clock on a millisecond at a time, running whatever each moment brings, so
  // every timer fires at its own time and sees what the ones before it did.
  void Advance(std::chrono::milliseconds d) {
    for (auto i = 0ms; i < d; i += 1ms) {
      clock->Advance(1ms);
      Poll();
    }
  }
  // Takes and parses the oldest packet the stack sent; the packet stays alive with the harness.
  Result<Parsed> TakeParsed() {
    auto p = Take();
    if (!p) return Fail("no packet sent");
    kept.push_back(std::move(*p));
    return Parse(kept.back());
  }
  std::deque<std::vector<uint8_t>> kept;
  // Takes the oldest packet the stack sent, or nothing.
  std::optional<std::vector<uint8_t>> Take() {
    if (out.empty()) return std::nullopt;
    auto p = std::move(out.front());
    out.erase(out.begin());
    return p;
  }
};

// Owns a started harness and closes its stack at the end (which also ends the stack's hold on
// the harness as its handler).
class H {
 public:
  explicit H(Options o) : h_(std::make_shared<Harness>()) { h_->Start(o); }
  ~H() {
    h_->stack->Close();
    h_->Poll();
  }
  Harness* operator->() const { return h_.get(); }

 private:
  std::shared_ptr<Harness> h_;
};

struct Endpoints {
  FlowKey key;  // client -> server
  FlowKey Back() const { return {key.dst, key.src, key.dport, key.sport}; }
};

Endpoints V4() { return {{MakeIp("10.0.0.2"), MakeIp("93.184.216.34"), 40000, 443}}; }
Endpoints V6() { return {{MakeIp("fd00::2"), MakeIp("2001:db8::1"), 40000, 443}}; }

std::vector<uint8_t> Seg(const FlowKey& k, uint8_t flags, uint32_t seq, uint32_t ack,
                         uint16_t window, const std::string& data = {}, TcpOptions opts = {}) {
  TcpSegment s;
  s.key = k;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = window;
  s.opts = opts;
  s.payload = Bytes(data);
  std::vector<uint8_t> out;
  BuildTcp(s, out);
  return out;
}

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
  EXPECT_EQ(Fold(SumWords({pkt.data(), 20})), 0);
}

// ---------------------------------------------------------------------------------------------
// TCP conformance, driven by crafted segments.

// A connection accepted from a SYN with `syn` options (client ISN 1).
struct Established {
  explicit Established(Options o, TcpOptions syn = TcpOptions{1000, -1, false}) : h(o) {
    h->In(Seg(V4().key, kSyn, 1, 0, 60000, {}, syn));
    auto sa = h->TakeParsed();
    synack = *sa;
    s0 = sa->tcp.seq + 1;
    TcpOptions ack;
    ack.timestamps = syn.timestamps;
    ack.ts_val = syn.ts_val + 1;
    ack.ts_ecr = sa->tcp.opts.ts_val;
    h->In(Seg(V4().key, kAck, 2, s0, 60000, {}, ack));
    conn = h->conns.at(0);
  }
  H h;
  Parsed synack;
  uint32_t s0 = 0;
  net::ConnPtr conn;
};

void Write(Established& e, std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  asio::co_spawn(
      e.h->io,
      [conn = e.conn, data]() -> async::Task<void> {
        (void)co_await conn->Write({reinterpret_cast<const std::byte*>(data->data()), data->size()});
      },
      asio::detached);
  e.h->Poll();
}

constexpr uint32_t kClientIsn = 1000;

// 1000 bytes of `c`, and such blocks one after another.
std::string Block(char c) { return std::string(1000, c); }
std::string Blocks(const std::string& cs) {
  std::string s;
  for (char c : cs) s += Block(c);
  return s;
}

struct Step {
  enum Kind {
    kSend,          // client segment: flags, seq/ack relative to the handshake, window, data
    kExpect,        // next segment from the stack
    kExpectNone,    // nothing more sent
    kWrite,         // the application writes data
    kCloseWrite,    // the application half-closes
    kClose,         // the application closes
    kRead,          // the application reads data; "<EOF>" the end, "<ERR>" an error
    kWait,          // time passes on the stack's clock (window = milliseconds)
    kConnections,   // the stack holds `window` connections
  };
  Kind kind;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  uint32_t window = 1000;
  std::string data;
  int64_t want_window = -1;  // kExpect: the advertised window, when not -1
  // SACK blocks relative to the handshake: sent by the client (kSend, the stack's sequence
  // numbers) or expected from the stack (kExpect, exactly these, when the scenario has SACK).
  std::vector<SackBlock> sack = {};
  int64_t ts = -1;  // kSend: TSval when the scenario has timestamps (else the client's clock)
};

Step Send(uint8_t f, uint32_t seq, uint32_t ack, std::string data = {}, uint32_t window = 1000) {
  return {Step::kSend, f, seq, ack, window, std::move(data)};
}
Step Expect(uint8_t f, uint32_t seq, uint32_t ack, std::string data = {}) {
  return {Step::kExpect, f, seq, ack, 0, std::move(data)};
}
Step ExpectWindow(uint8_t f, uint32_t seq, uint32_t ack, int64_t window) {
  return {Step::kExpect, f, seq, ack, 0, {}, window};
}
Step SendSack(uint32_t seq, uint32_t ack, std::vector<SackBlock> sack, uint32_t window = 60000) {
  return {Step::kSend, kAck, seq, ack, window, {}, -1, std::move(sack)};
}
Step SendTs(uint8_t f, uint32_t seq, uint32_t ack, std::string data, int64_t ts) {
  return {Step::kSend, f, seq, ack, 1000, std::move(data), -1, {}, ts};
}
Step ExpectSack(uint32_t seq, uint32_t ack, std::vector<SackBlock> sack) {
  return {Step::kExpect, kAck, seq, ack, 0, {}, -1, std::move(sack)};
}
Step None() { return {Step::kExpectNone}; }
Step Write(std::string d) { return {Step::kWrite, 0, 0, 0, 0, std::move(d)}; }
Step CloseWrite() { return {Step::kCloseWrite}; }
Step Close() { return {Step::kClose}; }
Step Read(std::string d) { return {Step::kRead, 0, 0, 0, 0, std::move(d)}; }
Step Wait(uint32_t ms) { return {Step::kWait, 0, 0, 0, ms}; }
Step Conns(uint32_t n) { return {Step::kConnections, 0, 0, 0, n}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  size_t receive_buffer = 0;  // the stack's default when 0
  bool sack = false;          // the client's SYN offers SACK
  bool ts = false;            // ... and timestamps
  size_t max_out_of_order = 2;
  // The retransmission timeout.
  std::chrono::milliseconds rto{100};
};

std::string Flags(uint8_t f) {
  std::string s;
  if (f & kSyn) s += 'S';
  if (f & kFin) s += 'F';
  if (f & kRst) s += 'R';
  if (f & kPsh) s += 'P';
  if (f & kAck) s += 'A';
  return s;
}

Options TestOptions() {
  Options o;
  o.tcp_max_out_of_order = 2;
  o.tcp_time_wait = 50ms;
  o.tcp_initial_rto = 100ms;
  o.tcp_min_rto = 100ms;
  return o;
}

// Runs one scenario on an established connection (client window scale 0).
void RunScenario(const Scenario& sc, Endpoints ep) {
  SCOPED_TRACE(sc.name);
  Options o = TestOptions();
  if (sc.receive_buffer) o.tcp_receive_buffer = sc.receive_buffer;
  o.tcp_max_out_of_order = sc.max_out_of_order;
  o.tcp_initial_rto = o.tcp_min_rto = sc.rto;
  H h(o);
  uint32_t ts_clock = 100;  // the client's TSval, one tick per segment
  // The client's options: timestamps when the scenario has them, SACK blocks given.
  auto opts = [&](const std::vector<SackBlock>& sack, int64_t ts, uint32_t s0) {
    TcpOptions t;
    t.timestamps = sc.ts;
    t.ts_val = ts >= 0 ? uint32_t(ts) : ++ts_clock;
    t.sack_count = uint8_t(sack.size());
    for (size_t i = 0; i < sack.size(); ++i) t.sack[i] = {s0 + sack[i].start, s0 + sack[i].end};
    return t;
  };
  TcpOptions syn_opts = opts({}, -1, 0);
  syn_opts.mss = 1000;
  syn_opts.sack_permitted = sc.sack;
  h->In(Seg(ep.key, kSyn, kClientIsn, 0, 1000, {}, syn_opts));
  auto synack = h->Take();
  ASSERT_TRUE(synack);
  auto sa = Parse(*synack);
  ASSERT_TRUE(sa);
  ASSERT_EQ(sa->tcp.flags, kSyn | kAck);
  ASSERT_EQ(sa->tcp.ack, kClientIsn + 1);
  ASSERT_EQ(sa->tcp.opts.sack_permitted, sc.sack);
  ASSERT_EQ(sa->tcp.opts.timestamps, sc.ts);
  const uint32_t iss = sa->tcp.seq;
  const uint32_t c0 = kClientIsn + 1, s0 = iss + 1;
  h->In(Seg(ep.key, kAck, c0, s0, 1000, {}, opts({}, -1, s0)));
  ASSERT_EQ(h->conns.size(), 1u);
  auto conn = h->conns[0];
  ASSERT_FALSE(h->Take()) << "nothing after the handshake";

  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (st.kind) {
      case Step::kSend:
        h->In(Seg(ep.key, st.flags, c0 + st.seq, s0 + st.ack, uint16_t(st.window), st.data,
                  opts(st.sack, st.ts, s0)));
        break;
      case Step::kExpect: {
        auto pkt = h->Take();
        ASSERT_TRUE(pkt) << "expected " << Flags(st.flags);
        auto p = Parse(*pkt);
        ASSERT_TRUE(p) << p.error().what();
        EXPECT_EQ(Flags(p->tcp.flags), Flags(st.flags));
        EXPECT_EQ(p->tcp.seq - s0, st.seq);
        if (p->tcp.flags & kAck) {
          EXPECT_EQ(p->tcp.ack - c0, st.ack);
        }
        EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), st.data);
        if (st.want_window >= 0) {
          EXPECT_EQ(p->tcp.window, st.want_window);
        }
        EXPECT_EQ(p->tcp.opts.timestamps, sc.ts) << "timestamps on every segment or none";
        if (sc.sack) {
          std::vector<SackBlock> got;
          for (size_t b = 0; b < p->tcp.opts.sack_count; ++b) {
            got.push_back({p->tcp.opts.sack[b].start - c0, p->tcp.opts.sack[b].end - c0});
          }
          EXPECT_EQ(got, st.sack) << "SACK blocks";
        } else {
          EXPECT_EQ(p->tcp.opts.sack_count, 0) << "no SACK blocks without SACK-permitted";
        }
        EXPECT_EQ(p->src, ep.key.dst);
        EXPECT_EQ(p->dport, ep.key.sport);
        break;
      }
      case Step::kExpectNone:
        if (auto pkt = h->Take()) {
          auto p = Parse(*pkt);
          ADD_FAILURE() << "unexpected " << Flags(p->tcp.flags) << " seq " << p->tcp.seq - s0;
        }
        break;
      case Step::kWrite: {
        auto data = std::make_shared<std::string>(st.data);
        asio::co_spawn(
            h->io,
            [conn, data]() -> async::Task<void> {
              auto r = co_await conn->Write(
                  {reinterpret_cast<const std::byte*>(data->data()), data->size()});
              EXPECT_TRUE(r);
            },
            asio::detached);
        h->Poll();
        break;
      }
      case Step::kCloseWrite:
        EXPECT_TRUE(conn->CloseWrite());
        h->Poll();
        break;
      case Step::kClose:
        conn->Close();
        h->Poll();
        break;
      case Step::kRead: {
        auto got = std::make_shared<std::string>();
        auto done = std::make_shared<bool>(false);
        size_t want = st.data.size();
        asio::co_spawn(
            h->io,
            [conn, got, done, want]() -> async::Task<void> {
              std::byte buf[4096];
              while (got->size() < want) {
                auto r = co_await conn->Read(buf);
                if (!r) {
                  *got += Is(r.error(), ErrEOF) ? "<EOF>" : "<ERR>";
                  break;
                }
                got->append(reinterpret_cast<const char*>(buf), *r);
              }
              *done = true;
            },
            asio::detached);
        h->Poll();
        EXPECT_TRUE(*done) << "read still waiting";
        EXPECT_EQ(*got, st.data);
        break;
      }
      case Step::kWait:
        h->Advance(std::chrono::milliseconds(st.window));
        break;
      case Step::kConnections:
        EXPECT_EQ(h->stack->Stats().tcp_connections, st.window);
        break;
    }
  }
  conn->Close();
}

// With SACK and round trips of 40 ms: 'b' comes after 'c' and 'd' (the network reorders),
// then 'f' is missing while 'g' to 'i' arrive, 10 ms (the reordering window) ago less 1 ms.
// `then` follows.
std::vector<Step> RackSteps(std::vector<Step> then) {
  std::vector<Step> steps = {
      Send(kAck, 0, 0, {}, 60000), Write(Blocks("abcd")), Expect(kAck, 0, 0, Block('a')),
      Expect(kAck, 1000, 0, Block('b')), Expect(kAck, 2000, 0, Block('c')),
      Expect(kAck | kPsh, 3000, 0, Block('d')), Wait(40), SendSack(0, 1000, {}), None(),
      SendSack(0, 1000, {{2000, 4000}}), None(), SendSack(0, 4000, {}), None(),
      Write(Blocks("efghi")), Expect(kAck, 4000, 0, Block('e')),
      Expect(kAck, 5000, 0, Block('f')), Expect(kAck, 6000, 0, Block('g')),
      Expect(kAck, 7000, 0, Block('h')), Expect(kAck | kPsh, 8000, 0, Block('i')), Wait(40),
      SendSack(0, 5000, {}), None(), SendSack(0, 5000, {{6000, 9000}}), None(), Wait(9), None()};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

// With SACK and a round trip of 40 ms: 'a' is acknowledged, then nothing comes for 80 ms
// and the last segment, 'c', goes again as a probe. `then` follows.
std::vector<Step> TlpSteps(std::vector<Step> then) {
  std::vector<Step> steps = {
      Send(kAck, 0, 0, {}, 60000), Write(Blocks("abc")), Expect(kAck, 0, 0, Block('a')),
      Expect(kAck, 1000, 0, Block('b')), Expect(kAck | kPsh, 2000, 0, Block('c')), Wait(40),
      SendSack(0, 1000, {}), None(), Wait(79), None(), Wait(1),
      Expect(kAck | kPsh, 2000, 0, Block('c'))};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

const Scenario kScenarios[] = {
    {"in-order data is acknowledged and read",
     {Send(kAck | kPsh, 0, 0, "hello"), Expect(kAck, 0, 5), None(), Read("hello")}},
    {"out-of-order data waits for the gap",
     {Send(kAck, 5, 0, "world"), Expect(kAck, 0, 0), Send(kAck, 0, 0, "hello"),
      Expect(kAck, 0, 10), Read("helloworld")}},
    {"out-of-order queue is bounded",
     {Send(kAck, 1, 0, "B"), Expect(kAck, 0, 0), Send(kAck, 3, 0, "D"), Expect(kAck, 0, 0),
      Send(kAck, 5, 0, "F"), Expect(kAck, 0, 0),  // beyond the bound: dropped
      Send(kAck, 0, 0, "A"), Expect(kAck, 0, 2), Send(kAck, 2, 0, "C"), Expect(kAck, 0, 4),
      Send(kAck, 4, 0, "E"), Expect(kAck, 0, 5), Read("ABCDE")}},
    {"duplicate data is acknowledged again",
     {Send(kAck, 0, 0, "abc"), Expect(kAck, 0, 3), Send(kAck, 0, 0, "abc"), Expect(kAck, 0, 3),
      Read("abc")}},
    {"segment outside the window gets an ACK",
     {Send(kAck, 100000, 0, "x"), Expect(kAck, 0, 0), None()}},
    {"ACK of unsent data gets an ACK and is dropped",
     {Send(kAck, 0, 100, "x"), Expect(kAck, 0, 0), None(), Conns(1)}},
    {"reset at the expected sequence aborts",
     {Send(kRst, 0, 0), None(), Read("<ERR>"), Conns(0)}},
    {"reset inside the window draws a challenge ACK",
     {Send(kRst, 10, 0), Expect(kAck, 0, 0), Conns(1)}},
    {"reset outside the window is ignored", {Send(kRst, 500000, 0), None(), Conns(1)}},
    {"SYN on an open connection draws a challenge ACK",
     {Send(kSyn, 0, 0), Expect(kAck, 0, 0), Conns(1)}},
    {"peer closes first",
     {Send(kFin | kAck, 0, 0), Expect(kAck, 0, 1), Read("<EOF>"), Close(),
      Expect(kFin | kAck, 0, 1), Send(kAck, 1, 1), None(), Conns(0)}},
    {"we close first and linger in TIME-WAIT",
     {CloseWrite(), Expect(kFin | kAck, 0, 0), Send(kAck, 0, 1), Conns(1),
      Send(kFin | kAck, 0, 1), Expect(kAck, 1, 1), Read("<EOF>"), Conns(1), Wait(49), Conns(1),
      Wait(1), Conns(0)}},
    {"simultaneous close",
     {CloseWrite(), Expect(kFin | kAck, 0, 0), Send(kFin | kAck, 0, 0), Expect(kAck, 1, 1),
      Send(kAck, 1, 1), Conns(1), Wait(49), Conns(1), Wait(1), Conns(0)}},
    {"data before FIN is delivered before the end",
     {Send(kFin | kAck | kPsh, 0, 0, "bye"), Expect(kAck, 0, 4), Read("bye<EOF>")}},
    {"unread data at close resets the connection",
     {Send(kAck, 0, 0, "hi"), Expect(kAck, 0, 2), Close(), Expect(kRst | kAck, 0, 2), Conns(0)}},
    {"data after close resets the connection",
     {Close(), Expect(kFin | kAck, 0, 0), Send(kAck | kPsh, 0, 1, "late"),
      Expect(kRst | kAck, 1, 0), Conns(0)}},
    {"writes go out and are retransmitted after the timeout, which doubles",
     {Write("abc"), Expect(kAck | kPsh, 0, 0, "abc"), None(), Wait(99), None(), Wait(1),
      Expect(kAck | kPsh, 0, 0, "abc"), Wait(199), None(), Wait(1),
      Expect(kAck | kPsh, 0, 0, "abc"), Send(kAck, 0, 3), Wait(2000), None()}},
    {"data and FIN are retransmitted in order",
     {Write("abc"), CloseWrite(), Expect(kAck | kPsh, 0, 0, "abc"), Expect(kFin | kAck, 3, 0),
      Wait(100), Expect(kAck | kPsh, 0, 0, "abc"), None(), Wait(50), Send(kAck, 0, 3), None(),
      Wait(199), None(), Wait(1),  // the timer starts again with the ACK, at 200 ms
      Expect(kFin | kAck, 3, 0), Send(kAck, 0, 4), Conns(1), Send(kFin | kAck, 0, 4),
      Expect(kAck, 4, 1), Wait(49), Conns(1), Wait(1), Conns(0)}},
    {"zero window holds data until a window update",
     {Send(kAck, 0, 0, {}, 0), Write("abc"), None(), Send(kAck, 0, 0, {}, 100),
      Expect(kAck | kPsh, 0, 0, "abc"), Send(kAck, 0, 3, {}, 100), None()}},
    {"zero window is probed, less often each time",
     {Send(kAck, 0, 0, {}, 0), Write("abc"), Wait(99), None(), Wait(1),
      Expect(kAck, uint32_t(-1), 0), Wait(199), None(), Wait(1), Expect(kAck, uint32_t(-1), 0),
      Send(kAck, 0, 0, {}, 10), Expect(kAck | kPsh, 0, 0, "abc")}},
    {"a full receive buffer closes the window and reading reopens it",
     {Send(kAck, 0, 0, std::string(1000, 'a')), ExpectWindow(kAck, 0, 1000, 1000),
      Send(kAck, 1000, 0, std::string(1000, 'b')), ExpectWindow(kAck, 0, 2000, 0),
      Send(kAck, 2000, 0, "c"), ExpectWindow(kAck, 0, 2000, 0),
      Read(std::string(1000, 'a') + std::string(1000, 'b')), ExpectWindow(kAck, 0, 2000, 2000),
      None()},
     2000},
    {"three duplicate ACKs retransmit at once",
     {Send(kAck, 0, 0, {}, 60000), Write(std::string(2500, 'x')),
      Expect(kAck, 0, 0, std::string(1000, 'x')), Expect(kAck, 1000, 0, std::string(1000, 'x')),
      Expect(kAck | kPsh, 2000, 0, std::string(500, 'x')), Send(kAck, 0, 0, {}, 60000),
      Send(kAck, 0, 0, {}, 60000), None(), Send(kAck, 0, 0, {}, 60000),
      Expect(kAck, 0, 0, std::string(1000, 'x'))},
     0, false, false, 2, 2000ms},
    {"SACK blocks name the held ranges, newest first",
     {Send(kAck, 10, 0, std::string(10, 'B')), ExpectSack(0, 0, {{10, 20}}),
      Send(kAck, 30, 0, std::string(10, 'D')), ExpectSack(0, 0, {{30, 40}, {10, 20}}),
      Send(kAck, 50, 0, std::string(10, 'F')), ExpectSack(0, 0, {{50, 60}, {30, 40}, {10, 20}}),
      Send(kAck, 70, 0, std::string(10, 'H')),
      ExpectSack(0, 0, {{70, 80}, {50, 60}, {30, 40}, {10, 20}}),
      Send(kAck, 20, 0, std::string(10, 'C')),  // joins two ranges
      ExpectSack(0, 0, {{10, 40}, {70, 80}, {50, 60}}),
      Send(kAck, 0, 0, std::string(10, 'A')), ExpectSack(0, 40, {{70, 80}, {50, 60}}),
      Send(kAck, 40, 0, std::string(10, 'E')), ExpectSack(0, 60, {{70, 80}}),
      Send(kAck, 60, 0, std::string(10, 'G')), ExpectSack(0, 80, {}), None(),
      Read(std::string(10, 'A') + std::string(10, 'B') + std::string(10, 'C') +
           std::string(10, 'D') + std::string(10, 'E') + std::string(10, 'F') +
           std::string(10, 'G') + std::string(10, 'H'))},
     0, true, false, 8},
    {"with timestamps three SACK blocks fit",
     {Send(kAck, 10, 0, "b"), ExpectSack(0, 0, {{10, 11}}), Send(kAck, 20, 0, "c"),
      ExpectSack(0, 0, {{20, 21}, {10, 11}}), Send(kAck, 30, 0, "d"),
      ExpectSack(0, 0, {{30, 31}, {20, 21}, {10, 11}}), Send(kAck, 40, 0, "e"),
      ExpectSack(0, 0, {{40, 41}, {30, 31}, {20, 21}})},
     0, true, true, 8},
    {"out-of-order segments beyond the bound are dropped and not SACKed",
     {Send(kAck, 1, 0, "B"), ExpectSack(0, 0, {{1, 2}}), Send(kAck, 3, 0, "D"),
      ExpectSack(0, 0, {{3, 4}, {1, 2}}), Send(kAck, 5, 0, "F"),
      ExpectSack(0, 0, {{3, 4}, {1, 2}}), Send(kAck, 0, 0, "A"), ExpectSack(0, 2, {{3, 4}}),
      Send(kAck, 2, 0, "C"), ExpectSack(0, 4, {}), Send(kAck, 4, 0, "E"), ExpectSack(0, 5, {}),
      Read("ABCDE")},
     0, true},
    {"only the holes the peer reports are sent again; CUBIC keeps 0.7 of the flight",
     {Send(kAck, 0, 0, {}, 60000), Write(Blocks("abcdef")),
      Expect(kAck, 0, 0, Block('a')), Expect(kAck, 1000, 0, Block('b')),
      Expect(kAck, 2000, 0, Block('c')), Expect(kAck, 3000, 0, Block('d')),
      Expect(kAck, 4000, 0, Block('e')), Expect(kAck | kPsh, 5000, 0, Block('f')),
      SendSack(0, 0, {{1000, 2000}}), None(),
      SendSack(0, 0, {{3000, 4000}, {1000, 2000}}), None(),
      SendSack(0, 0, {{3000, 5000}, {1000, 2000}}),  // three duplicates: recovery
      Expect(kAck, 0, 0, Block('a')), Expect(kAck, 2000, 0, Block('c')), None(),
      SendSack(0, 2000, {{3000, 6000}}), None(),  // partial ACK: 'c' is on its way
      SendSack(0, 6000, {}), None(),
      // The window after the recovery is 0.7 * 6000 = 4200 bytes: four segments.
      Write(Blocks("ghijkl")), Expect(kAck, 6000, 0, Block('g')),
      Expect(kAck, 7000, 0, Block('h')), Expect(kAck, 8000, 0, Block('i')),
      Expect(kAck, 9000, 0, Block('j')), None()},
     0, true, false, 2, 2000ms},
    // RACK: a segment is lost when one sent after it arrived and it is later than that one's
    // round trip (40 ms here) and a reordering window of a quarter of the least round trip.
    {"reordering once seen is waited out: a late segment is not sent again",
     RackSteps({SendSack(0, 9000, {}), None(), Wait(200), None()}), 0, true},
    {"a segment later than the reordering window is lost and sent again",
     RackSteps({Wait(1), Expect(kAck, 5000, 0, Block('f')), None(), SendSack(0, 9000, {}),
                None()}),
     0, true},
    // Tail loss probes: with 'b' and 'c' outstanding and no ACK for two round trips (80 ms),
    // 'c' goes again before the retransmission timeout (120 ms).
    {"a tail loss probe lets RACK find the lost segment before the timeout",
     TlpSteps({Wait(40), SendSack(0, 1000, {{2000, 3000}}), Expect(kAck, 1000, 0, Block('b')),
               None(), SendSack(0, 3000, {}), None()}),
     0, true},
    {"a probe the peer already had leaves the window as it was",
     TlpSteps({Wait(40), SendSack(0, 3000, {{2000, 3000}}), None(), Write(Blocks("def")),
               Expect(kAck, 3000, 0, Block('d')), Expect(kAck, 4000, 0, Block('e')),
               Expect(kAck | kPsh, 5000, 0, Block('f'))}),
     0, true},
    {"a probe that repaired a loss reduces the window",
     TlpSteps({Wait(40), SendSack(0, 3000, {}), None(), Write(Blocks("def")),
               Expect(kAck, 3000, 0, Block('d')), Expect(kAck, 4000, 0, Block('e')), None()}),
     0, true},
    {"PAWS drops a segment with an old timestamp, but not a reset",
     {SendTs(kAck, 0, 0, "new", 200), Expect(kAck, 0, 3), SendTs(kAck, 3, 0, "old", 150),
      Expect(kAck, 0, 3), SendTs(kAck, 3, 0, "two", 201), Expect(kAck, 0, 6), Read("newtwo"),
      SendTs(kRst, 6, 0, {}, 1), None(), Conns(0)},
     0, false, true},
};

TEST(TcpConformanceTest, Table) {
  for (const auto& sc : kScenarios) RunScenario(sc, V4());
}

TEST(TcpConformanceTest, TableOverIpv6) {
  for (const auto& sc : kScenarios) RunScenario(sc, V6());
}

TEST(TcpConformanceTest, SynAckCarriesOptions) {
  struct Case {
    TcpOptions syn;
    uint16_t mtu;
    uint16_t want_mss;
    int want_wscale;
  } cases[] = {
      {{1460, 7, false}, 1500, 1460, 3},  // 256 KiB buffer needs a shift of 3
      {{1460, -1, false}, 1500, 1460, -1},
      {{0, -1, false}, 9000, 8960, -1},
  };
  for (auto& c : cases) {
    Options o;
    o.mtu = c.mtu;
    H h(o);
    h->In(Seg(V4().key, kSyn, 5, 0, 1000, {}, c.syn));
    auto pkt = h->Take();
    ASSERT_TRUE(pkt);
    auto p = Parse(*pkt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tcp.flags, kSyn | kAck);
    EXPECT_EQ(p->tcp.ack, 6u);
    EXPECT_EQ(p->tcp.opts.mss, c.want_mss);
    EXPECT_EQ(p->tcp.opts.wscale, c.want_wscale);
    EXPECT_TRUE(h->conns.empty()) << "handed out only once established";
  }
}

// SACK-permitted and timestamps are used when the client offers them, each on its own, and
// never when it omits them. With timestamps every segment carries the option, TSecr echoes the
// TSval of the latest in-order segment, and data segments leave room for the option.
TEST(TcpConformanceTest, SackAndTimestampsAreAgreedInTheHandshake) {
  struct Case {
    bool sack, ts;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.sack) + std::to_string(c.ts));
    Established e(TestOptions(), [&] {
      TcpOptions o{1000, -1, c.sack};
      o.timestamps = c.ts;
      o.ts_val = 777;
      return o;
    }());
    EXPECT_EQ(e.synack.tcp.opts.sack_permitted, c.sack);
    EXPECT_EQ(e.synack.tcp.opts.timestamps, c.ts);
    if (c.ts) {
      EXPECT_EQ(e.synack.tcp.opts.ts_ecr, 777u);
    }
    TcpOptions later;
    later.timestamps = c.ts;
    later.ts_val = 900;
    later.ts_ecr = e.synack.tcp.opts.ts_val;
    // Out-of-order data: the ACK names it when SACK is on.
    e.h->In(Seg(V4().key, kAck, 2 + 10, e.s0, 60000, "later", later));
    auto ack = e.h->TakeParsed();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp.ack, 2u);
    EXPECT_EQ(ack->tcp.opts.timestamps, c.ts);
    if (c.ts) {
      EXPECT_EQ(ack->tcp.opts.ts_ecr, 778u) << "out-of-order data does not move TS.Recent";
    }
    ASSERT_EQ(ack->tcp.opts.sack_count, c.sack ? 1 : 0);
    if (c.sack) {
      EXPECT_EQ(ack->tcp.opts.sack[0], (SackBlock{12, 17}));
    }
    Write(e, std::string(1500, 'w'));
    auto data = e.h->TakeParsed();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload.size(), c.ts ? 988u : 1000u) << "the MSS less the timestamps";
    EXPECT_EQ(data->tcp.opts.timestamps, c.ts);
  }
}

TEST(TcpConformanceTest, RetransmittedSynGetsSameSynAck) {
  Options o = TestOptions();
  o.tcp_max_syn_retransmits = 2;
  H h(o);
  h->In(Seg(V4().key, kSyn, 5, 0, 1000));
  h->In(Seg(V4().key, kSyn, 5, 0, 1000));
  auto a = h->TakeParsed();
  auto b = h->TakeParsed();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tcp.seq, b->tcp.seq);
  EXPECT_EQ(h->stack->Stats().tcp_connections, 1u);
  // Unanswered, the SYN-ACK is sent again after 100 and 200 more ms, and given up after
  // another 400.
  h->Advance(99ms);
  EXPECT_FALSE(h->Take());
  h->Advance(1ms);
  EXPECT_TRUE(h->Take());
  h->Advance(199ms);
  EXPECT_FALSE(h->Take());
  h->Advance(1ms);
  EXPECT_TRUE(h->Take());
  h->Advance(399ms);
  EXPECT_EQ(h->stack->Stats().tcp_connections, 1u);
  h->Advance(1ms);
  EXPECT_EQ(h->stack->Stats().tcp_connections, 0u);
  EXPECT_FALSE(h->Take());
}

TEST(TcpConformanceTest, RefusedConnections) {
  struct Case {
    Verdict v;
    Endpoints ep;
    uint8_t proto;       // of the answer; 0: none
    uint8_t icmp_type;
  } cases[] = {
      {Verdict::kReset, V4(), kProtoTcp, 0},
      {Verdict::kReset, V6(), kProtoTcp, 0},
      {Verdict::kUnreachable, V4(), kProtoIcmp, 3},
      {Verdict::kUnreachable, V6(), kProtoIcmp6, 1},
      {Verdict::kDrop, V4(), 0, 0},
  };
  for (auto& c : cases) {
    H h(TestOptions());
    h->verdict = c.v;
    h->In(Seg(c.ep.key, kSyn, 77, 0, 1000));
    EXPECT_EQ(h->stack->Stats().tcp_connections, 0u);
    auto pkt = h->Take();
    if (c.proto == 0) {
      EXPECT_FALSE(pkt);
      continue;
    }
    ASSERT_TRUE(pkt);
    auto p = Parse(*pkt);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->proto, c.proto);
    EXPECT_EQ(p->dst, c.ep.key.src);
    EXPECT_EQ(p->src, c.ep.key.dst);
    if (c.proto == kProtoTcp) {
      EXPECT_EQ(p->tcp.flags, kRst | kAck);
      EXPECT_EQ(p->tcp.ack, 78u);
    } else {
      EXPECT_EQ(p->icmp_type, c.icmp_type);
    }
  }
}

TEST(TcpConformanceTest, StraySegmentsAreReset) {
  H h(TestOptions());
  h->In(Seg(V4().key, kAck, 10, 555, 1000));
  auto p = h->TakeParsed();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tcp.flags, kRst);
  EXPECT_EQ(p->tcp.seq, 555u);
  h->In(Seg(V4().key, kRst, 10, 0, 1000));
  EXPECT_FALSE(h->Take()) << "a reset is never answered";
}

TEST(TcpConformanceTest, WindowScaleAppliesAfterHandshake) {
  // The peer offers scale 4 and then advertises 10 (160 bytes): a 300-byte write goes out as
  // 160 bytes only.
  H h(TestOptions());
  auto k = V4().key;
  h->In(Seg(k, kSyn, 1, 0, 65535, {}, TcpOptions{1460, 4, false}));
  auto sa = h->TakeParsed();
  ASSERT_TRUE(sa);
  uint32_t s0 = sa->tcp.seq + 1;
  h->In(Seg(k, kAck, 2, s0, 10));
  ASSERT_EQ(h->conns.size(), 1u);
  auto conn = h->conns[0];
  auto data = std::make_shared<std::string>(300, 'z');
  asio::co_spawn(
      h->io,
      [conn, data]() -> async::Task<void> {
        (void)co_await conn->Write({reinterpret_cast<const std::byte*>(data->data()), data->size()});
      },
      asio::detached);
  h->Poll();
  auto p = h->TakeParsed();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 160u);
  EXPECT_FALSE(h->Take());
}


TEST(TcpConnTest, ConcurrentWritesStayWholeAndInOrder) {
  Options o = TestOptions();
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

  e.conn->SetReadDeadline(net::kNoDeadline);
  read();
  e.h->Poll();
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
  EXPECT_EQ(probe->tcp.seq, e.s0 - 1);
  e.h->In(Seg(V4().key, kAck, 2, e.s0, 60000));  // answered: the connection lives on
  EXPECT_EQ(e.h->stack->Stats().tcp_connections, 1u);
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
  struct Case {
    Answer answer;
    bool ok;
  } cases[] = {{kSynAck, true}, {kReset, false}, {kWrongAck, false}, {kSilence, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.answer));
    Options o = TestOptions();
    o.tcp_max_syn_retransmits = 1;
    H h(o);
    // The peer is the flow's source; the stack dials from its destination.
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
    EXPECT_EQ(syn->tcp.flags, kSyn);
    EXPECT_EQ(syn->dst, k.src);
    EXPECT_EQ(syn->dport, k.sport);
    EXPECT_EQ(syn->sport, k.dport);
    EXPECT_GT(syn->tcp.opts.mss, 0);
    EXPECT_GE(syn->tcp.opts.wscale, 0);
    uint32_t iss = syn->tcp.seq;
    switch (c.answer) {
      case kSynAck:
        h->In(Seg(k, kSyn | kAck, 5000, iss + 1, 1000, {}, TcpOptions{1000, 2, false}));
        break;
      case kReset:
        h->In(Seg(k, kRst | kAck, 0, iss + 1, 0));
        break;
      case kWrongAck: {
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
    EXPECT_EQ(result->has_value(), c.answer == kSynAck || c.answer == kReset);
    h->Advance(1ms);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().has_value(), c.ok);
    if (!c.ok) {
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
    h->In(Seg(k, kAck, 5001 + 100, syn->tcp.seq + 1, 1000, "gap", later));
    auto sack = h->TakeParsed();
    ASSERT_TRUE(sack);
    EXPECT_EQ(sack->tcp.opts.sack_count, agree ? 1 : 0);
    if (agree) {
      EXPECT_EQ(sack->tcp.opts.sack[0], (SackBlock{5101, 5104}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Congestion control

// CUBIC against the formulas of RFC 9438: W(t) = C*(t-K)^3 + W_max with K = cbrt(W_max*(1-b)/C),
// the Reno-friendly estimate, the growth towards W(t+RTT) per ACK, and fast convergence.
TEST(CongestionTest, CubicFollowsTheRfcFormulas) {
  using Clock = CongestionController::Clock;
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
  const double K = std::cbrt(100 * (1 - beta) / C);
  EXPECT_NEAR(c.K(), K, 1e-9);
  EXPECT_NEAR(C * std::pow(0 - K, 3) + 100, 70, 1e-9);
  EXPECT_EQ(c.Cwnd(), uint32_t(w_est * mss));

  // Two seconds in, W(2) is above the estimate: the window grows by (W(2+RTT) - cwnd) / cwnd
  // segments for the segment acknowledged.
  double cw = c.Cwnd() / double(mss);
  w_est += alpha * 1 / cw;
  ASSERT_GT(C * std::pow(2 - K, 3) + 100, w_est);
  double target = C * std::pow(2.1 - K, 3) + 100;
  uint32_t want = c.Cwnd() + uint32_t(std::floor((target - cw) / cw * mss));
  c.OnAck(mss, rtt, at(3));
  EXPECT_EQ(c.Cwnd(), want);
  EXPECT_NEAR(c.WEst(), w_est, 1e-9);

  // At t = K a whole window of ACKs brings it to W(K + RTT), just above W_max.
  c.OnAck(c.Cwnd(), rtt, at(1 + K));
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
  for (uint16_t port = 1; port <= 3; ++port) {
    FlowKey k = V4().key;
    k.sport = port;
    std::vector<uint8_t> d;
    BuildUdp(k, Bytes("x"), d);
    h->In(d);
  }
  EXPECT_EQ(h->flows.size(), 3u);
  EXPECT_EQ(h->stack->Stats().udp_flows, 2u);
  h->Advance(49ms);
  EXPECT_EQ(h->stack->Stats().udp_flows, 2u);
  h->Advance(1ms);
  EXPECT_EQ(h->stack->Stats().udp_flows, 0u);
}

TEST(StackTest, MalformedAndUnknownInputIsCounted) {
  H h(TestOptions());
  std::vector<uint8_t> junk = {0x45, 0, 0, 10};
  h->In(junk);
  auto other = Seg(V4().key, kSyn, 1, 0, 100);
  other[9] = 99;  // a protocol the stack does not speak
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

// ---------------------------------------------------------------------------------------------
// Fragments

// The bytes [begin, end) of the IP payload of `whole` (a packet without extension headers) as a
// fragment at byte offset `at` of datagram `id`.
std::vector<uint8_t> MakeFragment(const std::vector<uint8_t>& whole, size_t begin, size_t end,
                                  size_t at, bool more, uint32_t id) {
  std::vector<uint8_t> f;
  if ((whole[0] >> 4) == 6) {
    end = std::min(end, whole.size() - 40);
    f.assign(whole.begin(), whole.begin() + 40);
    uint8_t fh[8] = {whole[6], 0, uint8_t(at >> 8), uint8_t((at & 0xf8) | (more ? 1 : 0)),
                     uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    f.insert(f.end(), fh, fh + 8);
    f.insert(f.end(), whole.begin() + 40 + ptrdiff_t(begin), whole.begin() + 40 + ptrdiff_t(end));
    f[6] = 44;
    size_t plen = f.size() - 40;
    f[4] = uint8_t(plen >> 8);
    f[5] = uint8_t(plen);
    return f;
  }
  end = std::min(end, whole.size() - 20);
  f.assign(whole.begin(), whole.begin() + 20);
  f.insert(f.end(), whole.begin() + 20 + ptrdiff_t(begin), whole.begin() + 20 + ptrdiff_t(end));
  uint16_t field = uint16_t(at / 8) | (more ? 0x2000 : 0);
  uint8_t fields[6] = {uint8_t(f.size() >> 8), uint8_t(f.size()), uint8_t(id >> 8), uint8_t(id),
                       uint8_t(field >> 8), uint8_t(field)};
  std::copy(fields, fields + 6, f.begin() + 2);
  f[10] = f[11] = 0;
  uint16_t c = Fold(SumWords({f.data(), 20}));
  f[10] = uint8_t(c >> 8);
  f[11] = uint8_t(c);
  return f;
}

// Reads one datagram from a flow, or "<none>".
std::string ReadDatagram(Harness& h, const net::PacketConnPtr& flow) {
  auto got = std::make_shared<std::string>("<none>");
  asio::co_spawn(
      h.io,
      [flow, got]() -> async::Task<void> {
        std::vector<std::byte> buf(70000);
        auto r = co_await flow->ReadFrom(buf);
        if (r) got->assign(reinterpret_cast<const char*>(buf.data()), r->size);
      },
      asio::detached);
  h.Poll();
  return *got;
}

constexpr size_t kEnd = SIZE_MAX;  // to the end of the datagram

struct Piece {
  size_t begin, end;
  bool more;
  uint32_t id = 1;
  size_t at = kEnd;  // the offset the fragment claims; `begin` when kEnd
};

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
    h->In(MakeFragment(whole, 0, 800, 0, true, 7));
    h->In(MakeFragment(whole, 1600, kEnd, 1600, false, 7));
    EXPECT_GT(h->stack->Stats().memory, 0u);
    h->Advance(49ms);
    EXPECT_FALSE(h->Take());
    h->Advance(1ms);
    auto p = h->TakeParsed();
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->icmp_type, ep.key.src.v6 ? 3 : 11);
    EXPECT_EQ(p->icmp_code, 1);
    EXPECT_EQ(p->dst, ep.key.src);
    EXPECT_EQ(p->src, ep.key.dst);
    // The late middle part finds nothing to complete.
    h->In(MakeFragment(whole, 800, 1600, 800, true, 7));
    EXPECT_TRUE(h->flows.empty());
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
    EXPECT_EQ(h->stack->Stats().fragmented, 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// The stack's memory bound

enum class Fill { kUnread, kOutOfOrder };
enum class Probe { kTcp, kUdp, kFragments };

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
    for (uint32_t i = 0; i < 64 && h->stack->Stats().memory < o.memory_limit; ++i) {
      h->In(Seg(ep.key, kAck, c0 + first + i * 1000, s0, 1000, std::string(1000, 'd')));
      filled += 1000;
    }
    ASSERT_GE(h->stack->Stats().memory, o.memory_limit);
    h->out.clear();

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
  h->In(Seg(V4().key, kAck, kClientIsn + 1, sa->tcp.seq + 1, 1000, "unread"));
  std::vector<uint8_t> d;
  BuildUdp(V4().key, Bytes("queued"), d);
  h->In(d);
  EXPECT_GT(h->stack->Stats().memory, 0u);
  h->In(Seg(V4().key, kRst, kClientIsn + 7, 0, 0));
  for (auto& f : h->flows) f->Close();
  h->Poll();
  EXPECT_EQ(h->stack->Stats().tcp_connections, 0u);
  EXPECT_EQ(h->stack->Stats().memory, 0u);
}

}  // namespace
}  // namespace kit::netstack
