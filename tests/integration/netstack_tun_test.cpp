// curl in a network namespace fetches a large file from nginx on loopback through a TUN device
// whose packets are terminated by the userspace stack and relayed to nginx, with and without
// lost packets on the way.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "kit/async/runtime.h"
#include "kit/netstack/stack.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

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

// A TUN device, closed with the object; the interface goes with its descriptor.
class Tun {
 public:
  static kit::Result<Tun> Open(const std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kit::Fail(kit::Error("open /dev/net/tun", {errno, std::system_category()}));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int err = errno;
      ::close(fd);
      return kit::Fail(kit::Error("TUNSETIFF", {err, std::system_category()}));
    }
    return Tun(fd);
  }
  Tun(Tun&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Tun() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Hands the descriptor to an Asio object that closes it from then on.
  int Release() { return std::exchange(fd_, -1); }

 private:
  explicit Tun(int fd) : fd_(fd) {}
  int fd_;
};

// Relays every accepted connection to nginx; refuses one port with a reset.
class ToUpstream : public kit::netstack::Handler {
 public:
  ToUpstream(kit::async::Executor ex, Socksaddr upstream)
      : ex_(std::move(ex)), upstream_(std::move(upstream)) {}

  Verdict Prepare(Transport, const Socksaddr&, const Socksaddr& dst) override {
    return dst.Port() == kRefusedPort ? Verdict::kReset : Verdict::kAccept;
  }
  void NewConnection(ConnPtr conn, const Socksaddr&, const Socksaddr& dst) override {
    if (dst.Port() == kDigestPort) {
      kit::async::Spawn(ex_, Digest(std::move(conn)));
    } else {
      kit::async::Spawn(ex_, Serve(std::move(conn)));
    }
  }
  void NewPacketFlow(kit::net::PacketConnPtr flow, const Socksaddr&, const Socksaddr&) override {
    flow->Close();
  }
  kit::Status Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  Task<void> Serve(ConnPtr in) {
    auto out = co_await kit::net::DialTcp(kit::async::Context::Background(), upstream_);
    if (!out) {
      in->Close();
      Record(kit::Fail(out.error()));
      co_return;
    }
    Record(co_await kit::net::Relay(in, *out));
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
  Socksaddr upstream_;
  std::mutex mu_;
  kit::Status last_;
};

Task<void> PumpDevice(std::shared_ptr<asio::posix::stream_descriptor> dev,
                      kit::netstack::StackPtr stack, double drop) {
  std::vector<uint8_t> buf(65536);
  std::mt19937 rng(11);
  for (;;) {
    auto [ec, n] = co_await dev->async_read_some(asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (drop > 0 && std::uniform_real_distribution<>(0, 1)(rng) < drop) continue;
    stack->Input({buf.data(), n});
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

class NetstackTunTest : public ::testing::TestWithParam<Case> {};

TEST_P(NetstackTunTest, CurlInNamespaceReachesNginxThroughTheStack) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!qv::testing::HaveProgram("nginx") || !qv::testing::HaveProgram("curl")) {
    GTEST_SKIP() << "needs nginx and curl";
  }
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  const Case c = GetParam();

  qv::testing::NginxSite site;
  site.server = "    root {dir}/www;\n";
  auto peer_result = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(peer_result) << peer_result.error().Message();
  auto& peer = *peer_result;
  const std::string www = peer->Dir() / "www";
  std::filesystem::create_directories(www);
  namespace fs = std::filesystem;
  fs::permissions(peer->Dir().Path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  const std::string want = qv::testing::WriteGenerated(www + "/big.bin", c.file_size);

  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const std::string ifname = "qvtun" + std::to_string(::getpid() % 100000);
  auto tun = Tun::Open(ifname);
  ASSERT_TRUE(tun) << tun.error().Message();
  ASSERT_TRUE(qv::testing::RunChecked({"ip", "link", "set", ifname, "netns", (*ns)->Name()}));
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "10.77.0.2/24", "dev", ifname},
           {"ip", "link", "set", ifname, "mtu", "1500", "up"},
           {"ip", "route", "add", "default", "dev", ifname},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }

  kit::async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto handler = std::make_shared<ToUpstream>(ex, Socksaddr(kit::net::IpAddr::Loopback4(),
                                                            peer->Port()));
  auto dev = std::make_shared<asio::posix::stream_descriptor>(ex, tun->Release());
  int fd = dev->native_handle();
  auto rng = std::make_shared<std::mt19937>(7);
  std::atomic<uint64_t> dropped{0};
  kit::netstack::Options opts;
  opts.mtu = 1500;
  auto stack = kit::netstack::NewStack(
      ex, opts, handler, [fd, rng, &dropped, c, ex](std::span<const uint8_t> p) {
        if (c.drop_out > 0 && std::uniform_real_distribution<>(0, 1)(*rng) < c.drop_out) {
          ++dropped;
          return;
        }
        if (c.delay_ms == 0) {
          (void)!::write(fd, p.data(), p.size());
          return;
        }
        int ms = c.delay_ms + std::uniform_int_distribution<>(-c.jitter_ms, c.jitter_ms)(*rng);
        auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(ms));
        auto copy = std::make_shared<std::vector<uint8_t>>(p.begin(), p.end());
        t->async_wait([t, copy, fd](const boost::system::error_code& ec) {
          if (!ec) (void)!::write(fd, copy->data(), copy->size());
        });
      });
  struct StopAll {
    kit::async::Runtime& rt;
    kit::netstack::StackPtr stack;
    std::shared_ptr<asio::posix::stream_descriptor> dev;
    ~StopAll() {
      asio::post(rt.ExecutorAt(0), [s = stack, d = dev] {
        s->Close();
        boost::system::error_code ec;
        d->close(ec);
      });
      rt.Stop();
    }
  } stop_all{rt, stack, dev};
  kit::async::Spawn(ex, PumpDevice(dev, stack, c.drop_in));

  auto out_dir = qv::testing::TempDir::Create("qv-netstack");
  ASSERT_TRUE(out_dir);
  const std::string out = *out_dir / "big.bin";
  auto curl = qv::testing::RunCommand(
      {"ip", "netns", "exec", (*ns)->Name(), "curl", "--silent", "--show-error", "--fail",
       "--max-time", "120", "--output", out, "http://203.0.113.10/big.bin"});
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->exit_code, 0) << curl->output << "\n" << peer->Log();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(out, ec), c.file_size);
  EXPECT_EQ(FileSha256(out), want);
  if (c.drop_out > 0) {
    EXPECT_GT(dropped.load(), 0u);
  }

  // The other direction, with a half-close: nc sends a file and reads the digest.
  auto up = qv::testing::RunCommand(
      {"ip", "netns", "exec", (*ns)->Name(), "sh", "-c",
       fmt::format("nc -N -w 60 203.0.113.10 {} < {}", kDigestPort, www + "/big.bin")});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->exit_code, 0) << up->output;
  EXPECT_EQ(up->output, want + " " + std::to_string(c.file_size) + "\n");

  // A refused destination fails at once with "connection refused".
  auto refused = qv::testing::RunCommand({"ip", "netns", "exec", (*ns)->Name(), "curl",
                                          "--silent", "--max-time", "10",
                                          "http://203.0.113.10:81/"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 7) << refused->output;  // couldn't connect

  EXPECT_TRUE(handler->Last()) << handler->Last().error().Message();
}

INSTANTIATE_TEST_SUITE_P(Paths, NetstackTunTest,
                         ::testing::Values(Case{"Clean", 8u << 20, 0, 0, 0, 0},
                                           Case{"Lossy", 4u << 20, 0.02, 0.01, 0, 0},
                                           Case{"Loss5Percent", 1u << 20, 0.05, 0.05, 0, 0},
                                           Case{"DelayedAndReordered", 1u << 20, 0.01, 0.01,
                                                50, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
