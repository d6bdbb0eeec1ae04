/*
 * Carries DNS queries over a shared UDP socket, with a TCP transport beside it for the cases UDP
 * cannot serve. A query registers a one-slot channel under its id on the current connection,
 * writes its packet and suspends; the connection's receive loop finds that slot by id and pushes
 * the reply, which wakes the query. One lock in State guards the current connection, the receive
 * size and the retired set; another in DnsConnection guards the table of waiting queries. Where
 * both are held, the State lock is taken first.
 */
#include "pelorix/dns/transport/udp.h"

#include <sys/random.h>

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <set>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/dns/edns.h"
#include "kit/dns/name.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::dns::transport {

namespace {

constexpr size_t kInitialUDPSize = 2048;

using Reply = kit::Result<kit::dns::Msg>;

uint16_t RandomID() {
  uint16_t v = 0;
  // getrandom can fail or return early when a signal arrives, so the call repeats until both bytes
  // are filled.
  while (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
  }
  return v;
}

// An id has only 16 bits, so a late reply to an earlier query can carry the id of a newer one.
// Comparing the questions, in order and by type, class and name, tells them apart.
bool SameQuestion(const kit::dns::Msg& query, const kit::dns::Msg& reply) {
  if (query.question.size() != reply.question.size()) return false;
  for (size_t i = 0; i < query.question.size(); ++i) {
    const auto& q = query.question[i];
    const auto& r = reply.question[i];
    if (q.type != r.type || q.cls != r.cls || !kit::dns::EqualNames(q.name, r.name)) return false;
  }
  return true;
}

// One query waiting for its reply.
struct Waiting {
  explicit Waiting(kit::dns::Msg q) : query(std::move(q)) {}
  kit::dns::Msg query;
  // Room for one outcome: whichever comes first, the reply or the connection's error, takes the
  // slot, and the side that pushes never has to wait.
  kit::async::Channel<Reply> reply{1};
};

}  // namespace

// One UDP socket shared by the queries of a transport. A connection that failed, or that was
// retired because the receive size grew, takes no new queries.
class DnsConnection {
 public:
  DnsConnection(kit::net::PacketConnPtr conn, kit::async::Executor home,
                kit::net::Socksaddr server, size_t buffer_size)
      : conn_(std::move(conn)),
        home_(std::move(home)),
        server_(std::move(server)),
        buffer_size_(buffer_size) {}

  // Registers a query under a fresh random id; fails when every id is in use.
  kit::Result<uint16_t> Add(const std::shared_ptr<Waiting>& waiting) {
    std::lock_guard lock(mu_);
    // The connection can close between the moment a query picks it and this call, so the check is
    // made here under the lock and the stored error is returned.
    if (closed_) return kit::Fail(err_);
    // 65536 is the count of uint16_t values; with all of them taken, the draw below would never
    // end.
    if (callbacks_.size() >= 65536) return kit::Fail("too many DNS queries in flight");
    uint16_t id = RandomID();
    while (callbacks_.contains(id)) id = RandomID();
    callbacks_.emplace(id, waiting);
    return id;
  }

  // Removes a finished query; a retired connection closes with its last query.
  void Remove(uint16_t id) {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      // After Close has emptied the table this erases nothing, which is fine.
      callbacks_.erase(id);
      close = retired_ && callbacks_.empty() && !closed_;
    }
    // Close locks mu_ itself and std::mutex is not recursive, so the decision is made under the
    // lock and acted on after its release.
    if (close) Close(adapter::ErrAlreadyClosed);
  }

  // An idle connection closes at once; one with waiting queries stays open until Remove takes out
  // the last of them.
  void Retire() {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      close = callbacks_.empty() && !closed_;
    }
    if (close) Close(adapter::ErrAlreadyClosed);
  }

  bool Usable() const {
    std::lock_guard lock(mu_);
    return !closed_ && !retired_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The first call records the error and fails every waiting query with it.
  void Close(const kit::Error& err) {
    // The waiting queries move into a local map, so they are woken without holding mu_, and later
    // calls find nothing left to fail.
    std::map<uint16_t, std::shared_ptr<Waiting>> waiting;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        err_ = err;
        waiting.swap(callbacks_);
      }
    }
    // Reached on repeated calls too: after a Close from elsewhere, the receive loop calls Close
    // again when its read fails.
    conn_->Close();
    // A query whose reply already sits in the slot keeps that reply, since TryPush does not
    // replace it.
    for (auto& [id, w] : waiting) w->reply.TryPush(Reply(kit::Fail(err)));
  }

  // The bytes are taken by value so that the coroutine frame owns them while the write is pending.
  Task<kit::Status> Write(std::vector<uint8_t> packed) {
    auto st = co_await conn_->WriteTo(std::as_bytes(std::span(packed)), server_);
    co_return st;
  }

  const kit::async::Executor& Home() const { return home_; }
  size_t BufferSize() const { return buffer_size_; }

  // Holds the connection until its socket fails or is closed.
  static Task<void> ReceiveLoop(std::shared_ptr<DnsConnection> self) {
    co_await self->Receive();
  }

 private:
  Task<void> Receive() {
    // The buffer keeps this size for the life of the connection, which is why a larger receive
    // size needs a new socket.
    std::vector<std::byte> buf(buffer_size_);
    while (true) {
      auto packet = co_await conn_->ReadFrom(buf);
      if (!packet) {
        Close(packet.error());
        co_return;
      }
      // Only the server's datagrams, and only replies to a waiting query, are taken.
      const auto& from = packet->from;
      // Addresses are compared only when both sides are IPs; a server given by name has no address
      // here to compare with.
      if (from.IsIp() && server_.IsIp() && from.Unwrap().Addr() != server_.Unwrap().Addr()) {
        continue;
      }
      auto reply = kit::dns::Msg::Unpack(std::span<const std::byte>(buf.data(), packet->size));
      // A datagram that does not parse or is not a response is skipped, so a stray packet does not
      // end the loop for the other queries.
      if (!reply || !reply->response) continue;
      std::shared_ptr<Waiting> waiting;
      {
        std::lock_guard lock(mu_);
        auto it = callbacks_.find(reply->id);
        if (it != callbacks_.end()) waiting = it->second;
      }
      // On a mismatch the query stays registered, so its real reply can still arrive.
      if (!waiting || !SameQuestion(waiting->query, *reply)) continue;
      // A second reply under the same id finds the slot taken and is dropped.
      waiting->reply.TryPush(Reply(std::move(*reply)));
    }
  }

  kit::net::PacketConnPtr conn_;
  kit::async::Executor home_;
  kit::net::Socksaddr server_;
  size_t buffer_size_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool retired_ = false;
  kit::Error err_;
  std::map<uint16_t, std::shared_ptr<Waiting>> callbacks_;
};

struct UDPTransport::State {
  // dialer and server are set in the constructor and only read afterwards, so they are used
  // without taking mu.
  DNSDialerPtr dialer;
  kit::net::Socksaddr server;

  std::mutex mu;
  size_t udp_size = kInitialUDPSize;
  std::shared_ptr<DnsConnection> conn;
  // Connections retired by a larger receive size that still serve their queries.
  std::set<std::shared_ptr<DnsConnection>> retired;
};

UDPTransport::UDPTransport(AdapterFields fields, ContextLoggerPtr logger, DNSDialerPtr dialer,
                           kit::net::Socksaddr server)
    : TransportAdapter(fields.type, fields.tag, fields.dependencies, fields.strategy,
                       fields.client_subnet),
      logger_(std::move(logger)),
      state_(std::make_shared<State>()),
      tcp_(std::make_shared<TCPTransport>(AdapterFields{}, dialer, server)) {
  // tcp_ received its copies in the initializer list, which runs before this body, so moving from
  // the parameters here is fine.
  state_->dialer = std::move(dialer);
  state_->server = std::move(server);
}

// Each receive loop owns a reference to its connection, so without this Close a loop could keep
// its socket open after the transport is gone.
UDPTransport::~UDPTransport() { (void)Close(); }

size_t UDPTransport::UDPSize() const {
  std::lock_guard lock(state_->mu);
  return state_->udp_size;
}

const kit::net::Socksaddr& UDPTransport::Server() const { return state_->server; }

kit::Status UDPTransport::Start(StartStage stage) {
  if (stage != StartStage::kStart) return kit::Ok();
  return state_->dialer->InitializeDetour();
}

kit::Status UDPTransport::Close() {
  std::shared_ptr<DnsConnection> conn;
  std::set<std::shared_ptr<DnsConnection>> retired;
  {
    std::lock_guard lock(state_->mu);
    // Moving leaves state_->conn null, which makes the next query dial again.
    conn = std::move(state_->conn);
    retired.swap(state_->retired);
  }
  if (conn) conn->Close(adapter::ErrAlreadyClosed);
  for (const auto& c : retired) c->Close(adapter::ErrAlreadyClosed);
  return kit::Ok();
}

Task<kit::Result<DNSMsgPtr>> UDPTransport::Exchange(ContextPtr ctx, DNSMsgPtr message) {
  if (!ctx) ctx = kit::async::Context::Background();
  if (!state_->dialer->CarriesUDP()) {
    // The way to the server carries no UDP: ask the same server and port over TCP, as
    // resolvers do where UDP is unavailable.
    auto reply = co_await tcp_->Exchange(ctx, message);
    if (reply) (*reply)->id = message->id;
    co_return reply;
  }
  auto reply = co_await ExchangeUDP(ctx, message);
  if (!reply) co_return reply;
  // A UDP error goes back to the caller as it is; only a truncated reply leads on to TCP.
  if (!(*reply)->truncated) co_return reply;
  if (logger_) {
    logger_->InfoContext(adapter::LogContextFrom(ctx), "response truncated, retrying with TCP");
  }
  co_return co_await tcp_->Exchange(ctx, message);
}

Task<kit::Result<DNSMsgPtr>> UDPTransport::ExchangeUDP(ContextPtr ctx, DNSMsgPtr message) {
  auto state = state_;
  std::shared_ptr<DnsConnection> conn;
  size_t buffer_size = 0;
  {
    std::lock_guard lock(state->mu);
    // With udp_size at 2048, a query advertising 4096 raises it to 4096 and retires the current
    // socket; one advertising 1232, or without an OPT record, changes nothing.
    if (const auto* opt = message->Opt(); opt && kit::dns::EdnsUdpSize(*opt) > state->udp_size) {
      // The socket in use keeps serving the queries already on it; new ones get a socket with
      // the larger buffer.
      state->udp_size = kit::dns::EdnsUdpSize(*opt);
      if (state->conn) {
        state->retired.insert(state->conn);
        state->conn->Retire();
        state->conn.reset();
      }
    }
    if (state->conn && state->conn->Usable()) conn = state->conn;
    buffer_size = state->udp_size;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  if (!conn) {
    auto dialed = co_await state->dialer->ListenPacket(ctx, state->server);
    if (!dialed) co_return kit::Fail(dialed.error());
    auto fresh = std::make_shared<DnsConnection>(std::move(*dialed), ex, state->server,
                                                 buffer_size);
    {
      std::lock_guard lock(state->mu);
      // The lock is not held while dialing, so several queries may dial at once and the state is
      // checked again. A query that dialed for 2048 accepts an installed 4096 socket, but one that
      // dialed for 4096 replaces an installed 2048 socket.
      if (state->conn && state->conn->Usable() && state->conn->BufferSize() >= buffer_size) {
        conn = state->conn;  // another query was quicker
      } else {
        if (state->conn) {
          // A socket opened for a smaller size gives way to this one.
          state->retired.insert(state->conn);
          state->conn->Retire();
        }
        state->conn = fresh;
        conn = fresh;
      }
    }
    // Only the installed socket gets a receive loop; the one that lost the race has no queries and
    // is closed.
    if (conn == fresh) {
      kit::async::Spawn(ex, DnsConnection::ReceiveLoop(fresh));
    } else {
      fresh->Close(adapter::ErrAlreadyClosed);
    }
  }

  const uint16_t caller_id = message->id;
  // The query is a copy, so giving it the wire id leaves the caller's message untouched.
  auto waiting = std::make_shared<Waiting>(*message);
  auto added = conn->Add(waiting);
  if (!added) co_return kit::Fail(added.error());
  const uint16_t id = *added;
  waiting->query.id = id;
  // Runs on each way out of the coroutine from here on. Remove comes first because it may close a
  // retired connection, and only a closed one is dropped from the retired set.
  struct Cleanup {
    std::shared_ptr<DnsConnection> conn;
    std::shared_ptr<State> state;
    uint16_t id;
    ~Cleanup() {
      conn->Remove(id);
      std::lock_guard lock(state->mu);
      if (conn->Closed()) state->retired.erase(conn);
    }
  } cleanup{conn, state, id};

  auto packed = waiting->query.Pack(true);
  if (!packed) co_return kit::Fail(packed.error());
  kit::Status written;
  // The receive loop runs on the connection's home executor, so a query running elsewhere hands
  // its write over to that executor.
  if (ex == conn->Home()) {
    written = co_await conn->Write(std::move(*packed));
  } else {
    auto write = conn->Write(std::move(*packed));
    written = co_await kit::async::RunOn(conn->Home(), std::move(write));
  }
  if (!written) {
    // A failed write ends the whole connection: the other queries waiting on it fail with the same
    // error.
    conn->Close(written.error());
    co_return kit::Fail(written.error());
  }

  // Two layers of result: the outer one tells whether the wait itself succeeded, the inner one
  // holds the reply or the error passed on by Close.
  auto reply = co_await waiting->reply.Pop(ctx);
  if (!reply) {
    if (ctx->Done()) {
      // The whole socket goes: the next query opens a fresh one.
      conn->Close(ctx->Err());
      co_return kit::Fail(ctx->Err());
    }
    co_return kit::Fail(reply.error());
  }
  if (!*reply) co_return kit::Fail(reply->error());
  auto out = std::make_shared<kit::dns::Msg>(std::move(**reply));
  // The wire carried the random id, so the caller's own id is put back.
  out->id = caller_id;
  co_return out;
}

std::shared_ptr<UDPTransport> NewUDPRaw(AdapterFields fields, ContextLoggerPtr logger,
                                        DNSDialerPtr dialer, kit::net::Socksaddr server) {
  return std::make_shared<UDPTransport>(std::move(fields), std::move(logger), std::move(dialer),
                                        std::move(server));
}

kit::Result<std::shared_ptr<UDPTransport>> NewUDP(ContextPtr ctx, ContextLoggerPtr logger,
                                                  std::string tag,
                                                  option::RemoteDNSServerOptions options) {
  KIT_ASSIGN_OR_RETURN(DNSDialerPtr dialer, NewRemoteDialer(ctx, options));
  // 53 is the standard DNS port. A failure here or in the dialer returns before any transport is
  // built.
  KIT_ASSIGN_OR_RETURN(kit::net::Socksaddr server, ServerAddress(options, 53));
  return NewUDPRaw(NewTransportAdapterWithRemoteOptions("udp", std::move(tag), options),
                   std::move(logger), std::move(dialer), std::move(server));
}

}  // namespace pelorix::dns::transport
