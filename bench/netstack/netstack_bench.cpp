// Memory per idle TCP connection of the userspace stack: connections opened by crafted
// segments (options as Linux sends them: MSS, window scale, SACK-permitted, timestamps), each
// after a small exchange in both directions, then held idle by the handler. Reports the RSS
// growth per connection, measured in a fresh process.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"

namespace {

namespace asio = boost::asio;
using namespace kit::netstack;

class Holder : public Handler {
 public:
  kit::async::Task<Verdict> Prepare(Transport, kit::net::Socksaddr, kit::net::Socksaddr) override {
    co_return Verdict::kAccept;
  }
  void NewConnection(kit::net::ConnPtr c, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {
    conns.push_back(c);
    // Answers one request and stays open.
    asio::co_spawn(
        ex,
        [c]() -> kit::async::Task<void> {
          std::byte buf[256];
          auto n = co_await c->Read(buf);
          if (n) (void)co_await c->Write({buf, *n});
        },
        asio::detached);
  }
  void NewPacketFlow(kit::net::PacketConnPtr, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {}
  asio::any_io_executor ex;
  std::vector<kit::net::ConnPtr> conns;
};

std::vector<uint8_t> Segment(const FlowKey& k, uint8_t flags, uint32_t seq, uint32_t ack,
                             TcpOptions o, const std::string& data = {}) {
  TcpSegment s;
  s.key = k;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = 65535;
  s.opts = o;
  s.payload = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  std::vector<uint8_t> out;
  BuildTcp(s, out);
  return out;
}

double IdleBytesPerConnection(int n) {
  asio::io_context io;
  auto holder = std::make_shared<Holder>();
  holder->ex = io.get_executor();
  uint32_t last_seq = 0, last_ts = 0;
  Options o;
  o.tcp_max_connections = size_t(n) + 1000;
  auto stack = NewStack(io.get_executor(), o, holder, [&](std::span<const uint8_t> p) {
    if (auto q = Parse(p)) {
      last_seq = q->tcp.seq + uint32_t(q->payload.size());
      last_ts = q->tcp.opts.ts_val;
    }
  });
  auto open = [&](int i) {
    FlowKey k;
    k.src = Ip::FromAddr(*kit::net::IpAddr::Parse(
        "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
    k.dst = Ip::FromAddr(*kit::net::IpAddr::Parse("198.51.100.10"));
    k.sport = 40000;
    k.dport = 443;
    TcpOptions syn{1460, 7, true};
    syn.timestamps = true;
    syn.ts_val = 1;
    stack->Input(Segment(k, kSyn, 1000, 0, syn));
    io.poll();
    uint32_t s0 = last_seq + 1;
    TcpOptions t;
    t.timestamps = true;
    t.ts_val = 2;
    t.ts_ecr = last_ts;
    stack->Input(Segment(k, kAck, 1001, s0, t));
    io.poll();
    std::string request(100, 'q');
    stack->Input(Segment(k, kAck | kPsh, 1001, s0, t, request));
    io.poll();
    t.ts_val = 3;
    t.ts_ecr = last_ts;
    stack->Input(Segment(k, kAck, 1101, last_seq, t));  // the answer is acknowledged
    io.poll();
    io.restart();
  };
  for (int i = 0; i < 200; ++i) open(i);
  size_t before = qv::bench::RssBytes();
  for (int i = 200; i < 200 + n; ++i) open(i);
  size_t after = qv::bench::RssBytes();
  double per = double(after - before) / n;
  if (stack->Stats().tcp_connections != size_t(200 + n)) per = -1;
  stack->Close();
  io.poll();
  return per;
}

}  // namespace

int main() {
  constexpr int kIdle = 10000;
  std::printf("memory per idle TCP connection of the userspace stack (%d connections, RSS growth):\n",
              kIdle);
  std::printf("  %.0f bytes (aim < 8192)\n",
              qv::bench::InFreshProcess([] { return IdleBytesPerConnection(kIdle); }));
  return 0;
}
