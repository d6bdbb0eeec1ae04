// SOCKS5 UDP through the program's local proxy port: a whole platform instance built from the
// configuration the app writes in mixed mode (sniffing on) with a direct profile.
//   idle       the resident memory and heap in use per idle UDP association (granted, no
//              datagram yet), beside the same figures for an idle relayed TCP connection
//   quic flood one association flooded with QUIC Initial packets whose ClientHello never
//              completes (~2,000 a second) towards a local UDP sink: the resident memory against
//              the idle instance's, sampled every second, and the datagrams the sink got
//
//   socks_udp_bench [--flood-seconds=30] [--rate=2000] [--idle=2000]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/synth/synth_platform.h"
#include "bench/proxy/mixed_port.h"
#include "bench/support/bench_support.h"
#include "kit/async/runtime.h"
#include "libcore/box.h"

namespace {

using namespace std::chrono_literals;

size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

using qv::bench::MixedPort;

bool WriteAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}
bool ReadN(int fd, size_t n, std::string* out = nullptr) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t k = ::read(fd, got.data() + have, n - have);
    if (k <= 0) return false;
    have += static_cast<size_t>(k);
  }
  if (out) *out = std::move(got);
  return true;
}

std::string Port16(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// A SOCKS5 control connection with its association granted; the relay's port in `relay`.
int Associate(uint16_t proxy, uint16_t* relay) {
  const int fd = qv::bench::Connect(proxy);
  if (fd < 0) return -1;
  std::string reply;
  if (!WriteAll(fd, std::string("\x05\x01\x00", 3)) || !ReadN(fd, 2) ||
      !WriteAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) ||
      !ReadN(fd, 10, &reply) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  if (relay)
    *relay =
        static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 | static_cast<uint8_t>(reply[9]));
  return fd;
}

// A SOCKS5 CONNECT to 127.0.0.1:`target`, with a first request written, as a browser's.
int ConnectThrough(uint16_t proxy, uint16_t target) {
  const int fd = qv::bench::Connect(proxy);
  if (fd < 0) return -1;
  std::string reply;
  if (!WriteAll(fd, std::string("\x05\x01\x00", 3)) || !ReadN(fd, 2) ||
      !WriteAll(fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + Port16(target)) ||
      !ReadN(fd, 10, &reply) || reply[1] != 0 ||
      !WriteAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct IdleCost {
  double rss = 0, heap = 0;
};

// Opens `n` UDP associations (after 200 for warm-up) and returns the growth per association.
IdleCost IdleAssociations(int n) {
  MixedPort mixed(qv::bench::AllowedCpus());
  std::vector<int> fds;
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = Associate(mixed.port, nullptr);
      if (fd < 0) {
        std::fprintf(stderr, "association %d failed\n", i);
        std::abort();
      }
      fds.push_back(fd);
    }
  };
  open(200);
  std::this_thread::sleep_for(500ms);
  const size_t rss = qv::bench::RssBytes(), heap = HeapInUse();
  open(n);
  std::this_thread::sleep_for(1s);
  IdleCost c;
  c.rss = (static_cast<double>(qv::bench::RssBytes()) - static_cast<double>(rss)) / n;
  c.heap = (static_cast<double>(HeapInUse()) - static_cast<double>(heap)) / n;
  for (int fd : fds) ::close(fd);
  return c;
}

// The same for relayed TCP connections to a sink that holds them.
IdleCost IdleConnections(int n) {
  qv::bench::HoldingSink sink(static_cast<size_t>(n) * 2);
  MixedPort mixed(qv::bench::AllowedCpus());
  IdleCost c;
  size_t heap = 0;
  c.rss = qv::bench::IdleGrowthPerConn(
      n, sink, [&] { return ConnectThrough(mixed.port, sink.Port()); }, [&] { return sink.Held(); },
      [&](bool after) {
        if (!after) {
          heap = HeapInUse();
        } else {
          c.heap = (static_cast<double>(HeapInUse()) - static_cast<double>(heap)) / n;
        }
      });
  return c;
}

std::vector<char> Fixture(const std::string& path) {
  std::ifstream f(std::string(QV_FIXTURES) + "/" + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void Flood(int seconds, int rate) {
  // The first half of a ClientHello in a valid Initial: a sniff that waits for the rest never
  // gets it.
  const std::vector<char> initial = Fixture("quic/v1-split-1.bin");
  if (initial.empty()) {
    std::fprintf(stderr, "missing fixture quic/v1-split-1.bin\n");
    std::abort();
  }
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t sink_port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sunk{0};
  std::thread drain([&] {
    timeval tv{0, 100000};
    ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<char> buf(65536);
    while (!stop.load()) {
      if (::recv(sink, buf.data(), buf.size(), 0) > 0) sunk++;
    }
  });

  MixedPort mixed(qv::bench::AllowedCpus());
  std::this_thread::sleep_for(2s);
  const size_t idle = qv::bench::RssBytes();
  uint16_t relay = 0;
  const int control = Associate(mixed.port, &relay);
  if (control < 0) {
    std::fprintf(stderr, "association failed\n");
    std::abort();
  }
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay);
  std::string datagram = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + Port16(sink_port);
  datagram.append(initial.data(), initial.size());

  std::printf("\nQUIC Initial flood through one SOCKS5 UDP association (%d datagrams/s, %d s):\n",
              rate, seconds);
  std::printf("  idle instance: %.1f MiB resident\n", idle / 1048576.0);
  size_t sent = 0, peak = idle;
  const auto start = std::chrono::steady_clock::now();
  const auto gap = std::chrono::nanoseconds(1000000000LL / rate);
  for (int s = 1; s <= seconds; ++s) {
    const auto until = start + std::chrono::seconds(s);
    for (auto next = start + gap * sent; next < until; next = start + gap * sent) {
      std::this_thread::sleep_until(next);
      if (::sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) > 0) {
        ++sent;
      }
    }
    const size_t rss = qv::bench::RssBytes();
    peak = std::max(peak, rss);
    if (s % 5 == 0 || s == seconds) {
      std::printf(
          "  %3d s: %.1f MiB resident (%+.1f MiB against idle), %zu sent, %zu at the sink\n", s,
          rss / 1048576.0, (double(rss) - double(idle)) / 1048576.0, sent, sunk.load());
    }
  }
  std::this_thread::sleep_for(1s);
  const size_t end = qv::bench::RssBytes();
  std::printf(
      "  peak %+.1f MiB against idle, %+.1f MiB a second after the flood (aim: a few MiB)\n",
      (double(peak) - double(idle)) / 1048576.0, (double(end) - double(idle)) / 1048576.0);
  std::printf("  datagrams: %zu sent, %zu reached the sink\n", sent, sunk.load());
  ::close(client);
  ::close(control);
  stop = true;
  drain.join();
  ::close(sink);
}

int Flag(int argc, char** argv, const std::string& name, int fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return std::atoi(argv[i] + prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::RaiseFileLimit();
  const int idle = Flag(argc, argv, "idle", 2000);
  // The idle measures fork before any loop thread exists.
  const double udp_rss = qv::bench::InFreshProcess([&] { return IdleAssociations(idle).rss; });
  const double udp_heap = qv::bench::InFreshProcess([&] { return IdleAssociations(idle).heap; });
  const double tcp_rss = qv::bench::InFreshProcess([&] { return IdleConnections(idle).rss; });
  const double tcp_heap = qv::bench::InFreshProcess([&] { return IdleConnections(idle).heap; });
  std::printf("memory per idle SOCKS5 UDP association / relayed TCP connection (%d of each):\n",
              idle);
  std::printf("  UDP association: %.1f KiB resident, %.1f KiB heap in use\n", udp_rss / 1024,
              udp_heap / 1024);
  std::printf("  TCP connection:  %.1f KiB resident, %.1f KiB heap in use\n", tcp_rss / 1024,
              tcp_heap / 1024);
  Flood(Flag(argc, argv, "flood-seconds", 30), Flag(argc, argv, "rate", 2000));
  return 0;
}
