// The mixed port open to the LAN ("allow LAN"), in a whole instance built from the configuration
// the app writes, running inside a network namespace made by the test (the VPN host), with a
// second namespace on a veth pair as another computer of the LAN. The LAN host may use the port
// to reach the world, but not the VPN host's own services (on loopback, or on any address of the
// host): not by SOCKS or HTTP, not by UDP, not through a name that resolves to loopback. A client
// on the host's loopback still reaches them all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/state/settings.h"
#include "app/state/state.h"
#include "kit/async/runtime.h"
#include "tests/support/app_instance.h"
#include "tests/support/netns.h"

namespace {

constexpr const char* kHost = "10.77.0.1";     // the VPN host's address on the LAN
constexpr const char* kLanHost = "10.77.0.2";  // another computer of the LAN
constexpr const char* kHidden = "10.99.0.1";   // an address of the VPN host the LAN cannot route to
constexpr uint16_t kServicePort = 7070;        // the host's services, TCP and UDP, on every address
constexpr const char* kSecret = "the host's own service\n";

sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A blocking IPv4 socket whose reads and writes give up after 5 s, so that a broken case fails
// instead of hanging.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  bool Connect(const std::string& ip, uint16_t port) {
    sockaddr_in a = Addr(ip, port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool Bind(const std::string& ip, uint16_t port) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Addr(ip, port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Exactly `n` bytes, or fewer when the stream ends or the time runs out.
  std::string Recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Everything until the stream ends (or the time runs out).
  std::string RecvAll() { return Recv(1 << 20); }
  bool SendTo(const std::string& ip, uint16_t port, const std::string& s) {
    sockaddr_in a = Addr(ip, port);
    return ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(s.size());
  }
  // One datagram; empty when none came in time.
  std::string RecvFrom() {
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
    return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
  }

 private:
  int fd_;
};

std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

std::string Ip4(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// The SOCKS5 address of an IPv4 literal, or else of a name.
std::string SocksAddr(const std::string& host, uint16_t port) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return "\x01" + Ip4(host) + Be16(port);
  return "\x03" + std::string(1, static_cast<char>(host.size())) + host + Be16(port);
}

// What a client got from the host's service through the mixed port: the proxy's answer (the
// SOCKS5 reply code, or the HTTP status line) and then whatever the service sent.
struct Outcome {
  std::string answer;
  std::string data;
};

Outcome Socks5Connect(const std::string& proxy, uint16_t port, const std::string& host) {
  Outcome o;
  Socket s(SOCK_STREAM);
  if (!s.Connect(proxy, port) || !s.Send(std::string("\x05\x01\x00", 3))) return o;
  if (s.Recv(2) != std::string("\x05\x00", 2)) return o;
  s.Send(std::string("\x05\x01\x00", 3) + SocksAddr(host, kServicePort));
  std::string reply = s.Recv(4);
  if (reply.size() < 4) return o;
  o.answer = "socks " + std::to_string(static_cast<unsigned char>(reply[1]));
  // The bound address that ends the reply: IPv4 or IPv6, and the port.
  s.Recv(reply[3] == 0x04 ? 18 : 6);
  o.data = s.RecvAll();
  return o;
}

Outcome HttpConnect(const std::string& proxy, uint16_t port, const std::string& host) {
  Outcome o;
  Socket s(SOCK_STREAM);
  if (!s.Connect(proxy, port)) return o;
  const std::string target = host + ":" + std::to_string(kServicePort);
  s.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string all = s.RecvAll();
  size_t eol = all.find("\r\n");
  o.answer = all.substr(0, eol);
  size_t body = all.find("\r\n\r\n");
  if (body != std::string::npos) o.data = all.substr(body + 4);
  return o;
}

// A SOCKS5 UDP association of a client: datagrams go to the relay with the SOCKS5 header;
// datagrams sent to the client's own socket by anyone else arrive as they are.
class UdpAssociation {
 public:
  UdpAssociation(const std::string& proxy, uint16_t port, const std::string& own_ip)
      : proxy_(proxy), ctl_(SOCK_STREAM), udp_(SOCK_DGRAM) {
    if (!udp_.Bind(own_ip, 0) || !ctl_.Connect(proxy, port)) return;
    ctl_.Send(std::string("\x05\x01\x00", 3));
    if (ctl_.Recv(2) != std::string("\x05\x00", 2)) return;
    ctl_.Send(std::string("\x05\x03\x00", 3) + "\x01" + Ip4(own_ip) + Be16(udp_.Port()));
    std::string reply = ctl_.Recv(10);
    if (reply.size() != 10 || reply[1] != 0) return;
    relay_port_ = static_cast<uint16_t>((static_cast<unsigned char>(reply[8]) << 8) |
                                        static_cast<unsigned char>(reply[9]));
  }
  bool Ok() const { return relay_port_ != 0; }
  uint16_t OwnPort() const { return udp_.Port(); }
  bool SendTo(const std::string& ip, uint16_t port, const std::string& data) {
    return udp_.SendTo(proxy_, relay_port_,
                       std::string("\0\0\0\x01", 4) + Ip4(ip) + Be16(port) + data);
  }
  // The next datagram's payload (after the SOCKS5 header when it came from the relay).
  std::string Recv() {
    std::string d = udp_.RecvFrom();
    if (d.size() >= 10 && d.compare(0, 4, std::string("\0\0\0\x01", 4)) == 0) return d.substr(10);
    return d;
  }

 private:
  std::string proxy_;
  Socket ctl_, udp_;
  uint16_t relay_port_ = 0;
};

// The host's own services on every address of the host: a TCP one that sends kSecret, a UDP one
// that echoes. Each counts who reached it.
class HostServices {
 public:
  HostServices() : tcp_(SOCK_STREAM), udp_(SOCK_DGRAM) {
    ok_ = tcp_.Bind("0.0.0.0", kServicePort) && ::listen(tcp_.Fd(), 16) == 0 &&
          udp_.Bind("0.0.0.0", kServicePort);
    if (!ok_) return;
    tcp_thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(tcp_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return;
        }
        ++tcp_accepted_;
        (void)::send(c, kSecret, std::char_traits<char>::length(kSecret), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    udp_thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n =
            ::recvfrom(udp_.Fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        ++udp_received_;
        (void)::sendto(udp_.Fd(), buf, static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~HostServices() {
    ::shutdown(tcp_.Fd(), SHUT_RDWR);
    ::shutdown(udp_.Fd(), SHUT_RDWR);
    if (tcp_thread_.joinable()) tcp_thread_.join();
    if (udp_thread_.joinable()) udp_thread_.join();
  }
  bool Ok() const { return ok_; }
  int TcpAccepted() const { return tcp_accepted_.load(); }
  int UdpReceived() const { return udp_received_.load(); }

 private:
  bool ok_ = false;
  Socket tcp_, udp_;
  std::thread tcp_thread_, udp_thread_;
  std::atomic<int> tcp_accepted_{0}, udp_received_{0};
};

// Runs on a thread inside the host's namespace, so that the instance's loops and sockets are
// made there; the LAN host's clients run on threads inside its own.
void Scenario(const qv::testing::NetNs& lan) {
  (void)kit::async::Runtime::Global();
  HostServices services;
  ASSERT_TRUE(services.Ok());
  app::Profile p;
  p.id = "direct";
  p.type = "direct";
  p.outbound = nlohmann::json{{"type", "direct"}, {"tag", "direct-profile"}};
  auto app = qv::testing::AppInstance::Build(p, [](app::Settings& s) { s.allowLan = true; });
  ASSERT_TRUE(app) << app.error().Message();
  auto st = (*app)->Start();
  ASSERT_TRUE(st) << st.error().Message();
  const uint16_t port = (*app)->MixedPort();

  // The host's own destinations: loopback, the unspecified address, its address on the LAN, one
  // the LAN has no route to, and a name that resolves to loopback. An address is refused before
  // the proxy answers; a name only once it is resolved, after the proxy has answered (sniffing
  // reads the client's first bytes), so there the connection just ends.
  struct Destination {
    std::string host;
    bool named;
  };
  const std::vector<Destination> own = {{"127.0.0.1", false},
                                        {"0.0.0.0", false},
                                        {kHost, false},
                                        {kHidden, false},
                                        {"localhost", true}};
  struct Way {
    const char* name;
    Outcome (*connect)(const std::string&, uint16_t, const std::string&);
    const char* refused;  // the proxy's answer to a refused connection
    const char* granted;
  };
  const Way ways[] = {
      {"socks5", Socks5Connect, "socks 2", "socks 0"},  // 2: "connection not allowed by ruleset"
      {"http", HttpConnect, "", "HTTP/1.1 200 Connection established"},
  };

  // From the LAN: refused, and the service never sees a connection.
  auto in_lan = lan.RunInside([&] {
    for (const auto& way : ways) {
      for (const auto& d : own) {
        SCOPED_TRACE(std::string(way.name) + " from the LAN to " + d.host);
        Outcome o = way.connect(kHost, port, d.host);
        EXPECT_EQ(o.data, "");
        if (d.named) continue;
        EXPECT_NE(o.answer, way.granted);
        if (*way.refused) {
          EXPECT_EQ(o.answer, way.refused);
        }
      }
    }
    EXPECT_EQ(services.TcpAccepted(), 0);

    // UDP: a datagram to the host's own service is dropped. One to the LAN host's own socket,
    // sent after it on the same association, shows that the first one has been dealt with.
    UdpAssociation udp(kHost, port, kLanHost);
    ASSERT_TRUE(udp.Ok());
    for (const auto& host : {"127.0.0.1", kHost, kHidden}) {
      ASSERT_TRUE(udp.SendTo(host, kServicePort, "ping"));
    }
    ASSERT_TRUE(udp.SendTo(kLanHost, udp.OwnPort(), "marker"));
    EXPECT_EQ(udp.Recv(), "marker");
    EXPECT_EQ(services.UdpReceived(), 0);
  });
  ASSERT_TRUE(in_lan) << in_lan.error().Message();

  // From the host's loopback: everything is reached.
  for (const auto& way : ways) {
    for (const auto& d : own) {
      SCOPED_TRACE(std::string(way.name) + " from loopback to " + d.host);
      Outcome o = way.connect("127.0.0.1", port, d.host);
      EXPECT_EQ(o.answer, way.granted);
      EXPECT_EQ(o.data, kSecret);
    }
  }
  UdpAssociation udp("127.0.0.1", port, "127.0.0.1");
  ASSERT_TRUE(udp.Ok());
  ASSERT_TRUE(udp.SendTo("127.0.0.1", kServicePort, "ping"));
  EXPECT_EQ(udp.Recv(), "ping");
  EXPECT_EQ(services.UdpReceived(), 1);
  (*app)->Close();
}

TEST(AllowLanTest, LanHostsAreRefusedTheHostsOwnServicesLoopbackClientsAreNot) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto host = qv::testing::NetNs::Create();
  auto lan = qv::testing::NetNs::Create();
  ASSERT_TRUE(host && lan);
  ASSERT_TRUE(qv::testing::LinkVeth(**host, std::string(kHost) + "/24", **lan,
                                    std::string(kLanHost) + "/24"));
  auto r = (*host)->Run({"ip", "addr", "add", std::string(kHidden) + "/32", "dev", "lo"});
  ASSERT_TRUE(r) << r.error().Message();
  auto st = (*host)->RunInside([&] { Scenario(**lan); });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
