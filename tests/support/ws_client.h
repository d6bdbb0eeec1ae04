// A blocking WebSocket client just good enough to read a server's frames in tests: it opens the
// upgrade, reads the answer's head and then one (unfragmented) frame's payload at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace qv::testing {

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and sends the upgrade for `target`; reads wait at most
  // `timeout_seconds`.
  WsClient(uint16_t port, const std::string& target, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~WsClient() { ::close(fd_); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The answer's status line and headers.
  std::string Head() {
    std::string h;
    while (h.find("\r\n\r\n") == std::string::npos) {
      auto c = Read(1);
      if (c.empty()) break;
      h += c;
    }
    return h;
  }
  // The payload of the next frame ("" when the stream ended).
  std::string Frame() {
    auto hdr = Read(2);
    if (hdr.size() < 2) return "";
    uint64_t len = static_cast<uint8_t>(hdr[1]) & 0x7f;
    if (len == 126 || len == 127) {
      auto ext = Read(len == 126 ? 2 : 8);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    return Read(len);
  }

 private:
  std::string Read(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  int fd_ = -1;
};

}  // namespace qv::testing
