// Servers that stop answering at a chosen step of a QRVN set-up, for the tests of what a client
// does while its server keeps it waiting: it stays idle, reports the step that stalled, and ends
// when asked. Plain sockets on 127.0.0.1 served by one thread; nothing here speaks more of a
// protocol than the step before the stall needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "kit/base/error.h"

namespace qv::qrvnserver {

enum class Stall {
  // TCP: accepts and reads what the client sends, never writes (V1 waits for the encryption
  // request).
  kTcpAfterAccept,
  // UDP: reads every datagram, answers none (RakNet's MTU discovery, or V2-QUIC's QUIC
  // handshake, waits).
  kUdpSilent,
  // UDP: answers RakNet's open connection requests 1 and 2 with their replies, then nothing
  // (the RakNet connect step waits for its connection request to be accepted).
  kRakNetAfterOpen,
};

class StallServer {
 public:
  static kit::Result<std::unique_ptr<StallServer>> Start(Stall how);
  ~StallServer();
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;

  uint16_t Port() const { return port_; }
  // Datagrams or connections received so far.
  size_t Received() const { return received_.load(); }

 private:
  StallServer() = default;
  void Run();
  void Serve(int fd);

  Stall how_ = Stall::kUdpSilent;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

}  // namespace qv::qrvnserver
