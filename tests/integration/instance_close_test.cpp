// Closing an instance leaves no task behind: an instance runs on a runtime of its own, carries
// traffic through the outbound of each case, keeps connections open into a server that accepts
// and never answers (or leaves the outbound's sessions idle), and is closed while its loops are
// held, so that only what the close does at once takes effect; once the runtime is destroyed
// too, nothing of the instance may remain. A task parked on a channel, notify or semaphore that
// only its dropped owner could have signalled would stay for the life of the process, and the
// leak checker finds it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/sanitizer.h"
#include "kit/text/base64.h"
#include "pelorix/common/mux/mux_destination.h"
#include "pelorix/common/shadowsocks/cipher.h"
#include "pelorix/protocol/shadowsocks/shadowsocks.h"
#include "pelorix/protocol/trojan/trojan.h"
#include "pelorix/protocol/vless/vless.h"
#include "tests/support/file_site.h"
#include "tests/support/mux_server.h"
#include "tests/support/peer.h"
#include "tests/support/peers_suite.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/ss2022_server.h"

#if defined(KIT_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using qv::testing::FileSite;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

const auto kRegistries = qv::testing::RegistriesWith(
    {&pelorix::protocol::shadowsocks::RegisterOutbound, &pelorix::protocol::vless::RegisterOutbound,
     &pelorix::protocol::trojan::RegisterOutbound});

// A loopback TCP server that accepts and never answers. The descriptors close with it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t Port() const { return port_; }
  // Waits up to `timeout` for one more connection and keeps it open.
  bool Accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// Opens a SOCKS5 CONNECT to 127.0.0.1:`port` through the inbound on `socks` and leaves it open
// (the descriptor, or -1). The reply is not awaited: the connection is meant to hang.
int OpenThrough(uint16_t socks, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socks);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const unsigned char hello[] = {5, 1, 0};
  unsigned char method[2] = {};
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(port >> 8),
                                   static_cast<unsigned char>(port & 0xff)};
  if (::write(fd, hello, sizeof(hello)) != sizeof(hello) ||
      ::read(fd, method, sizeof(method)) != sizeof(method) || method[1] != 0 ||
      ::write(fd, request, sizeof(request)) != sizeof(request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds every loop of a runtime from construction until Release, and then ends each loop where
// it stands: whatever a close posted to the loops meanwhile never runs, as when the runtime goes
// while its loops are busy. Only what a close does at once on the closing thread takes effect.
class LoopFreeze {
 public:
  explicit LoopFreeze(kit::async::Runtime& runtime)
      : state_(std::make_shared<State>(static_cast<ptrdiff_t>(runtime.Size()))) {
    for (size_t i = 0; i < runtime.Size(); ++i) {
      auto ex = runtime.ExecutorAt(i);
      boost::asio::post(ex, [state = state_, ex] {
        state->held.count_down();
        state->released.wait();
        static_cast<boost::asio::io_context&>(
            boost::asio::query(ex, boost::asio::execution::context))
            .stop();
      });
    }
    state_->held.wait();
  }
  ~LoopFreeze() { state_->released.count_down(); }
  LoopFreeze(const LoopFreeze&) = delete;
  LoopFreeze& operator=(const LoopFreeze&) = delete;

 private:
  struct State {
    explicit State(ptrdiff_t loops) : held(loops) {}
    std::latch held;
    std::latch released{1};
  };
  std::shared_ptr<State> state_;
};

// The peers of one case, kept until the case ends.
struct Peers {
  std::unique_ptr<qv::testing::Peer> v2ray;
  std::unique_ptr<qv::testing::MuxServer> mux;
  std::unique_ptr<qv::testing::SS2022Server> ss;
  SilentServer silent;
};

struct CloseCase {
  std::string name;
  // Starts the case's servers and returns its outbound (tag "proxy").
  std::function<kit::Result<std::string>(Peers&)> start;
  // A download goes through the outbound first.
  bool download = true;
  // Connections open at close: through the outbound to the silent server, or, when the
  // outbound's own server is the silent one, stuck in its handshake (the first one; those after
  // it wait for that one's connection). None: the outbound's sessions are idle at close.
  int hang = 1;
};

// A Shadowsocks outbound whose streams travel in sessions of the multiplex `protocol` (smux,
// yamux or h2mux), against the multiplex test server behind the 2022 test server.
std::function<kit::Result<std::string>(Peers&)> ShadowsocksMux(std::string protocol) {
  return [protocol](Peers& p) -> kit::Result<std::string> {
    auto ex = kit::async::Runtime::Global().ExecutorAt(0);
    p.mux = std::make_unique<qv::testing::MuxServer>(false);
    KIT_TRY(p.mux->Start(ex));
    std::vector<uint8_t> key(16);
    pelorix::common::shadowsocks::RandomBytes(key);
    p.ss = std::make_unique<qv::testing::SS2022Server>(
        pelorix::common::shadowsocks::AeadKind::kAES128GCM, key);
    p.ss->Redirect(kit::net::Socksaddr::FromFqdn(std::string(pelorix::common::mux::kMuxDestination),
                                                 pelorix::common::mux::kMuxPort),
                   kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), p.mux->Port()));
    KIT_TRY(p.ss->Start(ex));
    return R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":)" +
           std::to_string(p.ss->Port()) + R"(,"method":"2022-blake3-aes-128-gcm","password":")" +
           kit::text::base64::Std.Encode(
               std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
           R"(","multiplex":{"enabled":true,"protocol":")" + protocol + R"("}})";
  };
}

// VLESS over the HTTP/2 transport (TLS) to v2ray's h2 inbound.
kit::Result<std::string> V2RayH2(Peers& p) {
  KIT_ASSIGN_OR_RETURN(
      p.v2ray, qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(
                   kUUID, R"({"network":"http","httpSettings":{"path":"/h2"},)" +
                              qv::testing::V2RayTLSServerSettings(FileSite::Certs()) + "}")));
  return R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
         std::to_string(p.v2ray->Port()) + R"(,"uuid":")" + kUUID +
         R"(","packet_encoding":"","transport":{"type":"http","path":"/h2"},)" +
         R"("tls":{"enabled":true,"server_name":"test.example","certificate_path":")" +
         FileSite::Cert("ca.pem") + R"("}})";
}

std::vector<CloseCase> Cases() {
  return {
      // Streams of a multiplex session (h2mux, smux, yamux) inside a Shadowsocks stream: the
      // session idle at close, and with a stream open.
      {"H2Mux", ShadowsocksMux("h2mux"), true, 0},
      {"H2MuxStreamOpen", ShadowsocksMux("h2mux")},
      {"Smux", ShadowsocksMux("smux"), true, 0},
      {"SmuxStreamOpen", ShadowsocksMux("smux")},
      {"Yamux", ShadowsocksMux("yamux"), true, 0},
      {"YamuxStreamOpen", ShadowsocksMux("yamux")},
      // The HTTP/2 transport's connection idle at close, and with a stream open.
      {"HTTP2Transport", V2RayH2, true, 0},
      {"HTTP2TransportStreamOpen", V2RayH2},
      // The HTTP/2 transport's connection in its TLS handshake with a server that never
      // answers, a second stream waiting for that connection.
      {"HTTP2TransportHandshakeInFlight",
       [](Peers& p) -> kit::Result<std::string> {
         return R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
                std::to_string(p.silent.Port()) + R"(,"uuid":")" + kUUID +
                R"(","packet_encoding":"","transport":{"type":"http","path":"/h2"},)" +
                R"("tls":{"enabled":true,"server_name":"test.example"}})";
       },
       false, 2},
      // A Trojan server that accepts and never answers: the TLS handshake is in flight when
      // the instance closes.
      {"TLSHandshakeInFlight",
       [](Peers& p) -> kit::Result<std::string> {
         return R"({"type":"trojan","tag":"proxy","server":"127.0.0.1","server_port":)" +
                std::to_string(p.silent.Port()) +
                R"(,"password":"x","tls":{"enabled":true,"server_name":"test.example"}})";
       },
       false},
  };
}

kit::Status StartWeb() { return FileSite::Start({"v2ray"}); }

class InstanceCloseTest : public qv::testing::PeersSuite<::testing::TestWithParam<CloseCase>,
                                                         &StartWeb, &FileSite::Stop> {};

TEST_P(InstanceCloseTest, NoTaskOutlivesTheInstanceAndItsRuntime) {
  const auto& c = GetParam();
  Peers peers;
  ASSERT_NE(peers.silent.Port(), 0);
  auto outbound = c.start(peers);
  ASSERT_TRUE(outbound) << outbound.error().Message();

  auto runtime = std::make_shared<kit::async::Runtime>(2);
  std::weak_ptr<kit::async::Runtime> weak_runtime = runtime;
  auto instance = qv::testing::ProxyInstance::Start(*outbound, kRegistries, true, runtime);
  runtime.reset();
  ASSERT_TRUE(instance) << instance.error().Message();
  if (c.download) {
    auto st = qv::testing::CurlThrough(
        qv::testing::SocksProxy((*instance)->Port()),
        {"--output", "/dev/null", "--range", "0-999999", FileSite::Url("/big.bin")});
    ASSERT_TRUE(st) << st.error().Message();
  }
  struct Clients {
    std::vector<int> fds;
    ~Clients() {
      for (int fd : fds) ::close(fd);
    }
  } hanging;
  for (int i = 0; i < c.hang; ++i) {
    hanging.fds.push_back(OpenThrough((*instance)->Port(), peers.silent.Port()));
    ASSERT_GE(hanging.fds.back(), 0);
    if (i == 0) {
      EXPECT_TRUE(peers.silent.Accept(std::chrono::seconds(10)));
    }
  }

  {
    // The instance closes while its loops are busy, and they never get another turn.
    LoopFreeze freeze(*weak_runtime.lock());
    EXPECT_TRUE((*instance)->Box().Close());
  }
  instance->reset();
  EXPECT_TRUE(weak_runtime.expired()) << "something still holds the instance's runtime";
#if defined(KIT_SANITIZE_ADDRESS)
  // What a parked task keeps (its frame, its connection) is reachable from nothing now.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "tasks of the instance were left parked";
#endif
}

INSTANTIATE_TEST_SUITE_P(Outbounds, InstanceCloseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
