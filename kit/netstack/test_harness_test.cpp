/*
 * Plays both ends around a stack under test: crafted packets go in through `In`, and what the
 * stack sends collects in `out` until `Take` or `TakeParsed` removes it, oldest first. Accepted
 * connections and flows collect in `conns` and `flows`. Nothing runs by itself: the loop turns
 * inside `In`, `Poll`, `Advance` and `Answer`, and the clock moves in `Advance`. `Start` must come
 * before any of these, which `H` sees to.
 */
#include "kit/netstack/test_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>

#include "kit/async/event.h"

namespace kit::netstack::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Ip MakeIp(const char* text) { return Ip::FromAddr(*net::IpAddr::Parse(text)); }

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Needs the harness to be owned by a shared_ptr already, since it passes itself on as the handler.
// The harness's own clock replaces any clock set in `o`.
void Harness::Start(Options o) {
  o.clock = clock;
  stack = NewStack(io.get_executor(), o, shared_from_this(),
                   [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
}

struct Harness::Held {
  async::Event answered;
  Verdict verdict = Verdict::kAccept;
};

async::Task<Verdict> Harness::Prepare(Transport, net::Socksaddr, net::Socksaddr) {
  ++asked;
  if (!hold) co_return verdict;
  auto h = std::make_shared<Held>();
  // Queue and coroutine share the entry, so it outlives its removal in `Answer`.
  held.push_back(h);
  co_await h->answered.Wait();
  co_return h->verdict;
}

bool Harness::Answer(Verdict v) {
  if (held.empty()) return false;
  auto h = std::move(held.front());
  held.pop_front();
  // Set before the event, because the woken coroutine reads it.
  h->verdict = v;
  h->answered.Set();
  Poll();
  return true;
}

void Harness::NewConnection(net::ConnPtr c, const net::Socksaddr&, const net::Socksaddr&) {
  conns.push_back(std::move(c));
}

void Harness::NewPacketFlow(net::PacketConnPtr f, const net::Socksaddr&, const net::Socksaddr&) {
  flows.push_back(std::move(f));
}

void Harness::In(const std::vector<uint8_t>& pkt) {
  stack->Input(pkt);
  io.poll();
  // A poll that runs out of work leaves the io_context stopped; without the restart the next poll
  // would run nothing.
  io.restart();
}

void Harness::Poll() {
  clock->Advance({});
  io.poll();
  io.restart();
}

void Harness::Advance(std::chrono::milliseconds d) {
  for (auto i = 0ms; i < d; i += 1ms) {
    clock->Advance(1ms);
    Poll();
  }
}

Result<Parsed> Harness::TakeParsed() {
  auto p = Take();
  if (!p) return Fail("no packet sent");
  // The packet is stored before parsing because the result may point into it; growing a deque at
  // its end leaves earlier packets in place.
  kept.push_back(std::move(*p));
  return Parse(kept.back());
}

std::optional<std::vector<uint8_t>> Harness::Take() {
  if (out.empty()) return std::nullopt;
  auto p = std::move(out.front());
  out.erase(out.begin());
  return p;
}

H::H(Options o) : h_(std::make_shared<Harness>()) { h_->Start(o); }

H::~H() {
  h_->stack->Close();
  h_->Poll();
}

Endpoints V4() { return {{MakeIp("10.0.0.2"), MakeIp("93.184.216.34"), 40000, 443}}; }
Endpoints V6() { return {{MakeIp("fd00::2"), MakeIp("2001:db8::1"), 40000, 443}}; }

std::vector<uint8_t> Seg(const FlowKey& k, uint8_t flags, uint32_t seq, uint32_t ack,
                         uint16_t window, const std::string& data, TcpOptions opts) {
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

Options TestOptions() {
  Options o;
  o.tcp_max_out_of_order = 2;
  o.tcp_time_wait = 50ms;
  o.tcp_initial_rto = 100ms;
  o.tcp_min_rto = 100ms;
  return o;
}

Established::Established(Options o, TcpOptions syn) : h(o) {
  h->In(Seg(V4().key, kSyn, 1, 0, 60000, {}, syn));
  auto sa = h->TakeParsed();
  synack = *sa;
  // The SYN takes one sequence number, so the stack's first data byte is one past its ISN;
  // likewise the client's ACK below uses 2 after ISN 1.
  s0 = sa->tcp.seq + 1;
  TcpOptions ack;
  ack.timestamps = syn.timestamps;
  ack.ts_val = syn.ts_val + 1;
  ack.ts_ecr = sa->tcp.opts.ts_val;
  h->In(Seg(V4().key, kAck, 2, s0, 60000, {}, ack));
  conn = h->conns.at(0);
}

std::vector<uint8_t> MakeFragment(const std::vector<uint8_t>& whole, size_t begin, size_t end,
                                  size_t at, bool more, uint32_t id) {
  std::vector<uint8_t> f;
  if ((whole[0] >> 4) == 6) {
    end = std::min(end, whole.size() - 40);
    f.assign(whole.begin(), whole.begin() + 40);
    // `at` must be a multiple of 8. The low bits of the offset field hold the flags: 1480 with
    // more to follow gives bytes 0x05, 0xC9.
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
  // IPv4 counts the offset in units of 8 bytes: 1480 becomes 185, and with the more-fragments bit
  // the field is 0x20B9.
  uint16_t field = uint16_t(at / 8) | (more ? 0x2000 : 0);
  uint8_t fields[6] = {uint8_t(f.size() >> 8), uint8_t(f.size()), uint8_t(id >> 8), uint8_t(id),
                       uint8_t(field >> 8), uint8_t(field)};
  std::copy(fields, fields + 6, f.begin() + 2);
  // The checksum is summed over the header with its own field zero.
  f[10] = f[11] = 0;
  uint16_t c = Fold(SumWords({f.data(), 20}));
  f[10] = uint8_t(c >> 8);
  f[11] = uint8_t(c);
  return f;
}

void Write(Established& e, std::string text) {
  // The write may still be pending on return, so the coroutine shares ownership of the text.
  auto data = std::make_shared<std::string>(std::move(text));
  asio::co_spawn(
      e.h->io,
      [conn = e.conn, data]() -> async::Task<void> {
        (void)co_await conn->Write({reinterpret_cast<const std::byte*>(data->data()), data->size()});
      },
      asio::detached);
  e.h->Poll();
}

}  // namespace kit::netstack::testing
