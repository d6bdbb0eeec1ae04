/*
 * Builds a test server on a private runtime, either as a TCP accept loop with the V1 front end or
 * as a RakNet listener whose links go to ServeV2. Both paths record their sessions and connections
 * in a shared Live, which the coroutines hold instead of the Server, so they do not depend on its
 * lifetime. Pause and Stop set a flag in Live and close what is recorded there. Stop has a fixed
 * order: close the listener, end the sessions, give the loop time to run the closes, then destroy
 * the listeners before the runtime.
 */
#include "tests/qrvn-server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "qrvn/crypto.h"
#include "tests/qrvn-server/rak_listener.h"
#include "tests/qrvn-server/v1_front.h"
#include "tests/qrvn-server/v2_front.h"

namespace qv::qrvnserver {

namespace asio = boost::asio;
using kit::async::Task;

// The sessions and connections alive, so Stop can end them.
struct Live {
  // Guards all the fields below, which are used from both the loop and the threads that call
  // Pause, Resume or Stop.
  std::mutex mu;
  // Final once set, unlike paused, which Resume clears.
  bool stopped = false;
  bool paused = false;
  // Weak, so that being listed does not keep a finished session alive; EndAll skips entries that
  // have expired.
  std::vector<std::weak_ptr<qrvn::mux::Session>> sessions;
  std::vector<std::weak_ptr<kit::net::Conn>> conns;
};

// The first array is what Options::private_key takes for V1; Start derives the public key from it
// again.
std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> NewServerKey() {
  auto kp = qrvn::GenerateKeyPair();
  std::array<uint8_t, 32> priv{};
  std::copy_n(kp->private_key.data(), 32, priv.begin());
  return {priv, kp->public_key};
}

// On an early error return the half-built server is destroyed through Stop, which is why Stop
// accepts a null ln_ or rk_.
kit::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto s = std::unique_ptr<Server>(new Server);
  s->rt_ = std::make_unique<kit::async::Runtime>(1);
  s->stats_ = std::make_shared<Stats>();
  s->live_ = std::make_shared<Live>();
  if (options.transport == Transport::kV2) {
    KIT_ASSIGN_OR_RETURN(auto tls, NewV2Tls(options.window_upgrade, s->public_key_));
    // Replaces whatever mux settings the caller gave, and must come before the options become
    // const and shared.
    options.mux = V2MuxConfig();
    auto opts = std::make_shared<const Options>(std::move(options));
    rak::Listener::Options ro;
    ro.answer_max_mtu = opts->answer_max_mtu;
    auto loop = s->rt_->ExecutorAt(0);
    auto live = s->live_;
    auto stats = s->stats_;
    auto on_session = [live](qrvn::mux::SessionPtr sess) {
      std::lock_guard lock(live->mu);
      // EndAll sets its flag under this same mutex, so a new session is either already in the list
      // it takes or sees the flag here and is closed.
      if (live->stopped || live->paused) {
        sess->Close();
        return;
      }
      live->sessions.push_back(sess);
    };
    auto on_conn = [live](kit::net::ConnPtr c) {
      std::lock_guard lock(live->mu);
      live->conns.push_back(c);
    };
    KIT_ASSIGN_OR_RETURN(
        s->rk_, rak::Listener::Listen(loop, opts->port, ro, [=](std::shared_ptr<rak::Link> link) {
          kit::async::Spawn(loop, ServeV2(opts, stats, tls, std::move(link), on_session, on_conn));
        }));
    s->port_ = s->rk_->Port();
    return s;
  }
  KIT_ASSIGN_OR_RETURN(s->public_key_, qrvn::PublicKeyOf(options.private_key));
  kit::net::SocketOptions so;
  // Lets a test bind the same port again while connections of an earlier server linger in
  // TIME_WAIT.
  so.reuse_address = true;
  KIT_ASSIGN_OR_RETURN(
      s->ln_,
      kit::net::ListenTcp(s->rt_->ExecutorAt(0),
                          kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), options.port), so));
  s->port_ = s->ln_->Addr().Port();
  auto opts = std::make_shared<const Options>(std::move(options));
  auto front = NewV1Front(opts, s->stats_);
  asio::co_spawn(s->rt_->ExecutorAt(0), AcceptLoop(s->ln_, front, s->live_), asio::detached);
  return s;
}

Task<void> Server::AcceptLoop(kit::net::TcpListenerPtr ln, std::shared_ptr<FrontEnd> front,
                              std::shared_ptr<Live> live) {
  for (;;) {
    auto conn = co_await ln->Accept();
    // Closing the listener in Stop makes Accept fail, which is how this loop normally ends.
    if (!conn) co_return;
    {
      std::lock_guard lock(live->mu);
      if (live->stopped) {
        (*conn)->Close();
        co_return;
      }
      // A pause closes the new connection but keeps accepting, so the port stays bound and clients
      // see a drop, not a refusal.
      if (live->paused) {
        (*conn)->Close();
        continue;
      }
      live->conns.push_back(*conn);
    }
    auto ex = co_await asio::this_coro::executor;
    auto on_session = [live](qrvn::mux::SessionPtr s) {
      std::lock_guard lock(live->mu);
      // Testing stopped is enough here: a paused loop admits no connection, and EndAll closes
      // those admitted earlier.
      if (live->stopped) {
        s->Close();
        return;
      }
      live->sessions.push_back(s);
    };
    // The front end stays alive as long as a connection it serves.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<FrontEnd> front, kit::net::ConnPtr c,
           std::function<void(qrvn::mux::SessionPtr)> on) -> Task<void> {
          co_await front->Serve(std::move(c), std::move(on));
        }(front, *conn, std::move(on_session)),
        asio::detached);
  }
}

namespace {

// Marks the server paused or stopped and ends every session and connection it serves.
void EndAll(Live& live, bool stop) {
  std::vector<std::weak_ptr<qrvn::mux::Session>> sessions;
  std::vector<std::weak_ptr<kit::net::Conn>> conns;
  {
    std::lock_guard lock(live.mu);
    (stop ? live.stopped : live.paused) = true;
    // The lists are taken under the lock and closed after it is released, so a close never runs
    // while live.mu is held.
    sessions.swap(live.sessions);
    conns.swap(live.conns);
  }
  // Sessions go first, while the connections under them are still open.
  for (auto& w : sessions) {
    if (auto s = w.lock()) s->Close();
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Close();
  }
}

}  // namespace

void Server::Pause() {
  EndAll(*live_, false);
  if (rk_) rk_->Pause();
}

void Server::Resume() {
  // Only V2 has a listener to resume; for V1 clearing the flag is enough, as its TCP listener was
  // never closed.
  if (rk_) rk_->Resume();
  std::lock_guard lock(live_->mu);
  live_->paused = false;
}

size_t Server::Handshakes() const { return rk_ ? rk_->Handshakes() : 0; }

// Must not be called from the server's own loop, since it blocks until that loop has run the
// posted closes. A second call, such as the destructor's after an explicit Stop, finds rt_ null
// and returns.
void Server::Stop() {
  if (!rt_) return;
  if (ln_) {
    // Closed on its own loop, and waited for, so the port is free when Stop returns.
    std::promise<void> closed;
    // Capturing the local promise by reference works because the wait below keeps this frame alive
    // until the handler has set it.
    asio::post(rt_->ExecutorAt(0), [this, &closed] {
      ln_->Close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Comes after the TCP listener is closed; a connection accepted just before sees stopped or is
  // in the list taken here.
  EndAll(*live_, true);
  if (rk_) {
    std::promise<void> closed;
    asio::post(rt_->ExecutorAt(0), [this, &closed] {
      rk_->Close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Let the loop run the closes before it stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ln_.reset();  // before the loop it belongs to
  rk_.reset();
  // Last, because the listeners run on its loop; the null pointer also marks the server as
  // stopped.
  rt_.reset();
}

Server::~Server() { Stop(); }

}  // namespace qv::qrvnserver
