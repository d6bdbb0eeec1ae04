/*
 * Runs an inbound's sockets: an accept loop for TCP, and a read loop and a reply loop for UDP,
 * each on the event loop its socket was opened on. The loops share a State object held by
 * shared_ptr, apart from the Listener that starts and stops them. Start opens the sockets, spawns
 * the loops and last turns on the system proxy, which needs the TCP port. Close sets the shutdown
 * flag before it closes the sockets, and that flag is how the loops tell a wanted end from a
 * failure.
 */
#include "pelorix/common/listener/listener.h"

#include <cerrno>
#include <shared_mutex>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/async/wait_for_loop.h"
#include "kit/net/udp.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/common/redir/redir.h"

namespace pelorix::common::listener {

namespace {

constexpr size_t kUDPBufferSize = 16384;
constexpr size_t kReplyQueue = 64;
constexpr auto kDefaultKeepAliveIdle = std::chrono::seconds(600);
constexpr auto kDefaultKeepAliveInterval = std::chrono::seconds(75);
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

std::mutex g_proxy_mu;
// Allocated once and never deleted, so it outlives the destruction of other statics. Callers hold
// g_proxy_mu while they use the reference.
SystemProxyFactory& ProxyFactory() {
  static auto* f = new SystemProxyFactory();
  return *f;
}

struct Reply {
  kit::net::Buffer buffer;
  Socksaddr destination;
};

// Temporary accept failures: out of descriptors or memory, or a connection aborted before it
// was accepted.
bool IsTemporaryAcceptError(const kit::Error& err) {
  // The accept loop retries these after a pause; other errors end it.
  for (auto c :
       {std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
        std::errc::no_buffer_space, std::errc::not_enough_memory, std::errc::connection_aborted}) {
    if (kit::IsCode(err, c)) return true;
  }
  return false;
}

// An absent, invalid or unparsable address becomes an invalid IpAddr, so callers need to test only
// IsValid.
kit::net::IpAddr ToIp(const std::optional<option::Addr>& a) {
  if (!a || !a->IsValid()) return {};
  auto ip = kit::net::IpAddr::Parse(a->String());
  return ip ? *ip : kit::net::IpAddr();
}

kit::net::SocketOptions BaseSocketOptions(const option::ListenOptions& o,
                                          const kit::net::IpAddr& addr) {
  kit::net::SocketOptions so;
  // Interface binding has no meaning on loopback or multicast addresses.
  if (!o.bind_interface.empty() && !addr.IsLoopback() && !addr.IsMulticast()) {
    so.bind_interface = o.bind_interface;
  }
  so.reuse_address = o.reuse_addr;
  so.mark = o.routing_mark.value;
  return so;
}

}  // namespace

void SetSystemProxyFactory(SystemProxyFactory factory) {
  std::lock_guard lock(g_proxy_mu);
  ProxyFactory() = std::move(factory);
}

kit::net::IpAddr ListenAddress(const option::ListenOptions& options) {
  kit::net::IpAddr ip = ToIp(options.listen);
  return ip.IsValid() ? ip : kit::net::IpAddr::Loopback4();
}

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  Options options;
  // Set by Close and never cleared, so a closed listener cannot run again.
  std::atomic<bool> shutdown{false};
  // Held shared while a handler runs and exclusively by Close, so that once Close returns no
  // handler call is running or will start: the inbound that owns the handler may go away.
  std::shared_mutex calls_mu;
  std::atomic<bool> started{false};
  // Guards the socket pointers, their loops and system_proxy, which Start fills in and Close
  // reads, possibly from different threads.
  std::mutex mu;
  kit::net::TcpListenerPtr tcp;
  // The loop the TCP listener's socket lives on; its accept loop runs there too, so that
  // accepting and closing never touch the socket from two threads.
  kit::async::Executor tcp_loop;
  kit::net::PacketConnPtr udp;
  // Likewise the UDP socket's loop, where its read and reply loops run.
  kit::async::Executor udp_loop;
  std::unique_ptr<SystemProxy> system_proxy;
  kit::async::Channel<Reply> replies{kReplyQueue};
  // Tells the reply loop that what is still queued has no socket to go to.
  std::atomic<bool> udp_loop_done{false};

  class Writer final : public PacketWriter {
   public:
    explicit Writer(State* s) : s_(s) {}
    kit::Status WritePacket(kit::net::Buffer buffer, Socksaddr destination) override {
      Reply r{std::move(buffer), destination};
      // A push fails when the queue is full or closed. The two flags tell these apart: with either
      // set the caller gets ErrClosed, otherwise the packet is dropped and success is returned, as
      // a lost datagram would look.
      if (s_->replies.TryPush(r)) return kit::Ok();
      r.buffer.Release();
      if (s_->shutdown.load() || s_->udp_loop_done.load()) {
        return kit::Fail(kit::Error::Wrap(kit::ErrClosed, "write packet"));
      }
      s_->options.logger->Trace("dropped packet to ", destination.ToString());
      return kit::Ok();
    }

   private:
    State* s_;
  } writer{this};

  // Starts the task of a connection accepted onto `loop`: from the handshake to the end of the
  // relay, on that loop.
  void Serve(kit::net::ConnPtr c, const kit::async::Executor& loop) {
    adapter::InboundContext metadata;
    metadata.source = c->RemoteAddr().Unwrap();
    metadata.origin_destination = c->LocalAddr().Unwrap();
    metadata.inbound_options = options.listen_options.inbound_options;
    metadata.inbound_detour = options.listen_options.inbound_options.detour;
    auto log_ctx = log::ContextWithNewID(adapter::LogContextFrom(options.ctx));
    ContextPtr ctx = adapter::WithLogContext(options.ctx, log_ctx);
    // Puts the loop into the context, so code that is handed only the context can stay on the
    // connection's loop.
    ctx = kit::async::WithValue(ctx, ConnectionLoop{loop});
    options.logger->InfoContext(log_ctx, "inbound connection from ", metadata.source.ToString());
    // Either this shared lock comes first and Close waits until the handler has been called, or
    // Close comes first and the flag is seen here. The lock covers handing over the connection,
    // not its whole life.
    std::shared_lock calls(calls_mu);
    if (shutdown.load()) {
      c->Close();
      return;
    }
    adapter::SpawnConnection(loop, options.connection_handler->ServeConnection(
                                       std::move(ctx), std::move(c), std::move(metadata)));
  }

  // `self` (held in the coroutine's frame) keeps the state alive from the moment the loop is
  // spawned: a listener closed before the loop first runs must not free it.
  kit::async::Task<void> AcceptLoop([[maybe_unused]] std::shared_ptr<State> self,
                                    kit::net::TcpListenerPtr listener) {
    // Connections taken in one turn of the listener's loop once one has come: a wave of clients
    // (a browser opening its connections, many downloads at once) is accepted together rather
    // than one per turn of a loop that is also relaying, and the bound keeps that loop's other
    // tasks going under a flood.
    constexpr int kAcceptWave = 64;
    auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kAcceptBackoffMin);
    kit::async::Runtime& rt = adapter::RuntimeOf(options.ctx);
    // The home of the next connection: the loops in turn.
    kit::async::Executor loop = rt.NextExecutor();
    // `conn` ends a round in one of three ways: a value after a full wave, a null value when
    // nobody is waiting, or an error from either accept call. The first two go back to waiting,
    // the error is handled below.
    for (;;) {
      auto conn = co_await listener->Accept(loop);
      // Then the others already waiting; null once there are none.
      for (int taken = 0; conn && *conn;) {
        backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kAcceptBackoffMin);
        Serve(std::move(*conn), loop);
        // Moves on after each connection, so that a wave is spread over the loops instead of
        // landing on one.
        loop = rt.NextExecutor();
        if (++taken == kAcceptWave) break;
        conn = listener->TryAccept(loop);
      }
      if (conn) continue;
      const kit::Error& err = conn.error();
      // An ordinary ending is quiet only after shutdown; the same error at another time is logged
      // and closes the listener.
      if (shutdown.load() && kit::IsOrdinaryEnding(err)) co_return;
      if (IsTemporaryAcceptError(err)) {
        // Out of descriptors: wait before trying again instead of spinning.
        options.logger->Error(err.Message());
        kit::async::ContextPtr background = kit::async::Context::Background();
        (void)co_await kit::async::Sleep(background, backoff);
        // The pause doubles after each failure: 5, 10, 20 ms and so on to 640, then 1000 because
        // 1280 is over the cap. An accepted connection sets it back to 5 ms.
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      listener->Close();
      options.logger->Error("tcp listener closed: ", err.Message());
      co_return;
    }
  }

  kit::async::Task<void> UDPLoop(kit::net::PacketConnPtr udp) {
    auto self = shared_from_this();
    kit::net::Buffer shared = kit::net::Buffer::Get(kUDPBufferSize);
    for (;;) {
      kit::net::Buffer per_packet;
      kit::net::Buffer* buf = &shared;
      // With this option each datagram gets a buffer of its own, which the next read does not
      // overwrite. Otherwise one buffer serves all reads and is reset before each.
      if (options.thread_unsafe_packet_writer) {
        per_packet = kit::net::Buffer::Get(kUDPBufferSize);
        buf = &per_packet;
      } else {
        shared.Reset();
      }
      auto p = co_await udp->ReadFrom(buf->FreeSpace());
      if (!p) {
        // Unlike the accept loop, this one does not retry: a read error ends it, and the socket is
        // closed here unless Close has already begun.
        if (!(shutdown.load() && kit::IsOrdinaryEnding(p.error()))) {
          udp->Close();
          options.logger->Error("udp listener closed: ", p.error().Message());
        }
        break;
      }
      buf->Commit(p->size);
      Socksaddr source = p->from.Unwrap();
      // The out-of-band handler takes precedence when both are set; with neither, the datagram is
      // read and discarded.
      if (options.oob_packet_handler) {
        options.oob_packet_handler->NewPacketEx(*buf, {}, source);
      } else if (options.packet_handler) {
        options.packet_handler->NewPacketEx(*buf, source);
      }
    }
    // The flag must be set before the queue is closed. The reply loop then discards the leftovers
    // rather than writing them to a closed socket, and ends once the queue is empty.
    udp_loop_done.store(true);
    replies.Close();
  }

  kit::async::Task<void> ReplyLoop(kit::net::PacketConnPtr udp) {
    auto self = shared_from_this();
    for (;;) {
      kit::async::ContextPtr no_ctx;
      auto r = co_await replies.Pop(no_ctx);
      if (!r) co_return;
      if (udp_loop_done.load()) continue;  // drop what is left
      auto st = co_await udp->WriteTo(r->buffer.Bytes(), r->destination);
      r->buffer.Release();
      // One failed write does not stop the loop, so an unreachable destination does not block
      // replies to others.
      if (!st) {
        if (shutdown.load() && kit::IsOrdinaryEnding(st.error())) co_return;
        options.logger->Error("udp listener write back: ", r->destination.ToString(), ": ",
                              st.error().Message());
      }
    }
  }
};

Listener::Listener(Options options) : options_(std::move(options)) {
  state_ = std::make_shared<State>();
  // The defaults must be filled in before the options are copied into the state, because the loops
  // use the context and logger there without a null check.
  if (!options_.ctx) options_.ctx = kit::async::Context::Background();
  if (!options_.logger) options_.logger = log::NopFactory()->Logger();
  state_->options = options_;
  // This is the configured address: with port 0 it stays 0, and the port really bound is found
  // through UDPConn().
  udp_addr_ =
      Socksaddr(ListenAddress(options_.listen_options), options_.listen_options.listen_port);
}

Listener::~Listener() { (void)Close(); }

kit::Result<kit::net::TcpListenerPtr> Listener::ListenTCP() {
  const auto& o = options_.listen_options;
  if (o.proxy_protocol || o.proxy_protocol_accept_no_header) {
    return kit::Fail("Proxy Protocol is deprecated and removed in Pelorix 1.6.0");
  }
  kit::net::IpAddr ip = ListenAddress(o);
  kit::net::SocketOptions so = BaseSocketOptions(o, ip);
  if (options_.tproxy) so.control = [](int fd, bool) { return redir::SetTransparent(fd, false); };
  // A negative value leaves both keep-alive settings untouched, and then the interval is ignored
  // as well. Values are cut to whole seconds, and zero takes the default, so an idle time of 500
  // ms becomes 600 s.
  if (o.tcp_keep_alive.count() >= 0) {
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(o.tcp_keep_alive);
    auto interval = std::chrono::duration_cast<std::chrono::seconds>(o.tcp_keep_alive_interval);
    so.keep_alive_idle = idle.count() > 0 ? idle : kDefaultKeepAliveIdle;
    so.keep_alive_interval = interval.count() > 0 ? interval : kDefaultKeepAliveInterval;
  }
  so.tcp_fast_open = o.tcp_fast_open;
  so.multipath = o.tcp_multi_path;
  Socksaddr addr(ip, o.listen_port);
  auto loop = adapter::RuntimeOf(options_.ctx).NextExecutor();
  std::function<kit::Result<kit::net::TcpListenerPtr>()> open = [&] {
    return kit::net::ListenTcp(loop, addr, so);
  };
  // A socket stays in the network namespace it was created in, so only the opening has to run
  // inside it; accepting can happen on the loop's usual thread.
  KIT_ASSIGN_OR_RETURN(auto listener, ListenNetworkNamespace(o.netns, open));
  options_.logger->Info("tcp server started at ", listener->Addr().ToString());
  std::lock_guard lock(state_->mu);
  state_->tcp = listener;
  // Recorded with the listener so that Start can spawn the accept loop there and Close can wait
  // for it.
  state_->tcp_loop = loop;
  return listener;
}

kit::Result<kit::net::PacketConnPtr> Listener::ListenUDP() {
  const auto& o = options_.listen_options;
  if (options_.tproxy) return kit::Fail(adapter::ErrInvalidArgument);
  kit::net::IpAddr ip = ListenAddress(o);
  kit::net::SocketOptions so = BaseSocketOptions(o, ip);
  bool fragment = o.udp_fragment.value_or(o.udp_fragment_default);
  so.dont_fragment = !fragment;
  Socksaddr addr(ip, o.listen_port);
  auto loop = adapter::RuntimeOf(options_.ctx).NextExecutor();
  std::function<kit::Result<kit::net::PacketConnPtr>()> open = [&] {
    return kit::net::ListenUdp(loop, addr, so);
  };
  KIT_ASSIGN_OR_RETURN(auto udp, ListenNetworkNamespace(o.netns, open));
  options_.logger->Info("udp server started at ", udp->LocalAddr().ToString());
  std::lock_guard lock(state_->mu);
  state_->udp = udp;
  state_->udp_loop = loop;
  return udp;
}

// The socket is not recorded in the state, so Close does not touch it and the caller has to close
// it.
kit::Result<kit::net::PacketConnPtr> Listener::ListenPacket(kit::async::Executor loop,
                                                            Socksaddr addr) {
  const auto& o = options_.listen_options;
  kit::net::SocketOptions so = BaseSocketOptions(o, addr.Addr());
  std::function<kit::Result<kit::net::PacketConnPtr>()> open = [&] {
    return kit::net::ListenUdp(loop, addr, so);
  };
  return ListenNetworkNamespace(o.netns, open);
}

kit::Status Listener::Start() {
  // A failed start uses up the one attempt too. Whatever it opened before failing stays open until
  // Close or the destructor.
  if (state_->started.exchange(true)) return kit::Fail("listener already started");
  auto has = [&](std::string_view n) {
    for (const auto& x : options_.network) {
      // Compares only the prefix, so "tcp4" counts as "tcp".
      if (x.substr(0, n.size()) == n) return true;
    }
    return false;
  };
  if (has("tcp")) {
    KIT_ASSIGN_OR_RETURN(auto tcp, ListenTCP());
    kit::async::Executor loop;
    {
      std::lock_guard lock(state_->mu);
      loop = state_->tcp_loop;
    }
    kit::async::Spawn(loop, state_->AcceptLoop(state_, tcp));
  }
  if (has("udp")) {
    KIT_ASSIGN_OR_RETURN(auto udp, ListenUDP());
    kit::async::Executor loop;
    {
      std::lock_guard lock(state_->mu);
      loop = state_->udp_loop;
    }
    kit::async::Spawn(loop, state_->UDPLoop(udp));
    if (!options_.disable_packet_output) kit::async::Spawn(loop, state_->ReplyLoop(udp));
  }
  if (options_.set_system_proxy) {
    kit::net::TcpListenerPtr tcp = TCPListener();
    if (!tcp) {
      return kit::Fail(kit::Error::Wrap(kit::Error("the system proxy needs a TCP listener"),
                                        "initialize system proxy"));
    }
    kit::net::IpAddr listen = ToIp(options_.listen_options.listen);
    std::string host =
        !listen.IsValid() || listen.IsUnspecified() ? "127.0.0.1" : listen.ToString();
    SystemProxyFactory factory;
    {
      std::lock_guard lock(g_proxy_mu);
      // Copied under the lock and called outside it, so a slow factory does not hold up
      // SetSystemProxyFactory.
      factory = ProxyFactory();
    }
    if (!factory) {
      return kit::Fail(kit::Error::Wrap(kit::Error("not supported on this platform"),
                                        "initialize system proxy"));
    }
    // Takes the port from the open listener, which is the real one even if the options asked for
    // port 0.
    auto proxy = factory(host, tcp->Addr().Port(), options_.system_proxy_socks);
    if (!proxy) return kit::Fail(kit::Error::Wrap(proxy.error(), "initialize system proxy"));
    if (auto st = (*proxy)->Enable(); !st) {
      return kit::Fail(kit::Error::Wrap(st.error(), "set system proxy"));
    }
    std::lock_guard lock(state_->mu);
    // Stored only once Enable has succeeded, so Close never has to undo a proxy that failed to
    // turn on.
    state_->system_proxy = std::move(*proxy);
  }
  return kit::Ok();
}

kit::Status Listener::Close() {
  {
    // Waits for handler calls in progress. Connections accepted after this block are closed by
    // Serve instead of being handed over.
    std::unique_lock calls(state_->calls_mu);
    state_->shutdown.store(true);
  }
  std::vector<kit::Error> errs;
  std::unique_ptr<SystemProxy> proxy;
  kit::net::TcpListenerPtr tcp;
  kit::net::PacketConnPtr udp;
  kit::async::Executor tcp_loop, udp_loop;
  {
    std::lock_guard lock(state_->mu);
    // Moved out rather than copied, so a second Close finds nothing to disable. The sockets are
    // only copied and are closed again in that case.
    proxy = std::move(state_->system_proxy);
    tcp = state_->tcp;
    udp = state_->udp;
    tcp_loop = state_->tcp_loop;
    udp_loop = state_->udp_loop;
  }
  // The proxy settings are restored before the sockets close, so that programs are not left
  // pointing at a dead port. A failure here is collected and the rest of the shutdown still runs.
  if (proxy && proxy->IsEnabled()) {
    if (auto st = proxy->Disable(); !st) errs.push_back(st.error());
  }
  if (tcp) tcp->Close();
  if (udp) udp->Close();
  // The sockets close on their loops: the port is free once they have (a reconnect binds it
  // again at once).
  if (tcp) kit::async::WaitForLoop(tcp_loop, std::chrono::seconds(10));
  if (udp) kit::async::WaitForLoop(udp_loop, std::chrono::seconds(10));
  return kit::JoinStatus(std::move(errs));
}

kit::net::TcpListenerPtr Listener::TCPListener() const {
  std::lock_guard lock(state_->mu);
  // Null until ListenTCP has succeeded; after Close it still returns the closed listener.
  return state_->tcp;
}

kit::net::PacketConnPtr Listener::UDPConn() const {
  std::lock_guard lock(state_->mu);
  return state_->udp;
}

// The writer is a member of the state, so the caller does not own it and must not keep it past the
// listener's life.
PacketWriter* Listener::GetPacketWriter() { return &state_->writer; }

}  // namespace pelorix::common::listener
