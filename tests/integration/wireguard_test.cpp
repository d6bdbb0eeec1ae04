// Our WireGuard tunnel against Debian's wireguard-go in network namespaces of the test's own:
// wireguard-go, nginx and unbound live in one namespace, our tunnel's socket in another, linked
// by a veth pair. Handshakes both ways, TCP (a large download with equal SHA-256) and UDP (DNS)
// through the tunnel, a peer's connection into our side, reserved bytes as sent on the wire,
// and roaming of our address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/net/wrapper.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "kit/wireguard/tunnel.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"
#include "tests/support/wireguard_go.h"

namespace {

using kit::net::IpAddr;
using kit::net::Prefix;
using kit::net::Socksaddr;
using kit::wireguard::Key;
namespace wg = kit::wireguard;
namespace qt = qv::testing;

std::string B64(const Key& k) {
  return kit::text::base64::Std.Encode(std::as_bytes(std::span<const uint8_t>(k)));
}

// Records every datagram as it leaves, after the reserved bytes were written.
class RecordingConn final : public kit::net::PacketWrapperConn {
 public:
  explicit RecordingConn(kit::net::PacketConnPtr inner) : PacketWrapperConn(std::move(inner)) {}
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                        const Socksaddr& to) override {
    {
      std::lock_guard lock(mu);
      auto* p = reinterpret_cast<const uint8_t*>(b.data());
      sent.emplace_back(p, p + b.size());
    }
    return inner_->WriteTo(b, to);
  }

  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
};

// Accepts every connection a peer opens and answers with one line.
class GreetingHandler final : public kit::netstack::Handler {
 public:
  kit::async::Task<kit::netstack::Verdict> Prepare(kit::netstack::Transport, Socksaddr,
                                                   Socksaddr) override {
    co_return kit::netstack::Verdict::kAccept;
  }
  void NewConnection(kit::net::ConnPtr conn, const Socksaddr&, const Socksaddr& dst) override {
    kit::async::Spawn(kit::async::CurrentLoop(), Greet(conn, dst));
  }
  void NewPacketFlow(kit::net::PacketConnPtr flow, const Socksaddr&, const Socksaddr&) override {
    flow->Close();
  }
  static kit::async::Task<void> Greet(kit::net::ConnPtr conn, Socksaddr dst) {
    std::string line = "hello from " + dst.ToString() + "\n";
    (void)co_await conn->Write(std::as_bytes(std::span(line)));
    (void)conn->CloseWrite();
    std::byte buf[64];
    while (co_await conn->Read(buf)) {
    }
    conn->Close();
  }
};

class WireGuardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qt::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"wireguard-go", "wg", "nginx", "unbound"})
      if (!qt::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    auto a = qt::NetNs::Create();
    auto b = qt::NetNs::Create();
    ASSERT_TRUE(a && b);
    ours = std::move(*a);
    theirs = std::move(*b);
    ASSERT_TRUE(qt::LinkVeth(*ours, "10.77.0.1/24", *theirs, "10.77.0.2/24"));
    our_key = wg::GeneratePrivateKey();
    their_key = wg::GeneratePrivateKey();
    ifname = "wgq" + std::to_string(getpid() % 100000);
    auto peer = qt::WireGuardGo::Start(*theirs, ifname, B64(their_key), 51820, "10.9.0.1/24");
    ASSERT_TRUE(peer) << peer.error().Message();
    wg_go = std::move(*peer);
    ASSERT_TRUE(wg_go->Set({"peer", B64(wg::PublicKeyOf(our_key)), "allowed-ips", "10.9.0.2/32"}));
  }

  void TearDown() override {
    if (tunnel) tunnel->Close();
    for (auto& t : keepers) {
      {
        std::lock_guard lock(keeper_mu);
        stop_keepers = true;
      }
      keeper_cv.notify_all();
      t.join();
    }
    keepers.clear();
  }

  // Runs `start` (which starts a peer) on a thread inside their namespace that lives until the
  // test ends: the peers are children of that thread and end with it, after Stop.
  void StartInTheirs(std::function<void()> start) {
    std::promise<void> started;
    auto done = started.get_future();
    keepers.emplace_back([this, start = std::move(start), &started] {
      const std::string path = "/var/run/netns/" + theirs->Name();
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) start();
      if (fd >= 0) ::close(fd);
      started.set_value();
      std::unique_lock lock(keeper_mu);
      keeper_cv.wait(lock, [this] { return stop_keepers; });
      for (auto* p : {&nginx, &unbound})
        if (*p) (*p)->Stop();
    });
    done.wait();
  }

  // Our tunnel: its socket made in our namespace on `port` (0: any), recording what it sends.
  void StartTunnel(uint16_t port, wg::Reserved reserved = {}, bool with_endpoint = true,
                   bool handler = false, bool system = false) {
    wg::TunnelOptions o;
    o.loop = rt.NextExecutor();
    o.config.private_key = our_key;
    o.mtu = mtu;
    wg::PeerConfig peer;
    peer.public_key = peer_key ? *peer_key : wg::PublicKeyOf(their_key);
    if (with_endpoint) peer.endpoint = Socksaddr(*IpAddr::Parse("10.77.0.2"), 51820);
    peer.allowed_ips = {*Prefix::Parse("10.9.0.0/24")};
    o.config.peers = {peer};
    o.addresses = {*Prefix::Parse("10.9.0.2/32")};
    o.default_reserved = reserved;
    if (handler) o.handler = std::make_shared<GreetingHandler>();
    o.log_error = [this](const std::string& line) {
      std::lock_guard lock(log_mu);
      logged.push_back(line);
    };
    bind_port = port;
    o.open_bind = [this,
                   loop = o.loop]() -> kit::async::Task<kit::Result<kit::net::PacketConnPtr>> {
      kit::Result<kit::net::PacketConnPtr> made = kit::Fail("not made");
      auto st = ours->RunInside([&] {
        made = kit::net::ListenUdp(loop, Socksaddr(*IpAddr::Parse("10.77.0.1"), bind_port));
      });
      if (!st) co_return kit::Fail(st.error());
      if (!made) co_return made;
      auto rec = std::make_shared<RecordingConn>(*made);
      recorders.push_back(rec);
      co_return kit::net::PacketConnPtr(rec);
    };
    if (system) {
      o.system = true;
      o.interface_name = "wgs" + std::to_string(getpid() % 100000);
      o.routes = {*Prefix::Parse("10.9.0.0/24")};
    }
    tunnel = wg::Tunnel::Create(std::move(o));
    // A system interface and its routes are made in our namespace.
    kit::Status started = kit::Ok();
    ASSERT_TRUE(ours->RunInside([&] { started = tunnel->Start(); }));
    ASSERT_TRUE(started) << started.error().Message();
  }

  // One datagram from us into the tunnel (to a port nobody listens on).
  kit::Status SendUdp() {
    return kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Status> {
          const Socksaddr to(*IpAddr::Parse("10.9.0.1"), 9);
          auto sock = tunnel->ListenUdp(to);
          if (!sock) co_return kit::Fail(sock.error());
          const char x[] = "x";
          KIT_CO_TRY(co_await (*sock)->WriteTo(std::as_bytes(std::span(x)), to));
          (*sock)->Close();
          co_return kit::Ok();
        });
  }

  kit::Result<std::string> Fetch(uint16_t port, const std::string& path, std::string* sha,
                                 size_t read_size = 64 * 1024) {
    return kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<std::string>> {
          KIT_CO_ASSIGN_OR_RETURN(
              auto conn, co_await tunnel->DialTcp(kit::async::Context::Background(),
                                                  Socksaddr(*IpAddr::Parse("10.9.0.1"), port)));
          std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
          KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(req))));
          std::string head;
          EVP_MD_CTX* md = EVP_MD_CTX_new();
          EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
          std::vector<std::byte> buf(read_size);
          bool in_body = false;
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n) break;
            const char* p = reinterpret_cast<const char*>(buf.data());
            if (in_body) {
              EVP_DigestUpdate(md, p, *n);
              continue;
            }
            head.append(p, *n);
            if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
              EVP_DigestUpdate(md, head.data() + end + 4, head.size() - end - 4);
              head.resize(end);
              in_body = true;
            }
          }
          conn->Close();
          uint8_t out[32];
          unsigned len = 0;
          EVP_DigestFinal_ex(md, out, &len);
          EVP_MD_CTX_free(md);
          *sha = kit::text::hex::Encode(std::as_bytes(std::span(out, len)));
          co_return head;
        });
  }

  // A UDP echo on every address of their namespace (socat answers each datagram with itself).
  uint16_t StartEcho() {
    const std::string name = theirs->Name();
    echo = std::make_unique<qt::Program>(
        "socat", std::vector<std::string>{"-b", "65536", "UDP4-RECVFROM:7777,fork", "PIPE"},
        [name] { return qt::EnterNetNs(name); });
    for (int i = 0; i < 100; ++i) {
      auto ss = theirs->Run({"ss", "-lun"});
      if (ss && ss->find(":7777") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 7777;
  }

  // One datagram of `n` bytes to the echo and back, through an unconnected socket of the tunnel
  // or a connected one. UDP: a few tries.
  kit::Status Echo(size_t n, bool connected) {
    return kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Status> {
          const Socksaddr to(*IpAddr::Parse("10.9.0.1"), 7777);
          std::vector<std::byte> out(n), in(65536);
          for (size_t i = 0; i < n; ++i) out[i] = std::byte((i * 7 + n) & 0xff);
          kit::net::PacketConnPtr sock;
          kit::net::ConnPtr conn;
          if (connected) {
            KIT_CO_ASSIGN_OR_RETURN(conn, tunnel->DialUdp(to));
          } else {
            KIT_CO_ASSIGN_OR_RETURN(sock, tunnel->ListenUdp(to));
          }
          kit::Status got = kit::Fail("no echo");
          for (int attempt = 0; attempt < 3 && !got; ++attempt) {
            const auto deadline = kit::net::Clock::now() + std::chrono::seconds(5);
            size_t size = 0;
            if (connected) {
              conn->SetReadDeadline(deadline);
              KIT_CO_TRY(co_await conn->Write(out));
              auto r = co_await conn->Read(in);
              if (!r) continue;
              size = *r;
            } else {
              sock->SetReadDeadline(deadline);
              KIT_CO_TRY(co_await sock->WriteTo(out, to));
              auto r = co_await sock->ReadFrom(in);
              if (!r) continue;
              size = r->size;
            }
            if (size != n || !std::equal(out.begin(), out.end(), in.begin()))
              got = kit::Fail("echo of " + std::to_string(size) + " bytes differs");
            else
              got = kit::Ok();
          }
          if (conn) conn->Close();
          if (sock) sock->Close();
          co_return got;
        });
  }

  bool Logged(const std::string& part) {
    std::lock_guard lock(log_mu);
    for (const auto& l : logged)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  kit::async::Runtime rt{2};
  qt::TempDir dir = std::move(*qt::TempDir::Create("qv-wg"));
  std::unique_ptr<qt::NetNs> ours, theirs;
  Key our_key{}, their_key{};
  std::string ifname;
  std::unique_ptr<qt::WireGuardGo> wg_go;
  uint16_t bind_port = 0;
  std::shared_ptr<wg::Tunnel> tunnel;
  std::vector<std::shared_ptr<RecordingConn>> recorders;
  std::unique_ptr<qt::Peer> nginx, unbound;
  std::vector<std::thread> keepers;
  std::mutex keeper_mu;
  std::condition_variable keeper_cv;
  bool stop_keepers = false;
  uint32_t mtu = 1408;
  std::optional<Key> peer_key;  // the peer's public key we use, when not theirs
  std::unique_ptr<qt::Program> echo;
  std::mutex log_mu;
  std::vector<std::string> logged;
};

TEST_F(WireGuardInterop, TcpAndUdpThroughTheTunnelToTheirServices) {
  // nginx on every address of their namespace, with a 100 MiB file.
  qt::NginxSite site;
  site.http = "  sendfile on;\n";
  site.server = "    root {dir}/www;\n";
  qt::PeerOptions po = qt::NginxPeer(site);
  if (auto at = po.config.find("listen 127.0.0.1:"); at != std::string::npos)
    po.config.replace(at, 17, "listen ");
  StartInTheirs([&] {
    auto p = qt::Peer::Start(po);
    if (p) nginx = std::move(*p);
  });
  ASSERT_TRUE(nginx);
  std::filesystem::create_directories(nginx->Dir() / "www");
  std::filesystem::permissions(nginx->Dir().Path(), std::filesystem::perms::all);
  std::filesystem::permissions(nginx->Dir() / "www", std::filesystem::perms::all);
  const std::string want_sha = qt::WriteGenerated(nginx->Dir() / "www/big.bin", size_t{100} << 20);

  qt::UnboundSetup us;
  us.interfaces = {"0.0.0.0@{port}"};
  us.server_lines = {"access-control: 0.0.0.0/0 allow",
                     R"(local-data: "tunnel.test. 300 IN A 192.0.2.77")"};
  StartInTheirs([&] {
    auto p = qt::Peer::Start(qt::UnboundOptions(us));
    if (p) unbound = std::move(*p);
  });
  ASSERT_TRUE(unbound);

  StartTunnel(0);
  std::string sha;
  auto head = Fetch(nginx->Port(), "/big.bin", &sha);
  ASSERT_TRUE(head) << head.error().Message() << "\n"
                    << theirs->Run({"ss", "-ltn"}).value_or("") << nginx->Log();
  EXPECT_NE(head->find(" 200 "), std::string::npos) << *head;
  EXPECT_EQ(sha, want_sha);
  // Read from another loop in pieces smaller than what arrives: whole and in order.
  sha.clear();
  head = Fetch(nginx->Port(), "/big.bin", &sha, 1000);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(sha, want_sha);
  // A read from another loop on a silent connection ends at its deadline, and at Close.
  auto silent = kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Status> {
        KIT_CO_ASSIGN_OR_RETURN(
            auto conn,
            co_await tunnel->DialTcp(kit::async::Context::Background(),
                                     Socksaddr(*IpAddr::Parse("10.9.0.1"), nginx->Port())));
        std::vector<std::byte> buf(100);
        conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::milliseconds(200));
        auto timed_out = co_await conn->Read(buf);
        if (timed_out || !kit::Is(timed_out.error(), kit::ErrTimeout))
          co_return kit::Fail("no i/o timeout at the deadline");
        conn->SetReadDeadline({});
        std::thread closer([conn] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          conn->Close();
        });
        auto closed = co_await conn->Read(buf);
        closer.join();
        if (closed || !kit::Is(closed.error(), kit::ErrClosed))
          co_return kit::Fail("Close did not end the pending read");
        co_return kit::Ok();
      });
  EXPECT_TRUE(silent) << silent.error().Message();

  // A DNS question over UDP inside the tunnel.
  auto answer = kit::async::RunSync(
      kit::async::Context::Background(),
      [&]() -> kit::async::Task<kit::Result<std::vector<uint8_t>>> {
        const Socksaddr server(*IpAddr::Parse("10.9.0.1"), unbound->Port());
        KIT_CO_ASSIGN_OR_RETURN(auto sock, tunnel->ListenUdp(server));
        const uint8_t query[] = {0x12, 0x34, 1,   0,   0, 1,   0,   0,   0,   0, 0, 0, 6, 't', 'u',
                                 'n',  'n',  'e', 'l', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        sock->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(10));
        KIT_CO_TRY(co_await sock->WriteTo(std::as_bytes(std::span(query)), server));
        std::vector<std::byte> buf(512);
        KIT_CO_ASSIGN_OR_RETURN(auto got, co_await sock->ReadFrom(buf));
        sock->Close();
        auto* p = reinterpret_cast<const uint8_t*>(buf.data());
        co_return std::vector<uint8_t>(p, p + got.size);
      });
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_GE(answer->size(), 4u);
  const std::vector<uint8_t> tail(answer->end() - 4, answer->end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{192, 0, 2, 77}));

  // Every datagram we sent had zero reserved bytes.
  for (auto& r : recorders) {
    std::lock_guard lock(r->mu);
    for (auto& d : r->sent)
      EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 4),
                (std::vector<uint8_t>{0, 0, 0}));
  }
}

TEST_F(WireGuardInterop, TheyInitiateAndReachOurSide) {
  // We listen on a fixed port and know no endpoint: wireguard-go starts the handshake.
  StartTunnel(41820, {}, false, true);
  ASSERT_TRUE(theirs->Run(
      {"wg", "set", ifname, "peer", B64(wg::PublicKeyOf(our_key)), "endpoint", "10.77.0.1:41820"}));
  auto ping = theirs->Run({"ping", "-c", "1", "-W", "5", "10.9.0.2"});
  EXPECT_TRUE(ping) << (ping ? "" : ping.error().Message());
  // A peer's TCP connection into our side reaches our handler.
  auto got = theirs->Run({"sh", "-c", "exec 3<>/dev/tcp/10.9.0.2/8080 && head -n1 <&3"});
  if (!got) got = theirs->Run({"bash", "-c", "exec 3<>/dev/tcp/10.9.0.2/8080; head -n1 <&3"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("hello from 10.9.0.2:8080"), std::string::npos) << *got;
  auto stats = kit::async::RunSync(kit::async::Context::Background(),
                                   [&]() -> kit::async::Task<kit::Result<wg::Engine::Stats>> {
                                     co_return co_await tunnel->Stats();
                                   });
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->handshakes_consumed, 1u);
  EXPECT_EQ(stats->initiations_sent, 0u);
}

TEST_F(WireGuardInterop, OurAddressRoamsAndTheyFollow) {
  StartTunnel(41821);
  ASSERT_TRUE(theirs->Run({"ip", "link", "set", ifname, "up"}));
  auto ping_us = [&] { return theirs->Run({"ping", "-c", "1", "-W", "5", "10.9.0.2"}); };
  // Their side learns our address from our first message.
  ASSERT_TRUE(SendUdp());
  ASSERT_TRUE(ping_us());
  auto endpoints = theirs->Run({"wg", "show", ifname, "endpoints"});
  ASSERT_TRUE(endpoints);
  EXPECT_NE(endpoints->find("10.77.0.1:41821"), std::string::npos) << *endpoints;
  // Our socket moves to another port; the next authenticated message moves their endpoint.
  bind_port = 41822;
  recorders.back()->Close();
  ASSERT_TRUE(SendUdp());
  ASSERT_TRUE(ping_us());
  endpoints = theirs->Run({"wg", "show", ifname, "endpoints"});
  ASSERT_TRUE(endpoints);
  EXPECT_NE(endpoints->find("10.77.0.1:41822"), std::string::npos) << *endpoints;
}

TEST_F(WireGuardInterop, ConfiguredReservedBytesAreOnTheWire) {
  StartTunnel(0, {7, 8, 9});
  // wireguard-go drops messages whose reserved bytes are set, so this fetch cannot complete;
  // what matters is what left our socket.
  ASSERT_TRUE(SendUdp());
  for (int i = 0; i < 200; ++i) {
    if (!recorders.empty()) {
      std::lock_guard lock(recorders[0]->mu);
      if (!recorders[0]->sent.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(recorders.empty());
  std::lock_guard lock(recorders[0]->mu);
  ASSERT_FALSE(recorders[0]->sent.empty());
  const auto& first = recorders[0]->sent[0];
  EXPECT_EQ(first[0], wg::kInitiation);
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 1, first.begin() + 4),
            (std::vector<uint8_t>{7, 8, 9}));
}

// Datagrams larger than the tunnel's MTU leave in fragments that wireguard-go's kernel puts
// together, and the echo's reply, which their kernel fragments at the same MTU, is put together
// for our socket: every size UDP allows crosses both ways, connected or not.
TEST_F(WireGuardInterop, DatagramsOfAnySizeCrossBothWays) {
  StartEcho();
  for (uint32_t m : {1280u, 576u}) {
    SCOPED_TRACE("mtu " + std::to_string(m));
    ASSERT_TRUE(theirs->Run({"ip", "link", "set", "dev", ifname, "mtu", std::to_string(m)}));
    if (tunnel) tunnel->Close();
    mtu = m;
    StartTunnel(0);
    for (size_t n : {size_t{100}, size_t{1400}, size_t{3000}, size_t{8000}, size_t{65507}}) {
      for (bool connected : {false, true}) {
        auto st = Echo(n, connected);
        EXPECT_TRUE(st) << n << " bytes" << (connected ? ", connected" : "") << ": "
                        << st.error().Message();
      }
    }
  }
  // One byte more than UDP allows is refused, not cut.
  auto too_big = Echo(65508, false);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().Message().find("larger than UDP allows"), std::string::npos)
      << too_big.error().Message();
}

// A peer that never answers our handshake (they do not know the key we think is theirs, they
// want a pre-shared key we lack, they drop our reserved bytes) is named, with the likely
// causes, to the dial that waits and in the log, after the engine's own retries.
TEST_F(WireGuardInterop, AHandshakeTheyDoNotAnswerIsNamed) {
  const std::string psk_file = (dir.Path() / "psk").string();
  std::ofstream(psk_file) << B64(wg::GeneratePrivateKey()) << "\n";
  struct Case {
    std::string name;
    std::function<void()> set_up;
  };
  const Case cases[] = {
      {"a wrong key of theirs", [&] { peer_key = wg::PublicKeyOf(wg::GeneratePrivateKey()); }},
      {"reserved bytes they drop",
       [&] {
         StartTunnel(0, {7, 8, 9});
       }},
      {"a pre-shared key we lack",
       [&] {
         ASSERT_TRUE(
             wg_go->Set({"peer", B64(wg::PublicKeyOf(our_key)), "preshared-key", psk_file}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (tunnel) tunnel->Close();
    tunnel.reset();
    peer_key.reset();
    {
      std::lock_guard lock(log_mu);
      logged.clear();
    }
    c.set_up();
    if (!tunnel) StartTunnel(0);
    auto conn = kit::async::RunSync(
        kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<bool>> {
          KIT_CO_ASSIGN_OR_RETURN(
              auto conn, co_await tunnel->DialTcp(kit::async::Context::Background(),
                                                  Socksaddr(*IpAddr::Parse("10.9.0.1"), 80)));
          conn->Close();
          co_return true;
        });
    ASSERT_FALSE(conn);
    const std::string why = conn.error().Message();
    EXPECT_NE(why.find("has not answered the handshake"), std::string::npos) << why;
    EXPECT_NE(why.find("public key"), std::string::npos) << why;
    EXPECT_NE(why.find("10.77.0.2:51820"), std::string::npos) << why;
    EXPECT_TRUE(Logged("has not answered the handshake"));
  }
}

// The system interface: the kernel of our namespace routes the tunnel's prefixes into it, and
// the engine carries what it reads there (plain IP packets, no extra header) to the peer.
TEST_F(WireGuardInterop, SystemInterfaceCarriesTheKernelsTraffic) {
  qt::NsSite site(*theirs);
  ASSERT_TRUE(site.Ok());
  std::ofstream(site.Www() + "/index.html") << "reached through the system interface";
  StartTunnel(0, {}, true, false, true);
  auto page = ours->Run(
      {"curl", "-sS", "--max-time", "10", "http://10.9.0.1:" + std::to_string(site.Port()) + "/"});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page, "reached through the system interface");
  auto routes = ours->Run({"ip", "route", "show", "dev", tunnel->InterfaceName()});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("10.9.0.0/24"), std::string::npos) << *routes;
}

}  // namespace
