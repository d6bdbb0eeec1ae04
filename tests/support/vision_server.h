// A small VLESS server for the "xtls-rprx-vision" flow, written from its definition: TLS from
// OpenSSL, one thread per connection, any user, TCP requests to IPv4 addresses only. The uplink is read block by block
// until the client's last block; after a direct-switch command the client's bytes are read
// straight from the socket. The downlink is padded until the target sends TLS application
// data, which goes out in a block with the direct-switch command; everything after that is
// written to the socket as it is. Counts the bytes each direction carried past the switch.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class VisionServer {
 public:
  // The certificate chain and key files the TLS server uses.
  VisionServer(const std::string& cert, const std::string& key);
  ~VisionServer();
  uint16_t Port() const { return port_; }
  uint64_t UplinkDirect() const { return up_direct_; }
  uint64_t DownlinkDirect() const { return down_direct_; }
  // Requests that named the flow.
  int VisionRequests() const { return vision_requests_; }

 private:
  void AcceptLoop();
  void Serve(int c);
  // Reads the request up to the destination; the connected target or -1.
  int Request(SSL* ssl, uint8_t user[16]);
  // Both directions on one thread (an SSL object takes one caller at a time).
  void Relay(SSL* ssl, int c, int target, const uint8_t user[16]);

  SSL_CTX* ctx_ = nullptr;
  int ln_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> up_direct_{0}, down_direct_{0};
  std::atomic<int> vision_requests_{0};
};

}  // namespace qv::testing
