/*
 * Builds loopback peers and measuring helpers: two relays, a bulk sender and an idle sink take
 * their connections from one kind of accept loop, which runs a callback on its own thread. The
 * download measurement connects to a proxy, asks it over SOCKS5 for the sender, which lives in a
 * forked child, and reads until end of stream. The idle-memory measurement opens connections
 * through the caller's function and compares resident memory before and after. The relays and the
 * sink stop their accept thread before they release what its callback uses. Recorded figures share
 * one process-wide map behind a mutex.
 */
#include "bench/support/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

namespace qv::bench {

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The port stays 0 here, which makes bind pick a free one; getsockname then reads the chosen
  // port back into the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(fd, 4096);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small messages such as the SOCKS5 greeting and request could be held back until
  // earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    // A write may take only part of the data, so the loop goes on from where it stopped; with n =
    // 0 nothing is written and the result is true.
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    // End of stream before n bytes counts as failure, and the buffer may then be partly filled.
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void PumpBlocking(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    // A failed write ends the copy just as end of stream does; in both cases the half-close below
    // tells the peer that no more will come, while the opposite direction can go on.
    if (n <= 0 || !WriteAll(to, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

uint64_t Drain(int fd) {
  std::vector<char> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got;
}

Acceptor::Acceptor(std::function<void(int)> on_accept) {
  // The socket listens before the thread starts, so Port() is valid and clients can connect as
  // soon as the constructor returns.
  fd_ = Listen(&port_);
  thread_ = std::thread([this, on_accept = std::move(on_accept)] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      // The callback owns the descriptor from here. It runs on the accept thread, so the next
      // connection waits until it returns.
      on_accept(c);
    }
  });
}

Acceptor::~Acceptor() { Stop(); }

void Acceptor::Stop() {
  // A second call, such as the destructor's after an explicit Stop(), finds the thread already
  // joined and does nothing. Otherwise the shutdown makes the blocked accept4 fail, and the
  // descriptor is closed only after the join, so the thread cannot use a reused number.
  if (!thread_.joinable()) return;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

MinimalRelay::MinimalRelay(uint16_t upstream)
    : upstream_(upstream), acceptor_([this](int in) {
        int out = Connect(upstream_);
        // One pump thread per connection carries client to upstream itself and starts a second for
        // the way back. Both sockets are closed only after both directions have ended, since each
        // copy uses both of them.
        pumps_.emplace_back([in, out] {
          std::thread back(PumpBlocking, out, in);
          PumpBlocking(in, out);
          back.join();
          ::close(in);
          ::close(out);
        });
      }) {}

MinimalRelay::~MinimalRelay() {
  // Once the accept thread has ended, the pumps are ours to join.
  acceptor_.Stop();
  for (auto& p : pumps_) p.join();
}

namespace {

// One connection of the splice relay: both sockets and, per direction, a pipe and what it holds.
struct SpliceConn {
  struct Direction {
    int pipe[2] = {-1, -1};
    // Bytes spliced into the pipe but not yet out of it. They must leave before the source is read
    // again.
    size_t held = 0;
    bool ended = false;
  };
  int fd[2];
  Direction dir[2];  // dir[0]: fd[0] to fd[1]; dir[1]: fd[1] to fd[0]
  bool closed = false;

  // Takes ownership of both sockets; the destructor closes them along with the pipes that were
  // made.
  SpliceConn(int a, int b) : fd{a, b} {}
  ~SpliceConn() {
    for (int f : fd) ::close(f);
    for (auto& d : dir) {
      if (d.pipe[0] >= 0) ::close(d.pipe[0]);
      if (d.pipe[1] >= 0) ::close(d.pipe[1]);
    }
  }
  bool MakePipes() {
    for (auto& d : dir) {
      // On failure the pipes not made keep -1, so deleting the connection closes just the ones
      // that exist.
      if (::pipe2(d.pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
      ::fcntl(d.pipe[1], F_SETPIPE_SZ, 256 * 1024);  // as kit::net::Relay's pipes
    }
    return true;
  }
  // Moves what can move now from `src` to `dst`; false on an error.
  static bool Pump(Direction& d, int src, int dst) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    // Sockets are watched edge-triggered, so this must go on until a splice would block. Say
    // 100,000 bytes enter the pipe and dst takes 60,000: held is 40,000, the next splice gives
    // EAGAIN, and the call returns true. The next event resumes with those 40,000.
    while (!d.ended) {
      if (d.held > 0) {
        ssize_t m = ::splice(d.pipe[0], nullptr, dst, nullptr, d.held, kFlags);
        if (m < 0) return errno == EAGAIN || errno == EINTR;
        d.held -= static_cast<size_t>(m);
        continue;
      }
      // Reached only with an empty pipe, so EAGAIN here means the source has nothing to give, not
      // that the pipe is full.
      ssize_t n = ::splice(src, nullptr, d.pipe[1], nullptr, 1 << 20, kFlags);
      if (n == 0) {
        ::shutdown(dst, SHUT_WR);
        // The pipe was empty when the end was seen, so the half-close cuts off no bytes.
        d.ended = true;
      } else if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
      } else {
        d.held = static_cast<size_t>(n);
      }
    }
    return true;
  }
  // False once the connection is done (both directions ended, or an error).
  bool Pump() {
    // An event names the connection but not the socket, so both directions are tried each time.
    if (!Pump(dir[0], fd[0], fd[1]) || !Pump(dir[1], fd[1], fd[0])) return false;
    return !(dir[0].ended && dir[1].ended);
  }
};

}  // namespace

// One epoll thread and the connections it owns. Other threads hand over connections through
// `incoming` and the eventfd; `live` belongs to the loop thread until it is joined.
struct SpliceRelay::Loop {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mu;
  std::vector<SpliceConn*> incoming;  // under mu
  bool stop = false;                  // under mu
  std::unordered_set<SpliceConn*> live;
  std::thread thread;

  Loop() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the wake-up descriptor; connections are registered with their own
    // address.
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    thread = std::thread([this] { Run(); });
  }
  ~Loop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    Wake();
    thread.join();
    // After the join nothing else touches either list. Connections handed over but never
    // registered are still in `incoming` and are freed here too.
    for (auto* c : incoming) delete c;
    for (auto* c : live) delete c;
    ::close(wake);
    ::close(epoll);
  }
  void Wake() const {
    // The eventfd adds up its writes, so several wake-ups may arrive as one; the reader therefore
    // takes the whole list, not one entry.
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }
  // Hands `c` to this loop's thread, which registers it.
  void Add(SpliceConn* c) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(c);
    }
    Wake();
  }
  void Run() {
    std::vector<epoll_event> events(256);
    std::vector<SpliceConn*> done;
    for (;;) {
      int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
      // An interrupted wait gives n = -1: the event loop below is skipped and the wait starts
      // again.
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<SpliceConn*>(events[i].data.ptr);
        if (c == nullptr) {
          if (!TakeIncoming()) return;
          continue;
        }
        // Its other socket may have ended it earlier in this batch. Skipping it keeps it from
        // entering `done` twice and being deleted twice.
        if (c->closed) continue;
        if (!c->Pump()) {
          c->closed = true;
          done.push_back(c);
        }
      }
      // Closed after the batch: a connection's two sockets may both be in it.
      for (auto* c : done) {
        live.erase(c);
        delete c;
      }
      done.clear();
    }
  }
  // Registers the new connections; false once stopping.
  bool TakeIncoming() {
    // Reading resets the counter, or the wake-up would fire without end. It comes before the swap,
    // so a connection added after the swap leaves the counter set and brings another round.
    uint64_t count;
    (void)!::read(wake, &count, sizeof(count));
    std::vector<SpliceConn*> taken;
    {
      std::lock_guard lock(mu);
      if (stop) return false;
      taken.swap(incoming);
    }
    for (auto* c : taken) {
      live.insert(c);
      for (int f : c->fd) {
        epoll_event ev{};
        // Adding a socket that is already readable or writable reports it at once, so bytes that
        // came before registration are not missed despite the edge trigger.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, f, &ev);
      }
    }
    return true;
  }
};

SpliceRelay::SpliceRelay(uint16_t upstream, size_t threads) : upstream_(upstream) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    // The loops exist before the acceptor, whose callback picks one of them; a thread count of 0
    // still gives one loop.
    loops_.push_back(std::make_unique<Loop>());
  }
  acceptor_ = std::make_unique<Acceptor>([this](int in) {
    int out = Connect(upstream_);
    if (out < 0) {
      ::close(in);
      return;
    }
    // The splice flag covers only the pipe side; the sockets need O_NONBLOCK themselves, or one
    // idle connection would stall its whole loop.
    for (int f : {in, out}) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    auto* c = new SpliceConn(in, out);
    if (!c->MakePipes()) {
      delete c;
      return;
    }
    // Round robin: with 3 loops, successive connections go to loops 0, 1, 2, 0, 1. The loop owns
    // the connection from here.
    loops_[next_++ % loops_.size()]->Add(c);
  });
}

SpliceRelay::~SpliceRelay() {
  // The accept thread must end first, or its callback could hand a connection to a destroyed loop.
  acceptor_.reset();
  loops_.clear();
}

size_t AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask could not be read, so the machine's thread count stands in.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<size_t>(CPU_COUNT(&set));
}

HoldingSink::HoldingSink(size_t expected)
    : acceptor_([this](int c) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }) {
  // The acceptor is already running, so a connection may come in before the reservation; hence the
  // lock. Reserving keeps the list from reallocating during a memory measurement, up to `expected`
  // connections.
  std::lock_guard lock(mu_);
  held_.reserve(expected);
}

HoldingSink::~HoldingSink() {
  // Once accepting has stopped, no descriptor can be added after the list is closed and emptied.
  acceptor_.Stop();
  CloseHeld();
}

void HoldingSink::CloseHeld() {
  std::lock_guard lock(mu_);
  for (int fd : held_) ::close(fd);
  held_.clear();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  // The second field counts pages: 1,000 resident pages of 4,096 bytes give 4,096,000.
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t HoldingSink::Held() {
  std::lock_guard lock(mu_);
  return held_.size();
}

size_t OpenDescriptors() {
  size_t n = 0;
  // The descriptor that reads the directory is listed as well; it cancels out in the difference of
  // two readings.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

double IdleGrowthPerConn(int n, HoldingSink& sink, const std::function<int()>& open,
                         const std::function<size_t()>& active,
                         const std::function<void(bool after)>& around) {
  constexpr int kWarmUp = 200;
  std::vector<int> clients;
  // Room for all clients is reserved before the first reading, so growth of this list is not
  // charged to the connections.
  clients.reserve(static_cast<size_t>(n) + kWarmUp);
  auto open_many = [&](int count) {
    for (int i = 0; i < count; ++i) clients.push_back(open());
    while (active() < clients.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  open_many(kWarmUp);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (around) around(false);
  size_t before = RssBytes();
  open_many(n);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t after = RssBytes();
  if (around) around(true);
  const double per = static_cast<double>(after - before) / n;
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
  // The far side ends too, so that every relayed connection finishes both directions.
  sink.CloseHeld();
  while (active() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return per;
}

double InFreshProcess(const std::function<double()>& measure) {
  // Flushed before the fork, or text still buffered would be copied into the child and could be
  // printed twice.
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    double v = measure();
    (void)!::write(fds[1], &v, sizeof(v));
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so a child that dies without writing gives end of stream
  // instead of a hang, and -1 stays the result.
  double v = -1;
  if (::read(fds[0], &v, sizeof(v)) != sizeof(v)) v = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return v;
}

namespace {
std::mutex values_mu;
std::map<std::string, std::vector<double>> values;  // name -> values in order
}  // namespace

void Record(const std::string& name, double value) {
  std::lock_guard lock(values_mu);
  values[name].push_back(value);
}

double Best(const std::string& name) {
  // Values() takes the lock and returns a copy; holding the lock here as well would deadlock, as
  // the mutex is not recursive.
  std::vector<double> v = Values(name);
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::vector<double> Values(const std::string& name) {
  std::lock_guard lock(values_mu);
  auto it = values.find(name);
  return it == values.end() ? std::vector<double>{} : it->second;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  // Sorts its own copy. For {4, 1, 3, 2} the two middle values are 2 and 3, so the median is 2.5.
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void RaiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raising the soft limit as far as the hard one needs no privilege.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

SourceProcess::SourceProcess() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    Acceptor acceptor([](int c) {
      std::thread([c] {
        std::vector<char> data(kChunk, 'x');
        // 1 GiB is exactly 16,384 chunks of 64 KiB, so the total matches kBytesPerRun to the byte,
        // which SocksDownloads checks.
        for (uint64_t sent = 0; sent < kBytesPerRun; sent += kChunk) {
          if (!WriteAll(c, data.data(), kChunk)) break;
        }
        ::close(c);
      }).detach();
    });
    uint16_t port = acceptor.Port();
    (void)!::write(fds[1], &port, sizeof(port));
    // Keeps the acceptor alive and the child out of the caller's code until it is killed.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  (void)!::read(fds[0], &port_, sizeof(port_));
  ::close(fds[0]);
}

SourceProcess::~SourceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Socks5Connect(int fd, uint16_t port) {
  // Version 5, one method offered, and that method is 0, no authentication; the second reply byte
  // must choose it.
  const unsigned char greet[] = {5, 1, 0};
  unsigned char reply[10];
  if (!WriteAll(fd, greet, sizeof(greet)) || !ReadFull(fd, reply, 2) || reply[1] != 0) {
    return false;
  }
  unsigned char req[] = {5,
                         1,
                         0,
                         1,
                         127,
                         0,
                         0,
                         1,
                         static_cast<unsigned char>(port >> 8),
                         static_cast<unsigned char>(port & 0xff)};
  // The port goes high byte first: 8080 is sent as 31, 144. Exactly ten bytes are read, the length
  // of a reply with an IPv4 address, so relayed data stays in the socket.
  return WriteAll(fd, req, sizeof(req)) && ReadFull(fd, reply, 10) && reply[1] == 0;
}

double RusageSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: fields are counted after its end.
  const size_t close = s.rfind(')');
  // The file of a process that is gone reads as empty, so no parenthesis is found.
  if (close == std::string::npos) return 0;
  // The first word after the name is field 3, the state, which is why the count below starts at 3.
  std::istringstream fields(s.substr(close + 1));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15: user and system time in clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::set<pid_t> ThreadIds() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  }
  return out;
}

std::vector<pid_t> ThreadsSince(const std::set<pid_t>& before) {
  std::vector<pid_t> out;
  for (pid_t t : ThreadIds()) {
    // A thread that started and ended between the two listings does not appear.
    if (!before.count(t)) out.push_back(t);
  }
  return out;
}

double ThreadsCpuSeconds(const std::vector<pid_t>& tids) {
  double total = 0;
  for (pid_t t : tids) {
    // The kernel's CPU clock of one thread of this process, named by its id: finer than the
    // clock ticks of /proc/self/task/<id>/stat.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(t)) << 3) | 6;
    timespec ts{};
    if (::clock_gettime(clock, &ts) == 0) total += ts.tv_sec + ts.tv_nsec / 1e9;
  }
  return total;
}

double CpuBesideThisThread() { return RusageSeconds(RUSAGE_SELF) - RusageSeconds(RUSAGE_THREAD); }

bool SocksDownloads(benchmark::State& state, uint16_t socks_port, uint16_t source_port,
                    const std::function<double()>& cpu) {
  double cpu_total = 0;
  for (auto _ : state) {
    const double cpu0 = cpu();
    // The time covers connecting, the SOCKS5 handshake and the download; the CPU readings are
    // taken outside it.
    const auto start = std::chrono::steady_clock::now();
    const int fd = Connect(socks_port);
    if (fd < 0 || !Socks5Connect(fd, source_port)) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("connect failed");
      return false;
    }
    const uint64_t got = Drain(fd);
    ::close(fd);
    const double secs = SecondsSince(start);
    if (got != kBytesPerRun) {
      state.SkipWithError("short download");
      return false;
    }
    cpu_total += cpu() - cpu0;
    // Counts only for a benchmark set to manual time, as RegisterManual does.
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
  // Each run moves 1 GiB, so the average per run is the figure per GiB: 3 CPU seconds over 4 runs
  // give 0.75.
  state.counters["cpu_s_per_GiB"] = cpu_total / static_cast<double>(state.iterations());
  return true;
}

}  // namespace qv::bench
