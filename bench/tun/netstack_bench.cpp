// Memory of an idle TCP connection in the userspace stack: connections are opened by crafted
// handshakes on a stack with no device behind it, and the heap growth per connection is
// measured in a fresh process, next to the stack's own count against its memory bound.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"

namespace {

namespace ns = kit::netstack;

class Holder : public ns::Handler {
 public:
  ns::Verdict Prepare(ns::Transport, const kit::net::Socksaddr&,
                      const kit::net::Socksaddr&) override {
    return ns::Verdict::kAccept;
  }
  void NewConnection(kit::net::ConnPtr c, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {
    conns.push_back(std::move(c));
  }
  void NewPacketFlow(kit::net::PacketConnPtr f, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {
    f->Close();
  }
  std::vector<kit::net::ConnPtr> conns;
};

size_t HeapInUse() { return mallinfo2().uordblks; }

struct Figures {
  double heap_per_conn = 0;
  double counted_per_conn = 0;
};

// Opens `n` connections (after `warm` for warm-up) and measures what they hold.
Figures IdleConnections(int warm, int n) {
  boost::asio::io_context io;
  auto holder = std::make_shared<Holder>();
  uint32_t synack_seq = 0;
  auto stack = ns::NewStack(io.get_executor(), ns::Options{}, holder,
                            [&](std::span<const uint8_t> p) {
                              if (auto q = ns::Parse(p)) synack_seq = q->tcp.seq;
                            });
  ns::FlowKey k{ns::Ip::FromAddr(*kit::net::IpAddr::Parse("10.0.0.2")),
                ns::Ip::FromAddr(*kit::net::IpAddr::Parse("198.51.100.1")), 0, 443};
  std::vector<uint8_t> pkt;
  auto open = [&](int i) {
    k.src.b[2] = uint8_t(i >> 16);
    k.sport = uint16_t(i);
    ns::TcpSegment s;
    s.key = k;
    s.seq = 1000;
    s.flags = ns::kSyn;
    s.window = 65535;
    s.opts = {1460, 7, true};
    pkt.clear();
    ns::BuildTcp(s, pkt);
    stack->Input(pkt);
    s.seq = 1001;
    s.ack = synack_seq + 1;
    s.flags = ns::kAck;
    s.opts = {};
    pkt.clear();
    ns::BuildTcp(s, pkt);
    stack->Input(pkt);
    io.poll();
    io.restart();
  };
  for (int i = 0; i < warm; ++i) open(i);
  holder->conns.reserve(size_t(warm + n));
  size_t heap0 = HeapInUse(), counted0 = stack->Stats().memory;
  for (int i = warm; i < warm + n; ++i) open(i);
  Figures f;
  f.heap_per_conn = double(HeapInUse() - heap0) / n;
  f.counted_per_conn = double(stack->Stats().memory - counted0) / n;
  stack->Close();
  io.poll();
  return f;
}

void BM_NetstackIdleConnection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    // The heap figure comes from a fresh process, so that memory freed earlier hides nothing.
    f.heap_per_conn = qv::bench::InFreshProcess([&] { return IdleConnections(200, n).heap_per_conn; });
    f.counted_per_conn = IdleConnections(200, 1000).counted_per_conn;
  }
  state.counters["heap_bytes_per_conn"] = f.heap_per_conn;
  state.counters["counted_bytes_per_conn"] = f.counted_per_conn;
}
BENCHMARK(BM_NetstackIdleConnection)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
