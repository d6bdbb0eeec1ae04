// A router for inbound tests (header only; the test links the platform): records the routing
// metadata of everything it is handed, answers each stream with "ok\n" and echoes the first
// datagram of each packet flow as a reply from the address it was sent to. Beside it, plain
// blocking IPv4 clients for both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pelorix/adapter/router.h"

namespace qv::testing {

class EchoRouter final : public pelorix::adapter::ConnectionRouterEx {
 public:
  kit::async::Task<kit::Error> ServeConnection(pelorix::adapter::ContextPtr, kit::net::ConnPtr conn,
                                               pelorix::adapter::InboundContext md) override {
    Record(md);
    return Answer(std::move(conn));
  }
  kit::async::Task<kit::Error> ServePacketConnection(pelorix::adapter::ContextPtr,
                                                     kit::net::PacketConnPtr conn,
                                                     pelorix::adapter::InboundContext md) override {
    Record(md);
    return EchoOnce(std::move(conn));
  }
  std::vector<pelorix::adapter::InboundContext> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static kit::async::Task<kit::Error> Answer(kit::net::ConnPtr c) {
    static const char kOk[] = "ok\n";
    (void)co_await c->Write(std::as_bytes(std::span(kOk, 3)));
    c->Close();
    co_return kit::Error();
  }
  static kit::async::Task<kit::Error> EchoOnce(kit::net::PacketConnPtr c) {
    std::vector<std::byte> buf(2048);
    auto p = co_await c->ReadFrom(buf);
    if (p) (void)co_await c->WriteTo(std::span(buf).first(p->size), p->from);
    co_return kit::Error();
  }
  void Record(const pelorix::adapter::InboundContext& md) {
    std::lock_guard lock(mu_);
    seen_.push_back(md);
  }
  std::mutex mu_;
  std::vector<pelorix::adapter::InboundContext> seen_;
};

inline sockaddr_in SockaddrV4(const kit::net::Socksaddr& to) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.Port());
  ::inet_pton(AF_INET, to.Addr().ToString().c_str(), &a.sin_addr);
  return a;
}

// Connects and reads to the end ("" when the connection could not be made); 5 s at most.
inline std::string FetchTcp(const kit::net::Socksaddr& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = SockaddrV4(to);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends "ping" and returns the reply with the address it came from ("" when none in 5 s).
inline std::pair<std::string, std::string> PingUdp(const kit::net::Socksaddr& to) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = SockaddrV4(to);
  ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[64];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  ::close(fd);
  if (n <= 0) return {};
  return {std::string(buf, static_cast<size_t>(n)),
          std::string(inet_ntoa(src.sin_addr)) + ":" + std::to_string(ntohs(src.sin_port))};
}

}  // namespace qv::testing
