#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qv::testing {

namespace {

bool Bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

// The kernel's ephemeral range: ports it hands to bind(0) and to outgoing connections.
std::pair<int, int> EphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

std::mutex& HeldMutex() {
  static std::mutex mu;
  return mu;
}
// The reserved ports and the descriptors that hold their locks.
std::vector<std::pair<uint16_t, int>>& Held() {
  static std::vector<std::pair<uint16_t, int>> held;
  return held;
}

// Holds `port` for this process: test processes running side by side never hand out the
// same port. The lock lasts until the process ends or Release.
bool Reserve(uint16_t port) {
  const char* dir = "/tmp/qv-test-ports";
  ::mkdir(dir, 01777);
  const std::string path = std::string(dir) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(HeldMutex());
  Held().emplace_back(port, fd);
  return true;
}

// Gives back a port this process reserved.
void Release(uint16_t port) {
  std::lock_guard lock(HeldMutex());
  auto& held = Held();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->first != port) continue;
    ::close(it->second);
    held.erase(it);
    return;
  }
}

// Reserves `port` and `port + 1` when both are free for TCP and UDP.
bool ReservePair(uint16_t port) {
  if (port == 65535) return false;
  const auto next = static_cast<uint16_t>(port + 1);
  if (!Bindable(SOCK_STREAM, port) || !Bindable(SOCK_DGRAM, port) || !Bindable(SOCK_STREAM, next) ||
      !Bindable(SOCK_DGRAM, next)) {
    return false;
  }
  if (!Reserve(port)) return false;
  if (Reserve(next)) return true;
  Release(port);
  return false;
}

// A port below the ephemeral range, so that no outgoing connection or bind(0) of another
// test takes it between our check and the peer's bind, reserved across test processes.
kit::Result<uint16_t> FreePort(int type) {
  const auto [low, high] = EphemeralRange();
  (void)high;
  constexpr int kFirst = 10000;
  if (low - kFirst >= 1000) {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static std::mutex mu;
    for (int attempt = 0; attempt < 500; ++attempt) {
      uint16_t port;
      {
        std::lock_guard lock(mu);
        port = static_cast<uint16_t>(kFirst + rng() % static_cast<unsigned>(low - kFirst));
      }
      // The port and the one above it, free for TCP and UDP: the program puts its sidecar's
      // SOCKS port next to its mixed port, and a SOCKS or mixed server may take UDP on its
      // own port. Both are reserved, so no other test is handed either.
      if (port + 1 >= low) continue;
      if (ReservePair(port)) return port;
    }
  }
  // Fallback: whatever the kernel gives.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Fail(kit::Error("socket", std::error_code(errno, std::system_category())));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return kit::Fail(kit::Error("bind", std::error_code(e, std::system_category())));
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

bool ReservePortPair(uint16_t port) { return ReservePair(port); }

void ReleasePortPair(uint16_t port) {
  Release(port);
  if (port != 65535) Release(static_cast<uint16_t>(port + 1));
}

kit::Result<uint16_t> FreeTcpPort() { return FreePort(SOCK_STREAM); }
kit::Result<uint16_t> FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool TcpPortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qv::testing
