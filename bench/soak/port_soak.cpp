// Soak of the local proxy port: a platform instance built from the app's default configuration
// (mixed mode) runs in a child process under a chosen descriptor limit; the parent opens many
// concurrent connections through it (HTTP CONNECT to an echo server on loopback), checks that a
// new client is still served while they are open, closes them all and reports the child's
// descriptors and resident memory at baseline, at peak and after the close.
//
//   port_soak [connections=10000] [soft limit: a number or "hard"=1024]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/state.h"
#include "app/synth_platform.h"
#include "libcore/box.h"

namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void RaiseLimit(rlim_t soft) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::min(soft, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// An echo server on its own thread, epoll-driven so that it holds any number of connections.
class Echo {
 public:
  Echo() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    epoll_event events[256];
    char buf[16384];
    while (!stop_) {
      int n = ::epoll_wait(ep_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == lfd_) {
          for (;;) {
            int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fd);
          continue;
        }
        if (::write(fd, buf, static_cast<size_t>(got)) < 0) ::close(fd);
      }
    }
  }
  int lfd_ = -1, ep_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Usage {
  size_t fds = 0;
  long rss_kib = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  return u;
}

// Connects and asks for a tunnel to the echo server; -1 on failure.
int Tunnel(uint16_t proxy, uint16_t echo) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(proxy);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\n";
  std::string want = "HTTP/1.1 200 Connection established\r\n\r\n";
  char buf[256];
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
      ::recv(fd, buf, want.size(), MSG_WAITALL) != static_cast<ssize_t>(want.size()) ||
      ::send(fd, "ping", 4, MSG_NOSIGNAL) != 4 || ::recv(fd, buf, 4, MSG_WAITALL) != 4 ||
      std::memcmp(buf, "ping", 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Child(uint16_t port, rlim_t soft, int ready_fd, int stop_fd) {
  RaiseLimit(soft);
  app::Settings s = app::defaultSettings();
  s.mode = "mixed";
  s.mixedPort = port;
  s.logLevel = "error";
  s.remoteDns = s.directDns = "127.0.0.1:9";
  app::Profile p;
  p.type = "socks";
  p.outbound = nlohmann::json{{"type", "socks"}, {"tag", "down"}, {"server", "127.0.0.1"},
                              {"server_port", 9}, {"version", "5"}};
  auto cfg = app::buildClientConfig(p, s, "");
  if (!cfg) return 2;
  auto box = libcore::NewPelorixInstance(cfg->platform);
  if (!box || !(*box)->Start()) {
    std::fprintf(stderr, "start: %s\n", box ? "failed" : box.error().Message().c_str());
    return 2;
  }
  if (::write(ready_fd, "r", 1) != 1) return 2;
  char c;
  while (::read(stop_fd, &c, 1) < 0 && errno == EINTR) {
  }
  (void)(*box)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
  rlimit hard{};
  ::getrlimit(RLIMIT_NOFILE, &hard);
  const rlim_t soft = argc > 2 && std::string(argv[2]) == "hard" ? hard.rlim_max
                      : argc > 2                                 ? std::atol(argv[2])
                                                                 : 1024;
  const uint16_t port = FreePort();
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    ::_exit(Child(port, soft, ready[1], stop[0]));
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c;
  if (::read(ready[0], &c, 1) != 1) return 1;
  RaiseLimit(hard.rlim_max);
  Echo echo;
  std::this_thread::sleep_for(500ms);
  const Usage base = UsageOf(pid);

  auto t0 = std::chrono::steady_clock::now();
  std::vector<int> open;
  int failed = 0;
  for (int i = 0; i < connections; ++i) {
    int fd = Tunnel(port, echo.Port());
    if (fd < 0) {
      ++failed;
    } else {
      open.push_back(fd);
    }
  }
  auto opened = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  const Usage peak = UsageOf(pid);
  // A new client while all of them are open.
  auto t1 = std::chrono::steady_clock::now();
  int probe = Tunnel(port, echo.Port());
  auto probe_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1)
                      .count();
  if (probe >= 0) ::close(probe);
  for (int fd : open) ::close(fd);
  std::this_thread::sleep_for(3s);
  const Usage after = UsageOf(pid);
  int again = Tunnel(port, echo.Port());
  if (again >= 0) ::close(again);

  std::printf("soft limit %llu, %d connections asked: %zu relayed, %d failed, opened in %.1f s\n",
              static_cast<unsigned long long>(soft), connections, open.size(), failed, opened);
  std::printf("new client while open: %s (%.1f ms); after the close: %s\n",
              probe >= 0 ? "served" : "FAILED", probe_ms, again >= 0 ? "served" : "FAILED");
  std::printf("descriptors: baseline %zu, peak %zu (%.2f per connection), after %zu\n", base.fds,
              peak.fds, open.empty() ? 0.0 : double(peak.fds - base.fds) / double(open.size()),
              after.fds);
  std::printf("memory (RSS): baseline %ld KiB, peak %ld KiB (%.1f KiB per connection), after %ld "
              "KiB\n",
              base.rss_kib, peak.rss_kib,
              open.empty() ? 0.0 : double(peak.rss_kib - base.rss_kib) / double(open.size()),
              after.rss_kib);
  ::close(stop[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (peak.fds == 0 || after.fds == 0) {
    std::printf("the instance's process ended early: %s %d\n",
                WIFEXITED(status) ? "exit status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return 1;
  }
  return 0;
}
