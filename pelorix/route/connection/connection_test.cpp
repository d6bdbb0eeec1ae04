/*
 * These tests run a ConnectionManager against real loopback sockets, with a blocking server thread
 * or nginx as the destination. Accept makes a connected pair: the test keeps one end as a plain
 * descriptor, and Hand gives the other to the manager on a runtime loop, through a registry that
 * both share. The test thread then writes and reads its end while the relay runs elsewhere, and
 * Callbacks carries each connection's final error back across threads. Waiting for that callback
 * comes before any check on counters, live connections or descriptors, because these settle only
 * once serving has ended. The last test is a plain table of packet time-outs and needs no sockets.
 */
#include "pelorix/route/connection/connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/dialer/dialer.h"
#include "tests/support/command.h"
#include "tests/support/generated.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/runtime.h"
#include "tests/support/temp_dir.h"

namespace pelorix::route::connection {
namespace {

using kit::net::ConnPtr;
using kit::net::Socksaddr;

// Keeps log lines in memory so that a test can look for one. The manager logs from runtime loops
// while the test thread searches, so both paths take `mu`.
class RecordingLogger final : public log::ContextLogger {
 public:
  kit::Error Log(const log::Context&, log::Level level, std::string message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::move(message));
    return {};
  }
  // Accepts each level, so no line is dropped before Log can record it.
  bool Enabled(const log::Context&, log::Level) const override { return true; }
  // Needs the same level and the whole text; a line that merely contains `text` does not count.
  bool Has(log::Level level, const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& [l, m] : lines) {
      if (l == level && m == text) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> lines;
};

// Counts how connections ended and keeps the last error.
class Callbacks {
 public:
  // The handler captures `this` as a raw pointer, so this object must outlive each connection that
  // was given it. It may be called from any loop, hence the lock and the notification.
  std::function<void(const kit::Error&)> Handler() {
    return [this](const kit::Error& err) {
      std::lock_guard lock(mu_);
      ++calls_;
      last_ = err;
      cv_.notify_all();
    };
  }
  // Waits until `n` callbacks have run.
  bool WaitFor(int n) {
    // The count runs over the object's whole life and is never reset. A test that loops over cases
    // reads Calls() first and waits for that number plus one. After 60 seconds the wait gives up
    // and returns false, so a lost callback fails the test and does not hang it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  kit::Error Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  kit::Error last_;
};

// Runs `report` after `serve` has completed, so whoever waits for the callback also knows that
// serving and its registry entry are finished. The error is passed on to the spawner unchanged.
kit::async::Task<kit::Error> Reported(kit::async::Task<kit::Error> serve,
                                      std::function<void(const kit::Error&)> report) {
  kit::Error err = co_await std::move(serve);
  report(err);
  co_return err;
}

// Hands a connection to `manager` as the router does: served on a task of its own on its loop,
// entered in the registry the manager closes; `report` hears how it ended.
void Hand(ConnectionManager& manager, const adapter::ConnectionRegistryPtr& registry,
          adapter::ContextPtr ctx, adapter::DialerPtr dialer, ConnPtr conn,
          adapter::InboundContext md, std::function<void(const kit::Error&)> report) {
  // Taken in a statement of its own because the next line moves `ctx` away.
  const kit::async::Executor loop = adapter::LoopOf(ctx, conn.get());
  // `conn` is copied here, not moved: ServeEntered below needs the same connection for the
  // registry entry. The task made here is awaited only inside ServeEntered.
  auto served = manager.ServeConnection(std::move(ctx), std::move(dialer), conn, std::move(md));
  adapter::SpawnConnection(
      loop, Reported(adapter::ServeEntered(registry, std::move(conn), std::move(served)),
                     std::move(report)));
}

// The scan itself holds a descriptor on the directory, and that one is counted too. It appears in
// each result alike, so comparing two results stays exact.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Repeats after short writes until all bytes are out. MSG_NOSIGNAL turns a closed peer into an
// error return where SIGPIPE would end the test process. An error stops the loop silently, and the
// test notices it by what the other end fails to receive.
void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads to the end of the stream. A receive error ends the loop in the same way, so a broken
// connection shows up as missing bytes and not as a separate failure.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Never takes more than `want` bytes off the socket, so a following ReadAll sees everything after
// them. With `want` 8 and 5 bytes already read, the next recv may take at most 3. The result is
// shorter than `want` if the stream ends early.
std::string ReadN(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns as soon as the kernel has queued the connection on the listener, before anyone accepts
// it. Accept relies on this to connect and then accept from a single thread. The result is -1 when
// connecting fails; otherwise the caller owns the descriptor.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using qv::testing::Hex;
using qv::testing::WriteGenerated;

// A blocking loopback server: each accepted connection is served by `handler` on its own
// thread; the descriptor is closed after it returns.
class Server {
 public:
  // The port in the address stays zero, so the kernel picks a free one, and getsockname reads it
  // back into `port_`. The socket already listens when the constructor returns, so a client may
  // connect at once, even before the accept thread runs.
  explicit Server(std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the thread: the destructor's shutdown makes the blocked accept4 fail.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          handler_(c);
          ::close(c);
        });
      }
    });
  }
  // The order matters. Shutdown wakes the accept thread, and the join ensures it no longer uses
  // `fd_` before the number is released. After that nothing adds to `workers_`, so they are joined
  // without the lock. The joins wait for each handler to return, so a handler that reads to the
  // end of its stream needs the other side to close first.
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& w : workers_) w.join();
  }
  uint16_t Port() const { return port_; }
  Socksaddr Addr() const { return Socksaddr(kit::net::IpAddr::Loopback4(), port_); }

 private:
  std::function<void(int)> handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// The test's client socket and the inbound connection the manager gets for it.
// Sockets closed from another loop close on their own loop: let every loop run what was posted
// to it so far, so that such descriptors are gone.
void FlushLoops() {
  auto& rt = kit::async::Runtime::Global();
  // Waits for an empty task on each executor in turn, so the call returns only after each loop has
  // got as far as that task.
  for (size_t i = 0; i < rt.Size(); ++i) {
    (void)kit::async::RunSync(
        kit::async::Context::Background(),
        []() -> kit::async::Task<kit::Status> { co_return kit::Ok(); }, rt.ExecutorAt(i));
  }
}

// A failed setup leaves `client` at -1, which the tests check before using the rest. The test
// closes `client` itself; nothing here does.
struct Accepted {
  // The context a listener hands on: it names the loop the accepted socket lives on.
  kit::async::ContextPtr ctx = kit::async::Context::Background();
  int client = -1;
  ConnPtr inbound;
};

// Opens a listener for a single connection on a port chosen by the kernel, connects to it, accepts
// and closes the listener again. An early failure gives the default value, with `client` at -1.
Accepted Accept() {
  auto& rt = kit::async::Runtime::Global();
  auto ln = kit::net::ListenTcp(rt.ExecutorAt(0), Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  if (!ln) return {};
  Accepted a;
  a.client = ConnectLoopback((*ln)->Addr().Port());
  // Picked once and used twice: the socket is accepted onto this loop, and the context names the
  // same one. Asking for the next executor a second time could give a different loop, and the
  // context would then misname where the socket lives.
  const kit::async::Executor loop = rt.NextExecutor();
  a.ctx = kit::async::WithValue(kit::async::Context::Background(), adapter::ConnectionLoop{loop});
  auto conn = kit::async::RunSync(kit::async::Context::Background(), [&] {
    return (*ln)->Accept(loop);
  });
  (*ln)->Close();
  if (conn) a.inbound = *conn;
  return a;
}

// Null when the dialer cannot be made.
adapter::DialerPtr DefaultDialer() {
  auto d = common::dialer::NewDefault(nullptr, {});
  return d ? *d : nullptr;
}

adapter::InboundContext To(const Socksaddr& destination) {
  adapter::InboundContext md;
  md.network = "tcp";
  md.destination = destination;
  return md;
}

// Hands out the default dialer's connections behind a layer the test chooses.
class WrappingDialer final : public adapter::Dialer {
 public:
  using Wrap = std::function<ConnPtr(ConnPtr)>;
  explicit WrappingDialer(Wrap wrap) : base_(DefaultDialer()), wrap_(std::move(wrap)) {}
  kit::async::Task<kit::Result<ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string network,
                                                     Socksaddr destination) override {
    // A failed dial is returned as it is, so `wrap_` sees only live connections. It runs on the
    // coroutine of whoever dials, so a test that reads what it stored must guard it.
    auto c = co_await base_->DialContext(ctx, network, destination);
    if (!c) co_return c;
    co_return wrap_(*c);
  }
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(adapter::ContextPtr ctx,
                                                                       Socksaddr d) override {
    // Packet flows pass through unwrapped.
    return base_->ListenPacket(std::move(ctx), std::move(d));
  }

 private:
  adapter::DialerPtr base_;
  Wrap wrap_;
};

// Passes everything through; passes a half-close on only when told to. One that needs the
// client's first write behaves like a protocol whose request travels in that write: nothing can
// be read from it before that write.
class PlainLayer final : public kit::net::Conn {
 public:
  PlainLayer(ConnPtr inner, bool needs_first_write, bool half_close = false)
      : inner_(std::move(inner)), half_close_(half_close) {
    caps_.needs_client_first_write = needs_first_write;
    // Without the need for a first write the event is set from the start, so Read goes straight
    // through to the inner connection.
    if (!needs_first_write) written_.Set();
  }
  // Holds the reader until some write has finished or the layer is closed. The wait uses the
  // background context, so these two are what release it.
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    kit::async::ContextPtr background = kit::async::Context::Background();
    if (auto st = co_await written_.Wait(background); !st) co_return kit::Fail(st.error());
    co_return co_await inner_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    // Only the first write is recorded, and an empty one counts: the optional then holds 0, which
    // differs from no write at all. The capability is cleared before the bytes go out, so from
    // then on Caps() no longer asks for a first write.
    if (!first_write_) {
      first_write_ = b.size();
      caps_.needs_client_first_write = false;
    }
    auto st = co_await inner_->Write(b);
    // Set whether or not the write succeeded, so that a waiting reader goes on to the inner
    // connection and does not hang after a failure.
    written_.Set();
    co_return st;
  }
  kit::Status CloseWrite() override {
    // Falls back to the base class, and `inner_` never hears of the half-close.
    if (!half_close_) return kit::net::Conn::CloseWrite();
    return inner_->CloseWrite();
  }
  // The inner connection is closed before waiting readers are released, so a reader that wakes
  // here finds it closed already.
  void Close() override {
    inner_->Close();
    written_.Set();
  }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }
  std::optional<size_t> FirstWrite() const { return first_write_; }

 private:
  ConnPtr inner_;
  bool half_close_;
  kit::net::Capabilities caps_;
  std::optional<size_t> first_write_;
  kit::async::Event written_;
};

// GoogleTest builds a new fixture for each test, so the counts start at zero. The manager and Hand
// must be given the same registry: Close ends the connections entered there, and one entered
// elsewhere would not be reached.
class ConnectionManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  adapter::ConnectionRegistryPtr registry_ = adapter::ConnectionRegistry::New();
  std::shared_ptr<ConnectionManager> manager_ = NewConnectionManager(logger_, registry_);
  Callbacks callbacks_;
};

// A client that half-closes after its request still gets the whole reply, whether or not the
// destination connection can pass the half-close on.
TEST_F(ConnectionManagerTest, HalfCloseGetsTheWholeReply) {
  const std::string request = "request\n";
  // 3 MiB (3 << 20 = 3145728 bytes), sent after the client has shut its write side. The download
  // therefore has to go on long after the upload has ended.
  const std::string reply(3 << 20, 'r');
  struct Case {
    const char* name;
    bool destination_half_closes;
  };
  for (const Case& c : {Case{"half-close passed on", true}, Case{"no half-close", false}}) {
    SCOPED_TRACE(c.name);
    Server server([&](int fd) {
      // Answers after the request; waits for the end of the stream only when it can come.
      std::string got = ReadN(fd, request.size());
      if (c.destination_half_closes) got += ReadAll(fd);
      // The reply depends on an exact match. If request bytes are lost, repeated or changed, the
      // server closes without a word and the size check below fails.
      if (got == request) SendAll(fd, reply);
    });
    Accepted a = Accept();
    ASSERT_GE(a.client, 0);
    adapter::DialerPtr dialer =
        c.destination_half_closes
            ? DefaultDialer()
            : std::make_shared<WrappingDialer>(
                  [](ConnPtr conn) { return std::make_shared<PlainLayer>(conn, false); });
    // The callback count carries over from the previous case, so this case waits for one more than
    // the count it starts with.
    const int before = callbacks_.Calls();
    Hand(*manager_, registry_, a.ctx, dialer, a.inbound, To(server.Addr()), callbacks_.Handler());
    SendAll(a.client, request);
    ::shutdown(a.client, SHUT_WR);
    EXPECT_EQ(ReadAll(a.client).size(), reply.size());
    ::close(a.client);
    // The client sees the end of its stream before serving is fully over. This wait covers the
    // gap, so the error read next belongs to this case.
    ASSERT_TRUE(callbacks_.WaitFor(before + 1));
    EXPECT_TRUE(callbacks_.Last().Empty()) << callbacks_.Last().Message();
  }
  EXPECT_EQ(manager_->Count(), 0u);
}

// Runs `nc -N` against `port` with `input` as its standard input and its standard output in
// `output`; returns nc's exit status (-1 when it could not be started).
class NetcatClient {
 public:
  // The temporary stream is closed at the end of its statement, so the input file is complete
  // before the fork. The child puts the two files in place of its standard input and output and
  // becomes nc; `-N` makes nc shut down its write side when the input ends.
  NetcatClient(uint16_t port, const std::string& input, std::filesystem::path dir)
      : dir_(std::move(dir)) {
    const auto in_path = dir_ / "nc.in";
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open(in_path.c_str(), O_RDONLY);
      int out = ::open((dir_ / "nc.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit leaves the child without running the test process's exit handlers or flushing its
      // copied output buffers. The code 126 means a file could not be opened, and 127 below that
      // nc could not be run.
      if (in < 0 || out < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::execlp("nc", "nc", "-N", "127.0.0.1", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Waits for nc to end; its exit status.
  int Wait() {
    // Gives -1 when there is no child to wait for or when a signal ended it.
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // Forgets the child once it is reaped. The system may reuse the number, and the destructor
    // would otherwise send its signal to an unrelated process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const {
    std::ifstream f(dir_ / "nc.out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  ~NetcatClient() {
    // Reached with a live child when a failed assertion leaves the test early. The child is killed
    // and then reaped, so it neither lingers nor stays a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The same with a real client: nc half-closes when its input ends and prints the whole reply.
TEST_F(ConnectionManagerTest, HalfCloseFromNetcatGetsTheWholeReply) {
  if (!qv::testing::HaveProgram("nc")) GTEST_SKIP() << "needs nc (netcat-openbsd)";
  const std::string request = "GET /big HTTP/1.0\r\n\r\n";
  const std::string reply(3 << 20, 'n');
  struct Case {
    const char* name;
    bool destination_half_closes;
  };
  for (const Case& c : {Case{"half-close passed on", true}, Case{"no half-close", false}}) {
    SCOPED_TRACE(c.name);
    Server server([&](int fd) {
      std::string got = ReadN(fd, request.size());
      if (c.destination_half_closes) got += ReadAll(fd);
      if (got == request) SendAll(fd, reply);
    });
    auto& rt = kit::async::Runtime::Global();
    auto ln =
        kit::net::ListenTcp(rt.ExecutorAt(0), Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    ASSERT_TRUE(ln) << ln.error().Message();
    auto dir = qv::testing::TempDir::Create("qv-nc");
    ASSERT_TRUE(dir) << dir.error().Message();
    // nc starts before the accept below; its connection waits in the listener's queue until then.
    // Being declared after `dir`, it is also destroyed first, so the child has ended before the
    // directory object goes.
    NetcatClient nc((*ln)->Addr().Port(), request, dir->Path());
    auto inbound = kit::async::RunSync(kit::async::Context::Background(), [&] {
      return (*ln)->Accept(rt.NextExecutor());
    });
    (*ln)->Close();
    ASSERT_TRUE(inbound) << inbound.error().Message();
    adapter::DialerPtr dialer =
        c.destination_half_closes
            ? DefaultDialer()
            : std::make_shared<WrappingDialer>(
                  [](ConnPtr conn) { return std::make_shared<PlainLayer>(conn, false); });
    const int before = callbacks_.Calls();
    Hand(*manager_, registry_, qv::testing::WithPartsRuntime(), dialer, *inbound,
         To(server.Addr()), callbacks_.Handler());
    // The output file is complete only when nc has exited, so this wait must come before Output().
    EXPECT_EQ(nc.Wait(), 0);
    const std::string got = nc.Output();
    EXPECT_EQ(got.size(), reply.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB each.
    EXPECT_TRUE(got == reply);
    ASSERT_TRUE(callbacks_.WaitFor(before + 1));
    EXPECT_TRUE(callbacks_.Last().Empty()) << callbacks_.Last().Message();
  }
  EXPECT_EQ(manager_->Count(), 0u);
}

// Bytes a sniffer read ahead go out first, and the counters of both sides see every byte.
TEST_F(ConnectionManagerTest, ReadAheadBytesFirstAndExactCounters) {
  // The server echoes only after the end of the stream, so this reply also needs the client's
  // half-close to get through.
  Server server([](int fd) { SendAll(fd, "sniffed+fresh:" + ReadAll(fd)); });
  Accepted a = Accept();
  ASSERT_GE(a.client, 0);
  auto up = std::make_shared<std::atomic<int64_t>>(0);
  auto down = std::make_shared<std::atomic<int64_t>>(0);
  kit::net::Buffer cached = kit::net::Buffer::Get(64);
  const std::string peeked = "GET / HTTP/1.1\r\n";
  cached.Append(std::as_bytes(std::span(peeked)));
  // Counting is the outer layer and the cache the inner one, so the replayed bytes pass the
  // counter like those read from the socket. With the order reversed, the 16 cached bytes would be
  // missing from `up`.
  ConnPtr inbound =
      kit::net::NewCountingConn(kit::net::NewCachedConn(a.inbound, std::move(cached)), {up}, {down});
  auto dialer = DefaultDialer();
  Hand(*manager_, registry_, qv::testing::WithPartsRuntime(), dialer, inbound, To(server.Addr()),
       callbacks_.Handler());
  const std::string fresh = "Host: example\r\n\r\n";
  SendAll(a.client, fresh);
  ::shutdown(a.client, SHUT_WR);
  const std::string got = ReadAll(a.client);
  EXPECT_EQ(got, "sniffed+fresh:" + peeked + fresh);
  ::close(a.client);
  ASSERT_TRUE(callbacks_.WaitFor(1));
  // 16 bytes read ahead plus 17 fresh ones make 33 up. The reply adds its 14-byte prefix to those,
  // which makes 47 down.
  EXPECT_EQ(up->load(), static_cast<int64_t>(peeked.size() + fresh.size()));
  EXPECT_EQ(down->load(), static_cast<int64_t>(got.size()));
}

// A destination that needs the client's first write, against a server that speaks first: the
// client says nothing, so an empty first write goes out and the banner comes back.
TEST_F(ConnectionManagerTest, EarlyDataWithServerSpeakingFirst) {
  const std::string banner = "SSH-2.0-test\r\n";
  Server server([&](int fd) {
    SendAll(fd, banner);
    ReadAll(fd);
  });
  Accepted a = Accept();
  ASSERT_GE(a.client, 0);
  std::shared_ptr<PlainLayer> layer;
  std::mutex mu;
  // The lambda runs on a loop while the test thread reads `layer` later, so both take `mu`. It
  // captures locals by reference, so the dial has to be over before the test returns.
  auto dialer = std::make_shared<WrappingDialer>([&](ConnPtr conn) {
    std::lock_guard lock(mu);
    // The server waits for the end of the client's stream, so the half-close is passed on.
    layer = std::make_shared<PlainLayer>(conn, true, true);
    return layer;
  });
  Hand(*manager_, registry_, a.ctx, dialer, a.inbound, To(server.Addr()), callbacks_.Handler());
  // Receiving the banner proves the first write has happened, since PlainLayer gives nothing to
  // read before it. That is why FirstWrite can be checked right after this without another wait.
  EXPECT_EQ(ReadN(a.client, banner.size()), banner);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(layer);
    // Having a value and being zero are two checks: the first shows that a write took place, the
    // second that it was empty.
    ASSERT_TRUE(layer->FirstWrite().has_value());
    EXPECT_EQ(*layer->FirstWrite(), 0u);
  }
  ::close(a.client);
  ASSERT_TRUE(callbacks_.WaitFor(1));
}

// Reports the failure to the inbound's protocol, with the addresses and the outbound named.
class FailingOutbound final : public adapter::Outbound {
 public:
  kit::async::Task<kit::Result<ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                     Socksaddr) override {
    co_return kit::Fail(kit::Error("refused"));
  }
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                       Socksaddr) override {
    co_return kit::Fail(kit::Error("refused"));
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  // Type and tag are the two parts of the name in the message: `outbound/direct[direct]` is the
  // type followed by the tag in brackets.
  std::string Tag() const override { return "direct"; }
  std::string Type() const override { return "direct"; }
};

// Lets a test see what the inbound's protocol is told: the failure text is written to the client's
// own socket. Everything else passes to the inner connection.
class ReportingConn final : public kit::net::Conn, public kit::net::HandshakeFailureReporter {
 public:
  explicit ReportingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  void Close() override { inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  kit::async::Task<kit::Status> HandshakeFailure(kit::Error err) override {
    // The text lives in the coroutine frame, so the span over it stays valid while the write is
    // suspended.
    const std::string text = "failed: " + err.Message();
    co_return co_await inner_->Write(std::as_bytes(std::span(text)));
  }

 private:
  ConnPtr inner_;
};

// The two cases differ in two ways. An outbound with resolved addresses is named, and its
// addresses stand in the text where the domain would; a bare dialer without addresses leaves the
// destination as `example.org:443` and names no outbound.
TEST_F(ConnectionManagerTest, DialFailureText) {
  struct Case {
    bool outbound;
    std::vector<std::string> addresses;
    std::string want;
  };
  const Case cases[] = {
      {true, {"1.2.3.4", "5.6.7.8"},
       "open connection to [1.2.3.4,5.6.7.8] using outbound/direct[direct]: refused"},
      {false, {}, "open connection to example.org:443: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Accepted a = Accept();
    ASSERT_GE(a.client, 0);
    struct NotOutbound final : adapter::Dialer {
      kit::async::Task<kit::Result<ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                         Socksaddr) override {
        co_return kit::Fail(kit::Error("refused"));
      }
      kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                           Socksaddr) override {
        co_return kit::Fail(kit::Error("refused"));
      }
    };
    adapter::DialerPtr dialer;
    if (c.outbound) {
      dialer = std::make_shared<FailingOutbound>();
    } else {
      dialer = std::make_shared<NotOutbound>();
    }
    adapter::InboundContext md = To(Socksaddr::FromFqdn("example.org", 443));
    for (const auto& s : c.addresses) md.destination_addresses.push_back(*kit::net::IpAddr::Parse(s));
    const int before = callbacks_.Calls();
    Hand(*manager_, registry_, qv::testing::WithPartsRuntime(), dialer,
         std::make_shared<ReportingConn>(a.inbound), md, callbacks_.Handler());
    // The same text is expected in three places: at the client, in the callback's error and in the
    // log at error level. ReadAll returning also shows that the client's connection was ended
    // after the failure.
    EXPECT_EQ(ReadAll(a.client), "failed: " + c.want);
    ::close(a.client);
    ASSERT_TRUE(callbacks_.WaitFor(before + 1));
    EXPECT_EQ(callbacks_.Last().Message(), c.want);
    EXPECT_TRUE(logger_->Has(log::kLevelError, c.want));
  }
}

// Closing the manager closes every live connection; each callback runs once and no descriptor
// is left behind.
TEST_F(ConnectionManagerTest, CloseWithLiveConnections) {
  Server server([](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      SendAll(fd, std::string(buf, static_cast<size_t>(n)));
    }
  });
  auto dialer = DefaultDialer();
  // Warm up every loop of the runtime and the pools: a loop makes its reactor and timer
  // descriptors when it first serves a connection, and they must not count as leaks. Accepting
  // and serving each take the next loop, so twice as many connections as loops reach them all.
  {
    auto warm_registry = adapter::ConnectionRegistry::New();
    auto warm = NewConnectionManager(logger_, warm_registry);
    Callbacks warm_calls;
    // With four loops this makes eight connections.
    const int rounds = static_cast<int>(2 * kit::async::Runtime::Global().Size());
    for (int i = 0; i < rounds; ++i) {
      Accepted a = Accept();
      ASSERT_GE(a.client, 0);
      Hand(*warm, warm_registry, a.ctx, dialer, a.inbound, To(server.Addr()), warm_calls.Handler());
      SendAll(a.client, "ping");
      ASSERT_EQ(ReadN(a.client, 4), "ping");
      ::close(a.client);
    }
    // Each warm-up connection must have ended before the baseline is taken, or its descriptors
    // would raise the baseline and hide a leak of the same size.
    ASSERT_TRUE(warm_calls.WaitFor(rounds));
  }
  FlushLoops();
  const size_t fds_before = OpenDescriptors();
  constexpr int kConnections = 8;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    Accepted a = Accept();
    ASSERT_GE(a.client, 0);
    Hand(*manager_, registry_, a.ctx, dialer, a.inbound, To(server.Addr()), callbacks_.Handler());
    SendAll(a.client, "ping");
    // The echoed bytes prove that the relay is running in both directions, so each connection is
    // surely live when Count is checked.
    ASSERT_EQ(ReadN(a.client, 4), "ping");
    clients.push_back(a.client);
  }
  EXPECT_EQ(manager_->Count(), static_cast<size_t>(kConnections));
  ASSERT_TRUE(manager_->Close());
  // Close returns without waiting for the connections to end, so the count can be expected to be
  // zero only after all eight callbacks.
  ASSERT_TRUE(callbacks_.WaitFor(kConnections));
  for (int fd : clients) {
    EXPECT_EQ(ReadAll(fd), "");  // closed by the manager
    ::close(fd);
  }
  EXPECT_EQ(manager_->Count(), 0u);
  // A connection handed over after Close is refused, and its callback runs too.
  Accepted late = Accept();
  ASSERT_GE(late.client, 0);
  Hand(*manager_, registry_, late.ctx, dialer, late.inbound, To(server.Addr()),
       callbacks_.Handler());
  ASSERT_TRUE(callbacks_.WaitFor(kConnections + 1));
  EXPECT_EQ(ReadAll(late.client), "");
  ::close(late.client);
  // Callbacks run exactly once: none arrives late.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Eight closed connections and one refused make nine. A callback that ran twice would have
  // raised this during the pause.
  EXPECT_EQ(callbacks_.Calls(), kConnections + 1);
  // Descriptors are closed on their own loops and on the server's threads, some time after the
  // callbacks. This allows up to 100 rounds of 20 ms, about two seconds, and stops as soon as the
  // count is back to the baseline.
  for (int i = 0; i < 100 && OpenDescriptors() > fds_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

// 1 GiB from nginx through the manager: the bytes arrive unchanged and the counters of the
// inbound side count exactly what passed, although the copy goes around the counting layer.
TEST_F(ConnectionManagerTest, LargeFileFromNginx) {
  if (!qv::testing::HaveProgram("nginx")) GTEST_SKIP() << "needs nginx";
  constexpr size_t kFileSize = size_t{1} << 30;
  qv::testing::NginxSite site;
  site.http = "  sendfile on;\n";
  site.server = "    root {dir}/www;\n";
  auto peer = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(peer) << peer.error().Message();
  namespace fs = std::filesystem;
  const std::string www = (*peer)->Dir() / "www";
  fs::create_directories(www);
  // Replaces the directory's mode with 0755, so that a server process running as another user can
  // enter it and reach `www`.
  fs::permissions((*peer)->Dir().Path(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  // The returned text is compared at the end with the hex SHA-256 of the received body, so the
  // file need not be kept in memory.
  const std::string want = WriteGenerated(www + "/big.bin", kFileSize);

  Accepted a = Accept();
  ASSERT_GE(a.client, 0);
  auto up = std::make_shared<std::atomic<int64_t>>(0);
  auto down = std::make_shared<std::atomic<int64_t>>(0);
  ConnPtr inbound = kit::net::NewCountingConn(a.inbound, {up}, {down});
  auto dialer = DefaultDialer();
  const auto started = std::chrono::steady_clock::now();
  Hand(*manager_, registry_, qv::testing::WithPartsRuntime(), dialer, inbound,
       To(Socksaddr(kit::net::IpAddr::Loopback4(), (*peer)->Port())), callbacks_.Handler());
  const std::string request = "GET /big.bin HTTP/1.0\r\nHost: test\r\n\r\n";
  SendAll(a.client, request);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string header;
  // `total` counts each byte received, response header included, while `body` leaves the header
  // out. The first is compared with the download counter, the second with the file size.
  size_t body = 0, total = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(a.client, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    size_t skip = 0;
    // The blank line that ends the header may be split between two reads, so whole chunks are
    // added to `header` and the search covers all of it. Once found, the terminator stays in
    // `header`, and this branch is not entered again.
    if (header.find("\r\n\r\n") == std::string::npos) {
      const size_t before = header.size();
      header.append(buf.data(), static_cast<size_t>(n));
      auto end = header.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The header bytes that came in this chunk. With 100 bytes held before, a chunk of 1000 and
      // the blank line found at 250, `skip` is 250 + 4 - 100 = 154, and the other 846 bytes are
      // body. It cannot go below zero, as the terminator was not complete in the earlier bytes.
      skip = end + 4 - before;
      header.resize(end + 4);
    }
    EVP_DigestUpdate(md, buf.data() + skip, static_cast<size_t>(n) - skip);
    body += static_cast<size_t>(n) - skip;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  unsigned char digest[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(a.client);
  ASSERT_TRUE(callbacks_.WaitFor(1));
  EXPECT_EQ(body, kFileSize);
  EXPECT_EQ(Hex(digest, len), want);
  EXPECT_EQ(up->load(), static_cast<int64_t>(request.size()));
  // The client's own tally is the reference here: a relay path that bypassed the counter without
  // reporting its bytes would leave `down` short.
  EXPECT_EQ(down->load(), static_cast<int64_t>(total));
  const double secs = std::chrono::duration<double>(elapsed).count();
  // The file is 1024 MiB, so a run of 2 seconds prints 512 MiB/s. The figure is for information
  // and no check depends on it.
  std::printf("1 GiB through the connection manager in %.2f s (%.0f MiB/s)\n", secs,
              1024.0 / secs);
}

TEST(PacketTimeoutTest, RouteThenProtocolThenPort) {
  struct Case {
    uint16_t port;
    std::string protocol;
    std::chrono::nanoseconds udp_timeout;
    std::chrono::seconds want;
  };
  // An empty `{}` is a zero time-out, meaning that the route sets none. Port 53 then gives 10 s
  // and port 443 gives 30 s, `dtls` gives 30 s on port 5000, which alone gives zero, and a route
  // value of 1 s wins over the 10 s of port 53.
  const Case cases[] = {
      {53, "", {}, std::chrono::seconds(10)},
      {443, "", {}, std::chrono::seconds(30)},
      {5000, "dtls", {}, std::chrono::seconds(30)},
      {5000, "", {}, std::chrono::seconds(0)},
      {53, "", std::chrono::seconds(1), std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    adapter::InboundContext md;
    md.destination = Socksaddr(kit::net::IpAddr::V4(192, 0, 2, 1), c.port);
    md.protocol = c.protocol;
    md.udp_timeout = c.udp_timeout;
    EXPECT_EQ(PacketTimeout(md), c.want) << c.port << " " << c.protocol;
  }
}

}  // namespace
}  // namespace pelorix::route::connection
