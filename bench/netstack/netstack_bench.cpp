// The userspace stack's costs:
// - memory per idle TCP connection: connections opened by crafted segments (options as Linux
//   sends them: MSS, window scale, SACK-permitted, timestamps), each after a small exchange in
//   both directions, then held idle by the handler. Reports the RSS growth per connection,
//   measured in a fresh process.
// - one bulk TCP transfer between two stacks joined back to back on one loop, each end's
//   packets handed to the other in batches as a device pump does: the stack's own CPU per byte
//   on both ends, without a kernel in the way. Checksums are left to the "device" as with a
//   TUN device that offloads them.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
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
    k.src = Ip::FromAddr(*kit::net::IpAddr::Parse("10.1." + std::to_string(i / 250) + "." +
                                                  std::to_string(i % 250 + 1)));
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

// One direction of the back-to-back link: the packets one stack sent, handed to the other stack
// together once the current work on the loop is done.
struct Link {
  asio::io_context* io = nullptr;
  StackPtr to;
  std::vector<std::vector<uint8_t>> queued;  // capacity kept between batches
  size_t n = 0;
  bool posted = false;

  void Send(std::span<const uint8_t> p) {
    if (n == queued.size()) queued.emplace_back();
    queued[n++].assign(p.begin(), p.end());
    if (posted) return;
    posted = true;
    asio::post(*io, [this] {
      posted = false;
      // The stack may queue more while it takes these: they wait for the next batch.
      size_t count = n;
      std::vector<std::vector<uint8_t>> batch;
      batch.swap(queued);
      n = 0;
      {
        Stack::Batch one(*to);  // as the device pump hands over a batch
        for (size_t i = 0; i < count; ++i) to->InputVerified(batch[i]);
      }
      if (queued.empty()) queued.swap(batch);
    });
  }
};

class Sink : public Handler {
 public:
  kit::async::Task<Verdict> Prepare(Transport, kit::net::Socksaddr, kit::net::Socksaddr) override {
    co_return Verdict::kAccept;
  }
  void NewConnection(kit::net::ConnPtr c, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {
    kit::async::Spawn(ex, [](kit::net::ConnPtr c, Sink* self) -> kit::async::Task<void> {
      std::vector<std::byte> buf(64 * 1024);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        self->received += *n;
      }
      self->done = true;
      c->Close();
    }(c, this));
  }
  void NewPacketFlow(kit::net::PacketConnPtr, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {}
  asio::any_io_executor ex;
  uint64_t received = 0;
  bool done = false;
};

class Refuser : public Handler {
 public:
  kit::async::Task<Verdict> Prepare(Transport, kit::net::Socksaddr, kit::net::Socksaddr) override {
    co_return Verdict::kDrop;
  }
  void NewConnection(kit::net::ConnPtr, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {}
  void NewPacketFlow(kit::net::PacketConnPtr, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {}
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Transfer {
  double mib_per_s = 0;
  double cpu_ns_per_kib = 0;
};

// Sends `bytes` from a connection dialled on one stack to a reader on the other.
Transfer BackToBack(uint64_t bytes) {
  asio::io_context io;
  auto sink = std::make_shared<Sink>();
  sink->ex = io.get_executor();
  Options o;
  o.tcp_checksum_offload = true;
  o.tcp_receive_buffer = o.tcp_send_buffer = 1 << 20;
  Link up, down;
  up.io = down.io = &io;
  auto client = NewStack(io.get_executor(), o, std::make_shared<Refuser>(),
                         [&](std::span<const uint8_t> p) { up.Send(p); });
  auto server =
      NewStack(io.get_executor(), o, sink, [&](std::span<const uint8_t> p) { down.Send(p); });
  up.to = server;
  down.to = client;
  bool written = false;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  kit::async::Spawn(io.get_executor(),
                    [](StackPtr client, uint64_t bytes, bool* written) -> kit::async::Task<void> {
                      auto local = *kit::net::Socksaddr::Parse("10.0.0.2:40000");
                      auto remote = *kit::net::Socksaddr::Parse("198.51.100.10:443");
                      auto conn = co_await client->Dial(local, remote);
                      if (!conn) co_return;
                      std::vector<std::byte> chunk(64 * 1024, std::byte{'x'});
                      for (uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
                        if (!co_await (*conn)->Write(chunk)) co_return;
                      }
                      (void)(*conn)->CloseWrite();
                      *written = true;
                    }(client, bytes, &written));
  while (!sink->done && io.run_one()) {
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  Transfer t;
  if (written && sink->received == bytes) {
    t.mib_per_s = double(bytes) / (1 << 20) / secs;
    t.cpu_ns_per_kib = cpu * 1e9 / (double(bytes) / 1024);
  }
  client->Close();
  server->Close();
  io.poll();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // "transfer": only the transfer (for profiling it).
  const bool transfer_only = argc > 1 && std::string(argv[1]) == "transfer";
  constexpr int kIdle = 10000;
  if (!transfer_only) {
    std::printf(
        "memory per idle TCP connection of the userspace stack (%d connections, RSS growth):\n",
        kIdle);
    std::printf("  %.0f bytes (aim < 8192)\n",
                qv::bench::InFreshProcess([] { return IdleBytesPerConnection(kIdle); }));
  }
  // The machine may be busy: the best of a few runs is what the stack can do, the median what
  // it did.
  constexpr uint64_t kBulk = 1ull << 30;
  constexpr int kRuns = 5;
  std::printf("bulk TCP transfer between two userspace stacks on one loop (%llu MiB, %d runs):\n",
              static_cast<unsigned long long>(kBulk >> 20), kRuns);
  std::vector<double> rate, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const Transfer t = BackToBack(kBulk);
    if (t.mib_per_s == 0) {
      std::printf("  the transfer did not complete\n");
      return 1;
    }
    rate.push_back(t.mib_per_s);
    cpu.push_back(t.cpu_ns_per_kib);
  }
  std::printf("  best %.0f MiB/s, %.0f ns of CPU per KiB (both ends)\n",
              *std::max_element(rate.begin(), rate.end()),
              *std::min_element(cpu.begin(), cpu.end()));
  std::printf("  median %.0f MiB/s, %.0f ns of CPU per KiB\n", qv::bench::Median(rate),
              qv::bench::Median(cpu));
  return 0;
}
