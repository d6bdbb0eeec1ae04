/*
 * Feeds hand-built TCP segments into a network stack and compares what comes back, segment by
 * segment. A scenario is a list of steps made by small builder functions; RunScenario completes a
 * handshake on a fresh harness, then plays the steps in order as the client, the local application
 * or the clock. Step numbers are relative to the two initial sequence numbers, so the table holds
 * whatever number the stack picks. Output waits in a queue until a step takes it, so the order of
 * the expecting steps matters. The tests at the end cover handshake options, refused connections,
 * stray segments and window scaling.
 */
#include "kit/netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/netstack/test_harness.h"

namespace kit::netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// TCP conformance, driven by crafted segments.

// 1000 bytes of `c`, and such blocks one after another.
std::string Block(char c) { return std::string(1000, c); }
// The scenario client offers an MSS of 1000, so without timestamps a block fills exactly one
// segment and its letter identifies it: in Blocks("abc") the segment at 2000 is 'c'.
std::string Blocks(const std::string& cs) {
  std::string s;
  for (char c : cs) s += Block(c);
  return s;
}

// One action or one expectation. The fields are shared between kinds, so what a number means
// depends on `kind`. The builders below fill the struct by position, so a new field belongs at the
// end.
struct Step {
  enum Kind {
    kSend,          // client segment: flags, seq/ack relative to the handshake, window, data
    kExpect,        // next segment from the stack
    kExpectNone,    // nothing more sent
    kWrite,         // the application writes data
    kCloseWrite,    // the application half-closes
    kClose,         // the application closes
    kRead,          // the application reads data; "<EOF>" the end, "<RESET>" a reset (an
                    // ordinary ending with the system's code), "<ERR>" another error
    kWait,          // time passes on the stack's clock (window = milliseconds)
    kConnections,   // the stack holds `window` connections
  };
  Kind kind;
  uint8_t flags = 0;
  // For kSend, seq counts from the client's first data byte and ack from the stack's; for kExpect
  // it is the other way round. 0 is the first byte after the SYN, and uint32_t(-1) is the number
  // just before it.
  uint32_t seq = 0, ack = 0;
  // Sent as it is in the 16-bit header field for kSend, milliseconds for kWait, a count for
  // kConnections. kExpect does not look at it; the window expected there is want_window.
  uint32_t window = 1000;
  std::string data;
  int64_t want_window = -1;  // kExpect: the advertised window, when not -1
  // SACK blocks relative to the handshake: sent by the client (kSend, the stack's sequence
  // numbers) or expected from the stack (kExpect, exactly these, when the scenario has SACK).
  std::vector<SackBlock> sack = {};
  int64_t ts = -1;  // kSend: TSval when the scenario has timestamps (else the client's clock)
};

// The default window is one full segment, and a later Send with the default shrinks a larger one
// again. Scenarios that expect several segments in flight therefore open with a bare ACK that
// advertises 60000.
Step Send(uint8_t f, uint32_t seq, uint32_t ack, std::string data = {}, uint32_t window = 1000) {
  return {Step::kSend, f, seq, ack, window, std::move(data)};
}
// The advertised window is not checked, but the SACK blocks are: in a scenario with SACK this step
// requires that there are none.
Step Expect(uint8_t f, uint32_t seq, uint32_t ack, std::string data = {}) {
  return {Step::kExpect, f, seq, ack, 0, std::move(data)};
}
// Also requires an empty payload, since `data` stays empty and is compared too.
Step ExpectWindow(uint8_t f, uint32_t seq, uint32_t ack, int64_t window) {
  return {Step::kExpect, f, seq, ack, 0, {}, window};
}
// A bare ACK, with the window kept wide so that only congestion control and loss recovery limit
// what the stack sends next.
Step SendSack(uint32_t seq, uint32_t ack, std::vector<SackBlock> sack, uint32_t window = 60000) {
  return {Step::kSend, kAck, seq, ack, window, {}, -1, std::move(sack)};
}
// The explicit TSval does not move the client's own clock, so a scenario can step back in time
// (200, then 150) without affecting later segments.
Step SendTs(uint8_t f, uint32_t seq, uint32_t ack, std::string data, int64_t ts) {
  return {Step::kSend, f, seq, ack, 1000, std::move(data), -1, {}, ts};
}
// The order of the blocks counts, because the whole list is compared: the block that holds the
// newest segment has to come first.
Step ExpectSack(uint32_t seq, uint32_t ack, std::vector<SackBlock> sack) {
  return {Step::kExpect, kAck, seq, ack, 0, {}, -1, std::move(sack)};
}
// Placed after an Expect, it pins down when output ends. Without it, a surplus segment would stay
// queued and be compared with the next Expect, where the failure is harder to read.
Step None() { return {Step::kExpectNone}; }
Step Write(std::string d) { return {Step::kWrite, 0, 0, 0, 0, std::move(d)}; }
Step CloseWrite() { return {Step::kCloseWrite}; }
Step Close() { return {Step::kClose}; }
// The markers count as text. Read("bye<EOF>") wants 8 characters, so after "bye" it reads once
// more and must meet the end of the stream, while Read("bye") stops without looking further.
Step Read(std::string d) { return {Step::kRead, 0, 0, 0, 0, std::move(d)}; }
Step Wait(uint32_t ms) { return {Step::kWait, 0, 0, 0, ms}; }
Step Conns(uint32_t n) { return {Step::kConnections, 0, 0, 0, n}; }

// The table fills this by position as well: a row ending in `0, false, false, 2, 2000ms` sets
// everything up to the timeout only to reach the last field.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  size_t receive_buffer = 0;  // the stack's default when 0
  bool sack = false;          // the client's SYN offers SACK
  bool ts = false;            // ... and timestamps
  // Counts held segments, not bytes. With 2, "B" and "D" are kept and "F" is dropped; the
  // scenarios that need four separate ranges raise it to 8.
  size_t max_out_of_order = 2;
  // The retransmission timeout.
  std::chrono::milliseconds rto{100};
};

// The letters come in a fixed order, so equal flag sets give equal strings and a failed comparison
// prints something like "SA" instead of a number. Other flag bits are left out and so are not
// compared.
std::string Flags(uint8_t f) {
  std::string s;
  if (f & kSyn) s += 'S';
  if (f & kFin) s += 'F';
  if (f & kRst) s += 'R';
  if (f & kPsh) s += 'P';
  if (f & kAck) s += 'A';
  return s;
}

// Runs one scenario on an established connection (client window scale 0).
void RunScenario(const Scenario& sc, Endpoints ep) {
  // A failed ASSERT returns from this function only: the remaining steps, which build on the
  // failed one, are skipped and the caller's loop goes on with the next scenario.
  SCOPED_TRACE(sc.name);
  Options o = TestOptions();
  if (sc.receive_buffer) o.tcp_receive_buffer = sc.receive_buffer;
  o.tcp_max_out_of_order = sc.max_out_of_order;
  // The initial value applies before a round trip has been measured, and the minimum keeps a short
  // measured one from lowering the timeout. A longer one can still raise it, as to 120 ms in the
  // tail loss scenarios.
  o.tcp_initial_rto = o.tcp_min_rto = sc.rto;
  H h(o);
  // The SYN carries 101 and the ACK that ends the handshake 102, so the 200 in the PAWS scenario
  // counts as newer than both.
  uint32_t ts_clock = 100;  // the client's TSval, one tick per segment
  // The client's options: timestamps when the scenario has them, SACK blocks given.
  auto opts = [&](const std::vector<SackBlock>& sack, int64_t ts, uint32_t s0) {
    TcpOptions t;
    t.timestamps = sc.ts;
    t.ts_val = ts >= 0 ? uint32_t(ts) : ++ts_clock;
    t.sack_count = uint8_t(sack.size());
    // Scenario blocks are relative to the stack's first data byte; the unsigned addition gives the
    // number on the wire even when it wraps past 2^32.
    for (size_t i = 0; i < sack.size(); ++i) t.sack[i] = {s0 + sack[i].start, s0 + sack[i].end};
    return t;
  };
  // The stack's sequence numbers are unknown until its SYN-ACK arrives. The base of 0 does no
  // harm, as there are no blocks to shift.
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
  // Checked in both directions: an option offered must be accepted, and one not offered must not
  // appear.
  ASSERT_EQ(sa->tcp.opts.sack_permitted, sc.sack);
  ASSERT_EQ(sa->tcp.opts.timestamps, sc.ts);
  const uint32_t iss = sa->tcp.seq;
  // A SYN takes one sequence number on each side, so the first data byte is one past each initial
  // number. The step numbers count from these two bases.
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
        // The cast keeps the low 16 bits, so a scenario's window has to stay at or below 65535.
        h->In(Seg(ep.key, st.flags, c0 + st.seq, s0 + st.ack, uint16_t(st.window), st.data,
                  opts(st.sack, st.ts, s0)));
        break;
      case Step::kExpect: {
        auto pkt = h->Take();
        ASSERT_TRUE(pkt) << "expected " << Flags(st.flags);
        auto p = Parse(*pkt);
        ASSERT_TRUE(p) << p.error().what();
        EXPECT_EQ(Flags(p->tcp.flags), Flags(st.flags));
        // Unsigned subtraction undoes the offset even across a wrap. A zero-window probe is sent
        // at s0 - 1, a byte the peer has already acknowledged, and so appears here as uint32_t(-1)
        // with no data.
        EXPECT_EQ(p->tcp.seq - s0, st.seq);
        // The acknowledgment number has no meaning in a segment without the ACK flag.
        if (p->tcp.flags & kAck) {
          EXPECT_EQ(p->tcp.ack - c0, st.ack);
        }
        EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), st.data);
        if (st.want_window >= 0) {
          // This is the raw header field with no scale applied. The scenarios that check it use
          // buffers of 2000 and 20000 bytes, which fit in 16 bits.
          EXPECT_EQ(p->tcp.window, st.want_window);
        }
        EXPECT_EQ(p->tcp.opts.timestamps, sc.ts) << "timestamps on every segment or none";
        if (sc.sack) {
          // Blocks from the stack name the client's bytes, hence c0 here, where the blocks the
          // client sends are shifted by s0.
          std::vector<SackBlock> got;
          for (size_t b = 0; b < p->tcp.opts.sack_count; ++b) {
            got.push_back({p->tcp.opts.sack[b].start - c0, p->tcp.opts.sack[b].end - c0});
          }
          EXPECT_EQ(got, st.sack) << "SACK blocks";
        } else {
          EXPECT_EQ(p->tcp.opts.sack_count, 0) << "no SACK blocks without SACK-permitted";
        }
        // The key is written from the client's side, so in a reply its destination is the source.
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
        // The write may still be waiting for room when this step ends, so the coroutine shares
        // ownership of the bytes it points to.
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
        // Shared with the coroutine, because a read that gets no data is still suspended when this
        // block is left and would otherwise write into dead locals.
        auto got = std::make_shared<std::string>();
        auto done = std::make_shared<bool>(false);
        size_t want = st.data.size();
        asio::co_spawn(
            h->io,
            [conn, got, done, want]() -> async::Task<void> {
              std::byte buf[4096];
              // One Read may return less than wanted, so it loops until the length is reached or
              // the stream ends. Surplus bytes from the last call are kept and make the comparison
              // below fail.
              while (got->size() < want) {
                auto r = co_await conn->Read(buf);
                if (!r) {
                  const Error& err = r.error();
                  *got += Is(err, ErrEOF) ? "<EOF>"
                          : IsCode(err, std::errc::connection_reset) && IsOrdinaryEnding(err)
                              ? "<RESET>"
                              : "<ERR>";
                  break;
                }
                got->append(reinterpret_cast<const char*>(buf), *r);
              }
              *done = true;
            },
            asio::detached);
        h->Poll();
        // The flag turns a read that never completes into a test failure instead of a hang.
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
  // Also reached when a step has closed the connection or a reset has ended it, so Close has to
  // tolerate being repeated.
  conn->Close();
}

// With SACK and round trips of 40 ms: 'b' comes after 'c' and 'd' (the network reorders),
// then 'f' is missing while 'g' to 'i' arrive, 10 ms (the reordering window) ago less 1 ms.
// `then` follows.
std::vector<Step> RackSteps(std::vector<Step> then) {
  // On the clock, 'a' to 'd' leave at 0 and 'e' to 'i' at 40. The SACK at 80 gives a round trip of
  // 40, so 'f' is due at 40 + 40 + 10 = 90 and these steps stop at 89. The late 'b' is needed
  // first: three segments arriving above a hole start recovery at once, as in the CUBIC scenario,
  // unless reordering has been seen.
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
  // On the clock, the segments leave at 0, 'a' is acknowledged at 40 and the probe follows at 40 +
  // 80 = 120, with silence checked at 119. 'b' stays unacknowledged, and the steps in `then`
  // decide whether it, the original 'c' or the probe arrived.
  std::vector<Step> steps = {
      Send(kAck, 0, 0, {}, 60000), Write(Blocks("abc")), Expect(kAck, 0, 0, Block('a')),
      Expect(kAck, 1000, 0, Block('b')), Expect(kAck | kPsh, 2000, 0, Block('c')), Wait(40),
      SendSack(0, 1000, {}), None(), Wait(79), None(), Wait(1),
      Expect(kAck | kPsh, 2000, 0, Block('c'))};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

// Each row gets its own stack, so their order does not matter. A FIN takes one sequence number:
// after "abc" it sits at 3 and is acknowledged by 4. TIME-WAIT lasts 50 ms here, so Wait(49) still
// finds the connection and Wait(1) more does not. Timestamps use 12 of the 40 option bytes, which
// leaves room for three SACK blocks (2 + 3 * 8 = 26) but not four (34). A SACK block below the
// acknowledgment number reports a duplicate, which is how the stack learns that a probe was not
// needed. With a 2000 ms timeout, resends come from ACKs alone.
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
     {Send(kRst, 0, 0), None(), Read("<RESET>"), Conns(0)}},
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
    {"a reader that keeps up costs the peer no window updates",
     {Send(kAck, 0, 0, Block('a')), ExpectWindow(kAck, 0, 1000, 19000),
      Send(kAck, 1000, 0, Block('b')), ExpectWindow(kAck, 0, 2000, 18000),
      Send(kAck, 2000, 0, Block('c')), ExpectWindow(kAck, 0, 3000, 17000), Read(Blocks("abc")),
      None(), Send(kAck, 3000, 0, Block('d')), ExpectWindow(kAck, 0, 4000, 19000)},
     20000},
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

// The expected numbers are the same as over IPv4, because the client's MSS of 1000 limits the
// segments and not the larger IPv6 header.
TEST(TcpConformanceTest, TableOverIpv6) {
  for (const auto& sc : kScenarios) RunScenario(sc, V6());
}

TEST(TcpConformanceTest, SynAckCarriesOptions) {
  struct Case {
    TcpOptions syn;
    uint16_t mtu;
    // Follows from the MTU less 40 bytes of IPv4 and TCP headers, 1500 - 40 = 1460 and 9000 - 40 =
    // 8960, whatever MSS the client named.
    uint16_t want_mss;
    // -1 means no option: a SYN without window scaling must be answered without it. Otherwise it
    // is the smallest shift that can express the buffer: 65535 << 2 is 262140, just short of
    // 262144, so 3.
    int want_wscale;
  } cases[] = {
      {{1460, 7, false}, 1500, 1460, 3},  // 256 KiB buffer needs a shift of 3
      {{1460, -1, false}, 1500, 1460, -1},
      {{0, -1, false}, 9000, 8960, -1},
  };
  for (auto& c : cases) {
    // Plain defaults and not TestOptions, since the expected shift depends on the default receive
    // buffer.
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
    // The segment above carried 900, but it lies beyond the hole, so the echo stays at 778 from
    // the last segment that was in order.
    if (c.ts) {
      EXPECT_EQ(ack->tcp.opts.ts_ecr, 778u) << "out-of-order data does not move TS.Recent";
    }
    ASSERT_EQ(ack->tcp.opts.sack_count, c.sack ? 1 : 0);
    if (c.sack) {
      EXPECT_EQ(ack->tcp.opts.sack[0], (SackBlock{12, 17}));
    }
    // More than one MSS, so the first segment is a full one in all four cases.
    Write(e, std::string(1500, 'w'));
    auto data = e.h->TakeParsed();
    ASSERT_TRUE(data);
    // The timestamp option is 10 bytes, padded to 12: 1000 - 12 = 988.
    EXPECT_EQ(data->payload.size(), c.ts ? 988u : 1000u) << "the MSS less the timestamps";
    EXPECT_EQ(data->tcp.opts.timestamps, c.ts);
  }
}

TEST(TcpConformanceTest, RetransmittedSynGetsSameSynAck) {
  Options o = TestOptions();
  // With the timeout doubling from 100 ms, the two resends fall at 100 and 300 ms and the
  // half-open connection is removed at 700 ms. It counts in tcp_connections until then.
  o.tcp_max_syn_retransmits = 2;
  H h(o);
  h->In(Seg(V4().key, kSyn, 5, 0, 1000));
  h->In(Seg(V4().key, kSyn, 5, 0, 1000));
  auto a = h->TakeParsed();
  auto b = h->TakeParsed();
  ASSERT_TRUE(a && b);
  // The second SYN has to find the existing half-open connection. A new initial number would make
  // the client's ACK of the first SYN-ACK invalid.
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
  // Giving up is silent: no reset goes to a client that never answered.
  EXPECT_FALSE(h->Take());
}

TEST(TcpConformanceTest, RefusedConnections) {
  struct Case {
    Verdict v;
    Endpoints ep;
    uint8_t proto;       // of the answer; 0: none
    // Looked at only when the answer is not TCP. Destination Unreachable is type 3 in ICMP and
    // type 1 in ICMPv6.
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
    // Has to be set before the SYN goes in, as the answer is taken right after it.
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
      // The refused SYN at 77 takes one sequence number, so the reset acknowledges 78; the client
      // accepts a reset in this state only if it acknowledges its SYN.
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
  // The stray segment carries an ACK, so the reset takes its sequence number from there and needs
  // no ACK flag itself. A refused SYN has no such number, which is why its reset acknowledges
  // instead.
  EXPECT_EQ(p->tcp.seq, 555u);
  // Answering a reset with another could keep two endpoints resetting each other without end.
  h->In(Seg(V4().key, kRst, 10, 0, 1000));
  EXPECT_FALSE(h->Take()) << "a reset is never answered";
}

TEST(TcpConformanceTest, WindowScaleAppliesAfterHandshake) {
  // The peer offers scale 4 and then advertises 10 (160 bytes): a 300-byte write goes out as
  // 160 bytes only.
  H h(TestOptions());
  auto k = V4().key;
  // The window in a SYN is never scaled, so 65535 is taken literally. The shift of 4 counts from
  // the next segment on, where 10 means 10 << 4 = 160.
  h->In(Seg(k, kSyn, 1, 0, 65535, {}, TcpOptions{1460, 4, false}));
  auto sa = h->TakeParsed();
  ASSERT_TRUE(sa);
  uint32_t s0 = sa->tcp.seq + 1;
  h->In(Seg(k, kAck, 2, s0, 10));
  ASSERT_EQ(h->conns.size(), 1u);
  auto conn = h->conns[0];
  // The write cannot be sent in full, so the coroutine may outlast the code below and shares
  // ownership of its bytes; its result is ignored for the same reason.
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
  // The other 140 bytes must wait for the peer to open its window again.
  EXPECT_FALSE(h->Take());
}

}  // namespace
}  // namespace kit::netstack
