// A blocking WebSocket client just good enough to read a server's frames in tests: it opens the
// upgrade, reads the answer's head and then one (unfragmented) frame's payload at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/wire.h"

namespace qv::testing {

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and sends the upgrade for `target`; reads wait at most
  // `timeout_seconds`.
  WsClient(uint16_t port, const std::string& target, int timeout_seconds = 10)
      : conn_(port, std::chrono::seconds(timeout_seconds)) {
    conn_.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n");
  }

  // The answer's status line and headers.
  std::string Head() { return conn_.RecvHead(); }
  // The payload of the next frame ("" when the stream ended).
  std::string Frame() {
    auto hdr = conn_.Recv(2);
    if (hdr.size() < 2) return "";
    uint64_t len = static_cast<uint8_t>(hdr[1]) & 0x7f;
    if (len == 126 || len == 127) {
      auto ext = conn_.Recv(len == 126 ? 2 : 8);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    return conn_.Recv(len);
  }

 private:
  WireClient conn_;
};

}  // namespace qv::testing
