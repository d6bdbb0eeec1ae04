// Programs in a network namespace reach servers on loopback through a TUN device whose packets
// are terminated by the userspace stack and relayed: curl and nc to nginx and back with and
// without lost, delayed and reordered packets on the way, iperf3 with many streams both ways
// and over UDP, ping, and dig to unbound, with datagrams large enough to travel in fragments.
// The device runs with segmentation offload, so the kernel's large TCP segments are split on
// the way in. (The kernel here has no netem: loss, delay and reordering are made in-process.)
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/netstack/stack.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "kit/os/tun.h"
#include "kit/os/tun_io.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"

namespace {

namespace asio = boost::asio;
using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::Task;
using kit::netstack::Transport;
using kit::netstack::Verdict;

constexpr uint16_t kRefusedPort = 81;
constexpr uint16_t kDigestPort = 9000;  // answered in-process: the SHA-256 of what arrives

using qv::testing::FileSha256;

// Relays accepted connections and flows to servers on loopback by destination port; refuses
// one port with a reset and answers another in-process.
class ToUpstream : public kit::netstack::Handler {
 public:
  ToUpstream(kit::async::Executor ex, std::map<uint16_t, uint16_t> tcp,
             std::map<uint16_t, uint16_t> udp)
      : ex_(std::move(ex)), tcp_(std::move(tcp)), udp_(std::move(udp)) {}

  kit::async::Task<Verdict> Prepare(Transport, Socksaddr, Socksaddr dst) override {
    co_return dst.Port() == kRefusedPort ? Verdict::kReset : Verdict::kAccept;
  }
  void NewConnection(ConnPtr conn, const Socksaddr&, const Socksaddr& dst) override {
    if (dst.Port() == kDigestPort) {
      kit::async::Spawn(ex_, Digest(std::move(conn)));
      return;
    }
    auto it = tcp_.find(dst.Port());
    if (it == tcp_.end()) {
      conn->Close();
      return;
    }
    kit::async::Spawn(ex_, Serve(std::move(conn), Loopback(it->second)));
  }
  void NewPacketFlow(kit::net::PacketConnPtr flow, const Socksaddr&, const Socksaddr& dst) override {
    auto it = udp_.find(dst.Port());
    if (it == udp_.end()) {
      flow->Close();
      return;
    }
    auto up = kit::net::DialUdp(ex_, Loopback(it->second));
    if (!up) {
      flow->Close();
      Record(kit::Fail(up.error()));
      return;
    }
    kit::async::Spawn(ex_, Datagrams(flow, *up, true));
    kit::async::Spawn(ex_, Datagrams(*up, flow, false));
  }
  kit::Status Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  static Socksaddr Loopback(uint16_t port) {
    return Socksaddr(kit::net::IpAddr::Loopback4(), port);
  }
  Task<void> Serve(ConnPtr in, Socksaddr upstream) {
    auto out = co_await kit::net::DialTcp(kit::async::Context::Background(), upstream);
    if (!out) {
      in->Close();
      Record(kit::Fail(out.error()));
      co_return;
    }
    Record(co_await kit::net::Relay(in, *out));
  }
  // Copies datagrams one way until either side ends or is silent for a while; then both close.
  static Task<void> Datagrams(kit::net::PacketConnPtr from, kit::net::PacketConnPtr to,
                              bool to_upstream) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      from->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(30));
      auto r = co_await from->ReadFrom(buf);
      if (!r) break;
      // Upstream is a connected socket; towards the client the flow's own address is used.
      Socksaddr dest;
      if (to_upstream) dest = r->from;
      std::span<const std::byte> datagram(buf.data(), r->size);
      auto st = co_await to->WriteTo(datagram, dest);
      if (!st) break;
    }
    from->Close();
    to->Close();
  }
  // Reads to the end, answers with the digest and the byte count, and closes.
  Task<void> Digest(ConnPtr in) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owner(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
    EVP_MD_CTX* ctx = owner.get();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<std::byte> buf(64 * 1024);
    size_t total = 0;
    for (;;) {
      auto n = co_await in->Read(buf);
      if (!n) {
        if (!kit::Is(n.error(), kit::ErrEOF)) Record(kit::Fail(n.error()));
        break;
      }
      EVP_DigestUpdate(ctx, buf.data(), *n);
      total += *n;
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string answer = qv::testing::Hex(md, len) + " " + std::to_string(total) + "\n";
    Record(co_await in->Write({reinterpret_cast<const std::byte*>(answer.data()), answer.size()}));
    in->Close();
  }

  void Record(kit::Status st) {
    std::lock_guard lock(mu_);
    if (!st && !kit::IsOrdinaryEnding(st.error())) last_ = st;
  }

  kit::async::Executor ex_;
  std::map<uint16_t, uint16_t> tcp_, udp_;
  std::mutex mu_;
  kit::Status last_;
};

// Reads the device in batches and hands the packets to the stack, losing a share of them.
Task<void> PumpDevice(std::shared_ptr<asio::posix::stream_descriptor> dev,
                      std::shared_ptr<kit::os::TunIo> io, kit::netstack::StackPtr stack,
                      double drop) {
  std::mt19937 rng(11);
  const kit::os::TunIo::Sink input = [&](std::span<const uint8_t> p) {
    if (drop > 0 && std::uniform_real_distribution<>(0, 1)(rng) < drop) return;
    stack->Input(p);
  };
  for (;;) {
    auto [ec] = co_await dev->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (;;) {
      if (!dev->is_open()) co_return;
      auto n = io->ReadBatch(input, 64);
      io->Flush();
      if (!n) co_return;
      if (*n < 64) break;
      co_await asio::post(dev->get_executor(), asio::use_awaitable);
    }
  }
}

// The path between the device and the stack: shares of packets lost in each direction, and a
// delay with jitter (which reorders) for the stack's packets.
struct Case {
  const char* name;
  size_t file_size;
  double drop_out;
  double drop_in;
  int delay_ms;
  int jitter_ms;
};

constexpr const char* kServer = "203.0.113.10";
constexpr const char* kServer6 = "2001:db8::10";

// nginx and the other peers on loopback, a namespace whose default routes lead into a TUN
// device, and the stack on the device's other end.
class TunPath {
 public:
  std::unique_ptr<qv::testing::Peer> nginx, iperf, dns;
  std::string www;  // nginx's root
  std::string big_sha;  // of "big.bin" there
  std::unique_ptr<qv::testing::NetNs> ns;
  kit::async::Runtime rt{1};
  std::shared_ptr<ToUpstream> handler;
  kit::netstack::StackPtr stack;
  std::shared_ptr<asio::posix::stream_descriptor> dev;
  std::shared_ptr<kit::os::TunIo> io;
  std::atomic<uint64_t> dropped{0};

  ~TunPath() {
    if (stack) {
      asio::post(rt.ExecutorAt(0), [s = stack, d = dev, io = io] {
        s->Close();
        io->Detach();
        boost::system::error_code ec;
        d->close(ec);
      });
    }
    rt.Stop();
  }

  // Runs a program inside the namespace, bounded in time.
  kit::Result<qv::testing::CommandResult> Run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns->Name(), "timeout", "90"});
    return qv::testing::RunCommand(argv);
  }

  kit::netstack::Stack::Counters Stats() {
    std::promise<kit::netstack::Stack::Counters> p;
    asio::post(rt.ExecutorAt(0), [&] { p.set_value(stack->Stats()); });
    return p.get_future().get();
  }
};

void OpenPath(TunPath& t, const Case& c, bool with_tools) {
  auto nginx = qv::testing::StartFileSite(c.file_size, t.big_sha);
  ASSERT_TRUE(nginx) << nginx.error().Message();
  t.nginx = std::move(*nginx);
  t.www = t.nginx->Dir() / "www";
  std::map<uint16_t, uint16_t> tcp{{80, t.nginx->Port()}}, udp;
  if (with_tools) {
    qv::testing::PeerOptions po;
    po.program = "iperf3";
    po.args = {"-s", "-B", "127.0.0.1", "-p", "{port}"};
    auto iperf = qv::testing::Peer::Start(po);
    ASSERT_TRUE(iperf) << iperf.error().Message();
    t.iperf = std::move(*iperf);
    qv::testing::UnboundSetup setup;
    // A name with a short answer, and one whose answer only fits a datagram in fragments.
    setup.server_lines = {R"(local-zone: "test.example." static)",
                          R"(local-data: "a.test.example. 60 IN A 192.0.2.7")",
                          "edns-buffer-size: 4096", "max-udp-size: 4096"};
    for (int i = 0; i < 12; ++i) {
      setup.server_lines.push_back(fmt::format(R"(local-data: 'big.test.example. 60 IN TXT "{}{}"')",
                                               i, std::string(200, char('a' + i))));
    }
    auto dns = qv::testing::Peer::Start(qv::testing::UnboundOptions(setup));
    ASSERT_TRUE(dns) << dns.error().Message();
    t.dns = std::move(*dns);
    tcp[5201] = udp[5201] = t.iperf->Port();
    tcp[53] = udp[53] = t.dns->Port();
  }

  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  t.ns = std::move(*ns);
  kit::os::TunOptions to;
  to.name = "qvtun" + std::to_string(::getpid() % 100000);
  to.offload = true;
  auto tun = kit::os::TunDevice::Open(to);
  ASSERT_TRUE(tun) << tun.error().Message();
  const std::string ifname = (*tun)->Name();
  ASSERT_TRUE(qv::testing::RunChecked({"ip", "link", "set", ifname, "netns", t.ns->Name()}));
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "10.77.0.2/24", "dev", ifname},
           {"ip", "-6", "addr", "add", "fd77::2/64", "dev", ifname, "nodad"},
           {"ip", "link", "set", ifname, "mtu", "1500", "up"},
           {"ip", "route", "add", "default", "dev", ifname},
           {"ip", "-6", "route", "add", "default", "dev", ifname},
       }) {
    auto r = t.ns->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }

  auto ex = t.rt.ExecutorAt(0);
  t.handler = std::make_shared<ToUpstream>(ex, tcp, udp);
  t.io = std::make_shared<kit::os::TunIo>((*tun)->Fd(), (*tun)->VnetHeader());
  t.dev = std::make_shared<asio::posix::stream_descriptor>(ex, (*tun)->Release());
  auto rng = std::make_shared<std::mt19937>(7);
  kit::netstack::Options opts;
  opts.mtu = 1500;
  t.stack = kit::netstack::NewStack(
      ex, opts, t.handler,
      [io = t.io, rng, dropped = &t.dropped, c, ex](std::span<const uint8_t> p) {
        if (c.drop_out > 0 && std::uniform_real_distribution<>(0, 1)(*rng) < c.drop_out) {
          ++*dropped;
          return;
        }
        if (c.delay_ms == 0) {
          if (io->Queue(p)) asio::post(ex, [io] { io->Flush(); });
          return;
        }
        int ms = c.delay_ms + std::uniform_int_distribution<>(-c.jitter_ms, c.jitter_ms)(*rng);
        auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(ms));
        auto copy = std::make_shared<std::vector<uint8_t>>(p.begin(), p.end());
        timer->async_wait([timer, copy, io](const boost::system::error_code& ec) {
          if (!ec) io->Write(*copy);
        });
      });
  kit::async::Spawn(ex, PumpDevice(t.dev, t.io, t.stack, c.drop_in));
}

std::string Skip() {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) return why;
  if (!std::filesystem::exists("/dev/net/tun")) return "needs /dev/net/tun";
  for (const char* p : {"nginx", "curl", "nc", "iperf3", "dig", "unbound", "ping"}) {
    if (!qv::testing::HaveProgram(p)) return std::string("needs ") + p;
  }
  return {};
}

class NetstackTunTest : public ::testing::TestWithParam<Case> {};

TEST_P(NetstackTunTest, TransfersKeepTheirDigest) {
  if (auto why = Skip(); !why.empty()) GTEST_SKIP() << why;
  const Case c = GetParam();
  TunPath t;
  OpenPath(t, c, false);
  if (HasFatalFailure()) return;
  const std::string want = t.big_sha;

  auto out_dir = qv::testing::TempDir::Create("qv-netstack");
  ASSERT_TRUE(out_dir);
  const std::string out = *out_dir / "big.bin";
  auto curl = t.Run({"curl", "--silent", "--show-error", "--fail", "--max-time", "120",
                     "--output", out, fmt::format("http://{}/big.bin", kServer)});
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->exit_code, 0) << curl->output << "\n" << t.nginx->Log();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(out, ec), c.file_size);
  EXPECT_EQ(FileSha256(out), want);
  if (c.drop_out > 0) {
    EXPECT_GT(t.dropped.load(), 0u);
  }

  // The other direction, with a half-close: nc sends a file and reads the digest.
  auto up = t.Run({"sh", "-c", fmt::format("nc -N -w 60 {} {} < {}", kServer, kDigestPort,
                                           t.www + "/big.bin")});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->exit_code, 0) << up->output;
  EXPECT_EQ(up->output, want + " " + std::to_string(c.file_size) + "\n");

  // A refused destination fails at once with "connection refused".
  auto refused = t.Run({"curl", "--silent", "--max-time", "10",
                        fmt::format("http://{}:{}/", kServer, kRefusedPort)});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 7) << refused->output;  // couldn't connect

  EXPECT_TRUE(t.handler->Last()) << t.handler->Last().error().Message();
}

INSTANTIATE_TEST_SUITE_P(Paths, NetstackTunTest,
                         ::testing::Values(Case{"Clean", 8u << 20, 0, 0, 0, 0},
                                           Case{"Loss1Percent", 4u << 20, 0.01, 0.01, 0, 0},
                                           Case{"Loss5Percent", 1u << 20, 0.05, 0.05, 0, 0},
                                           Case{"DelayedAndReordered", 1u << 20, 0.01, 0.01,
                                                50, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes the receiving side of an iperf3 run counted (its JSON report).
uint64_t IperfBytes(const std::string& output) {
  // Warnings may come first, on standard error.
  size_t begin = output.find("{\n"), last = output.rfind('}');
  if (begin == std::string::npos || last == std::string::npos || last < begin) return 0;
  auto j = nlohmann::json::parse(output.substr(begin, last - begin + 1), nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  const auto& end = j["end"];
  for (const char* k : {"sum_received", "sum"}) {
    if (end.contains(k) && end[k].contains("bytes")) return end[k]["bytes"].get<uint64_t>();
  }
  return 0;
}

TEST(NetstackTunToolsTest, IperfPingAndDigThroughTheStack) {
  if (auto why = Skip(); !why.empty()) GTEST_SKIP() << why;
  TunPath t;
  OpenPath(t, Case{"Clean", 0, 0, 0, 0, 0}, true);
  if (HasFatalFailure()) return;

  struct Run {
    const char* name;
    std::vector<std::string> argv;
    std::string want;  // in the output; "" for an iperf3 report with bytes
  } runs[] = {
      {"tcp, 16 streams", {"iperf3", "-c", kServer, "-p", "5201", "-P", "16", "-t", "2", "-J"}},
      {"tcp, 16 streams, reverse",
       {"iperf3", "-c", kServer, "-p", "5201", "-P", "16", "-t", "2", "-R", "-J"}},
      {"udp", {"iperf3", "-c", kServer, "-p", "5201", "-u", "-b", "50M", "-t", "2", "-J"}},
      // Datagrams over the MTU: fragments into the stack, and out of it.
      {"udp, fragmented",
       {"iperf3", "-c", kServer, "-p", "5201", "-u", "-l", "4000", "-b", "20M", "-t", "2", "-J"}},
      {"udp, fragmented, reverse",
       {"iperf3", "-c", kServer, "-p", "5201", "-u", "-l", "4000", "-b", "20M", "-t", "2", "-R",
        "-J"}},
      {"ping", {"ping", "-c", "3", "-i", "0.2", "-W", "5", kServer}, " 0% packet loss"},
      {"ping, fragmented", {"ping", "-c", "2", "-s", "3000", "-W", "5", kServer}, " 0% packet loss"},
      {"ping over IPv6, fragmented",
       {"ping", "-6", "-c", "2", "-s", "3000", "-W", "5", kServer6}, " 0% packet loss"},
      {"dig", {"dig", "+short", "+tries=1", "+time=5", "@203.0.113.53", "a.test.example"},
       "192.0.2.7"},
      {"dig over tcp",
       {"dig", "+short", "+tcp", "+tries=1", "+time=5", "@203.0.113.53", "a.test.example"},
       "192.0.2.7"},
      {"dig, answer in fragments",
       {"dig", "+bufsize=4096", "+notcp", "+ignore", "+tries=1", "+time=5", "@203.0.113.53",
        "big.test.example", "TXT"},
       "11" + std::string(200, 'l')},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    auto res = t.Run(r.argv);
    // iperf3's server takes one test at a time and resets a client that comes while it still
    // ends the last one (the client may then report the error in its JSON and still exit 0):
    // try again after a pause.
    auto busy = [&] {
      return r.want.empty() && res && (res->exit_code != 0 || IperfBytes(res->output) == 0);
    };
    for (int i = 0; i < 5 && busy(); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      res = t.Run(r.argv);
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->exit_code, 0) << res->output;
    if (r.want.empty()) {
      EXPECT_GT(IperfBytes(res->output), 0u) << res->output;
    } else {
      EXPECT_NE(res->output.find(r.want), std::string::npos) << res->output;
    }
  }
  auto st = t.Stats();
  EXPECT_GT(st.reassembled, 0u);
  EXPECT_GT(st.fragmented, 0u);
  // (iperf3 ends its connections with resets: the relays' outcomes say nothing here.)
}

}  // namespace
