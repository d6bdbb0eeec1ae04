// Shared pieces of the client tests: a test server with one device, a TCP backend and a loop.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "qrvn/client.h"
#include "tests/qrvn-server/server.h"

namespace qrvn::testing {

inline constexpr std::array<uint8_t, 16> kDeviceID = {0x12, 0x34, 5, 6, 7, 8, 9, 10,
                                                      11, 12, 13, 14, 15, 16, 17, 18};
inline constexpr const char* kSecret = "device-secret-for-tests";

// A TCP backend on loopback: reads everything up to the client's end, answers with
// "got <n> bytes: " and the first bytes read, then closes. Lives on its own loop.
class Backend {
 public:
  Backend() : rt_(std::make_unique<kit::async::Runtime>(1)) {
    auto ln = kit::net::ListenTcp(rt_->ExecutorAt(0),
                                  kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    ln_ = *ln;
    boost::asio::co_spawn(rt_->ExecutorAt(0), Serve(ln_), boost::asio::detached);
  }
  ~Backend() {
    ln_->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ln_.reset();  // before the loop it belongs to
    rt_.reset();
  }
  kit::net::Socksaddr Addr() const { return ln_->Addr(); }

 private:
  static kit::async::Task<void> Serve(kit::net::TcpListenerPtr ln) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, Answer(*c), boost::asio::detached);
    }
  }
  static kit::async::Task<void> Answer(kit::net::ConnPtr c) {
    std::string got;
    std::vector<std::byte> b(64 * 1024);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    const std::string reply = "got " + std::to_string(got.size()) + " bytes: " + got.substr(0, 32);
    (void)co_await c->Write(std::as_bytes(std::span(reply)));
    c->Close();
  }
  std::unique_ptr<kit::async::Runtime> rt_;
  kit::net::TcpListenerPtr ln_;
};

struct Env {
  Backend backend;
  std::array<uint8_t, 32> priv{}, pub{};
  std::unique_ptr<qv::qrvnserver::Server> server;

  explicit Env(qv::qrvnserver::Mode mode = qv::qrvnserver::Mode::kNormal) {
    std::tie(priv, pub) = qv::qrvnserver::NewServerKey();
    Restart(mode, 0);
  }
  qv::qrvnserver::Options Options(qv::qrvnserver::Mode mode, uint16_t port) const {
    qv::qrvnserver::Options o;
    o.private_key = priv;
    o.devices.push_back({kDeviceID, kSecret});
    o.backend = backend.Addr();
    o.mode = mode;
    o.port = port;
    return o;
  }
  void Restart(qv::qrvnserver::Mode mode, uint16_t port) {
    server.reset();
    auto s = qv::qrvnserver::Server::Start(Options(mode, port));
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
  }
  Config ClientConfig(std::string secret = kSecret) const {
    Config c;
    c.server = "127.0.0.1:" + std::to_string(server->Port());
    c.server_key.assign(pub.begin(), pub.end());
    c.device_id = kDeviceID;
    c.device_secret = kit::SecureBuffer(
        std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    c.handshake_timeout = std::chrono::seconds(5);
    return c;
  }
};

// Runs a coroutine on `loop` and waits for it. Streams of a client are used on the client's
// loop, as every connection is on its own.
template <class T>
T SyncOn(kit::async::Executor loop, kit::async::Task<T> t) {
  return boost::asio::co_spawn(loop, std::move(t), boost::asio::use_future).get();
}

// A loop for a client under test.
inline kit::async::Executor TestLoop() { return kit::async::Runtime::Global().NextExecutor(); }

// Runs a coroutine on the global runtime and waits for it.
template <class T>
T Sync(kit::async::Task<T> t) {
  return SyncOn(kit::async::Runtime::Global().NextExecutor(), std::move(t));
}

inline kit::async::ContextPtr Timeout(std::chrono::milliseconds d = std::chrono::seconds(10)) {
  return kit::async::WithTimeout(kit::async::Context::Background(), d);
}

// Writes `text`, half-closes, and reads until the far end closes.
inline kit::async::Task<kit::Result<std::string>> Exchange(kit::net::ConnPtr c, std::string text) {
  KIT_CO_TRY(co_await c->Write(std::as_bytes(std::span(text))));
  KIT_CO_TRY(c->CloseWrite());
  std::string out;
  std::vector<std::byte> b(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) {
      c->Close();
      if (kit::Is(n.error(), kit::ErrEOF)) co_return out;
      co_return kit::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
}

}  // namespace qrvn::testing
