/*
 * Takes DNS queries off hijacked streams and packet flows, passes each to the router's Exchange
 * and writes the reply back to the client. On a stream, HijackDNSStream loops over
 * HandleStreamDNSRequest, which reads one frame and leaves the answer to AnswerStream. For
 * packets, HijackDNSPacket either installs a DNSHijacker that is handed packets, or lets
 * NewDNSPacketConnection read them itself. Answers run in their own tasks, so they can go out in
 * another order than the queries came in. The tasks of a flow that is read here share one
 * PacketFlow, which holds the activity time, the first failure and the cancellation.
 */
#include "pelorix/dns/hijack.h"

#include <atomic>
#include <mutex>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/dns/msg.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/dns/client.h"
#include "pelorix/dns/msg.h"
#include "pelorix/dns/router.h"

namespace pelorix::dns {

namespace {

constexpr size_t kPacketReadSize = 16384;

// Loops because one read may deliver only part of what was asked for: if a 2-byte length arrives
// as 1 + 1, the second read gets the span from offset 1. `conn` and `buf` are borrowed, so the
// caller must await this while both are alive.
Task<kit::Status> ReadFull(const ConnPtr& conn, std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await conn->Read(buf.subspan(done));
    if (!n) co_return kit::Fail(n.error());
    done += *n;
  }
  co_return kit::Ok();
}

// Each query gets its own copy of the metadata, so queries running side by side do not share one
// InboundContext.
ContextPtr QueryContext(const ContextPtr& ctx, const InboundContext& metadata) {
  return adapter::WithContext(ctx, std::make_shared<InboundContext>(metadata));
}

// One stream answer: exchanged, framed with its length and written in one write.
Task<void> AnswerStream(ContextPtr ctx, adapter::DNSRouter* router, ConnPtr conn,
                        adapter::DNSMsgPtr query, InboundContext metadata) {
  ContextPtr qctx = QueryContext(ctx, metadata);
  adapter::DNSQueryOptions options;
  auto reply = co_await router->Exchange(qctx, query, options);
  // An error and a null reply are treated alike: the whole stream is closed, not just this query,
  // whereas AnswerPacket would send SERVFAIL.
  if (!reply || !*reply) {
    conn->Close();
    co_return;
  }
  auto wire = (*reply)->Pack();
  if (!wire || wire->size() > 0xffff) co_return;  // cannot be framed: this answer is dropped
  // Other answer tasks may be writing to the same stream, so length and message must leave
  // together, or another frame could land between them. The length is big-endian: 300 bytes
  // (0x012c) gives 0x01, 0x2c.
  std::vector<std::byte> frame(wire->size() + 2);
  frame[0] = std::byte(wire->size() >> 8);
  frame[1] = std::byte(wire->size() & 0xff);
  std::memcpy(frame.data() + 2, wire->data(), wire->size());
  (void)co_await conn->Write(frame);
}

// Delivered failures of single packets are dropped or answered; these end a packet flow.
bool IsDropped(const kit::Error& err) { return IsRejectedQuery(err); }

// Held through shared_ptr by the read loop, the idle watcher and each answer task, because an
// answer may still be running after the loop has returned.
struct PacketFlow {
  // Queries run under this context and not under `flow`, so ending the flow does not cancel
  // exchanges already started.
  ContextPtr parent;
  ContextPtr flow;  // ends the flow
  adapter::DNSRouter* router = nullptr;
  PacketConnPtr conn;
  InboundContext metadata;
  kit::async::ClockPtr clock;
  std::atomic<int64_t> last_activity{0};  // clock ticks
  std::mutex mu;
  // Guarded by mu; empty means that no failure was recorded.
  kit::Error err;

  void Touch() { last_activity.store(clock->Now().time_since_epoch().count()); }
  // Only the first error is kept, as later ones may just follow from it. The lock is released
  // before Cancel, so code woken by the cancellation can call Err or Fail without blocking on it.
  // Cancelling also interrupts a pending read in NewDNSPacketConnection.
  void Fail(const kit::Error& e) {
    {
      std::lock_guard lock(mu);
      if (err.Empty()) err = e;
    }
    flow->Cancel();
  }
  kit::Error Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

// Sleeps to the current limit and then looks again, instead of restarting a timer at each Touch.
// With activity at 0 s it sleeps until 10 s; if a Touch came at 7 s, it finds the new limit of 17
// s and sleeps on.
Task<void> IdleWatch(std::shared_ptr<PacketFlow> f) {
  for (;;) {
    auto last = kit::async::Clock::TimePoint(
        kit::async::Clock::Duration(f->last_activity.load()));
    auto at = last + std::chrono::duration_cast<kit::async::Clock::Duration>(kDNSIdleTimeout);
    if (f->clock->Now() >= at) {
      // Cancels without recording an error, so a flow that merely went idle ends with Ok.
      f->flow->Cancel();
      co_return;
    }
    auto st = co_await kit::async::SleepUntil(f->flow, at);
    if (!st) co_return;
  }
}

// One packet answer of a served flow. A failed or refused query does not end the flow: it is
// answered with SERVFAIL, or not at all when a rule dropped or rejected it.
Task<void> AnswerPacket(std::shared_ptr<PacketFlow> f, adapter::DNSMsgPtr query,
                        InboundContext metadata, Socksaddr from) {
  ContextPtr qctx = QueryContext(f->parent, metadata);
  adapter::DNSQueryOptions options;
  auto reply = co_await f->router->Exchange(qctx, query, options);
  kit::dns::Msg answer;
  if (!reply || !*reply) {
    if (!reply && IsDropped(reply.error())) co_return;
    answer = FixedResponseStatus(*query, kit::dns::kRcodeServerFailure);
  } else {
    // Only a real reply extends the idle limit here; a SERVFAIL answer does not.
    f->Touch();
    answer = **reply;
  }
  auto buf = TruncateDNSMessage(*query, answer, kDNSAnswerHeadroom);
  // Unlike a failed query, an answer that cannot be packed or written ends the whole flow.
  if (!buf) {
    f->Fail(buf.error());
    co_return;
  }
  auto st = co_await f->conn->WriteTo(buf->Bytes(), from);
  if (!st) f->Fail(st.error());
}

// Serves flows whose owner pushes packets in. It has no read loop and no idle limit of its own;
// the flow lasts until Close or destruction sets closed_.
class DNSHijacker final : public PacketHandler,
                          public std::enable_shared_from_this<DNSHijacker> {
 public:
  DNSHijacker(adapter::DNSRouter* router, log::ContextLoggerPtr logger, PacketConnPtr conn,
              ContextPtr ctx, InboundContext metadata, kit::async::Executor ex)
      : router_(router),
        logger_(std::move(logger)),
        conn_(std::move(conn)),
        ctx_(std::move(ctx)),
        metadata_(std::move(metadata)),
        ex_(std::move(ex)) {}
  // A hijacker dropped without Close ends the flow too.
  ~DNSHijacker() override { closed_->Set(); }

  // Set once the owner drops the flow.
  std::shared_ptr<kit::async::Event> Closed() const { return closed_; }

  // Returns at once. The task gets its own copies of the members, so it may outlive the hijacker.
  void NewPacketEx(kit::net::Buffer buffer, Socksaddr destination) override {
    kit::async::Spawn(ex_, ExchangeDNSPacket(ctx_, router_, logger_, conn_, std::move(buffer),
                                             metadata_, std::move(destination)));
  }

  kit::Status Close() override {
    closed_->Set();
    return kit::Ok();
  }

 private:
  adapter::DNSRouter* router_;
  log::ContextLoggerPtr logger_;
  PacketConnPtr conn_;
  ContextPtr ctx_;
  InboundContext metadata_;
  kit::async::Executor ex_;
  // Shared, because HijackDNSPacket still waits on it when the hijacker itself may already be
  // destroyed.
  std::shared_ptr<kit::async::Event> closed_ = std::make_shared<kit::async::Event>();
};

Task<kit::Status> ExchangeOnePacket(ContextPtr ctx, adapter::DNSRouter* router,
                                    PacketConnPtr conn, kit::net::Buffer buffer,
                                    InboundContext metadata, Socksaddr destination) {
  auto query = kit::dns::Msg::Unpack(buffer.Bytes());
  // The bytes are not needed once parsed, so the buffer is given back before the exchange, which
  // may take long, and also when parsing failed.
  buffer.Release();
  if (!query) co_return kit::Fail(kit::Error::Wrap(query.error(), "unpack request"));
  auto request = std::make_shared<kit::dns::Msg>(std::move(*query));
  ContextPtr qctx = QueryContext(ctx, metadata);
  adapter::DNSQueryOptions options;
  auto reply = co_await router->Exchange(qctx, request, options);
  if (!reply) co_return kit::Fail(reply.error());
  if (!*reply) co_return kit::Fail("empty DNS reply");
  auto buf = TruncateDNSMessage(*request, **reply, kDNSAnswerHeadroom);
  if (!buf) co_return kit::Fail(buf.error());
  co_return co_await conn->WriteTo(buf->Bytes(), destination);
}

}  // namespace

Task<kit::Status> HandleStreamDNSRequest(ContextPtr ctx, adapter::DNSRouter* router,
                                         ConnPtr conn, InboundContext metadata) {
  std::array<std::byte, 2> len_buf{};
  KIT_CO_TRY(co_await ReadFull(conn, len_buf));
  // Big-endian: 0x01, 0x2c gives 300. Two bytes cap the body at 65535, which bounds the allocation
  // below.
  const size_t len = (std::to_integer<size_t>(len_buf[0]) << 8) | std::to_integer<size_t>(len_buf[1]);
  if (len == 0) co_return kit::Fail(RcodeError(kit::dns::kRcodeFormatError));
  std::vector<std::byte> body(len);
  KIT_CO_TRY(co_await ReadFull(conn, body));
  auto query = kit::dns::Msg::Unpack(std::span<const std::byte>(body));
  if (!query) co_return kit::Fail(query.error());
  auto request = std::make_shared<kit::dns::Msg>(std::move(*query));
  auto ex = co_await boost::asio::this_coro::executor;
  // The answer is not awaited, so the caller can read the next query while this one is still being
  // exchanged.
  kit::async::Spawn(ex, AnswerStream(ctx, router, conn, request, metadata));
  co_return kit::Ok();
}

Task<kit::Status> HijackDNSStream(ContextPtr ctx, adapter::DNSRouter* router, ConnPtr conn,
                                  InboundContext metadata) {
  metadata.destination = Socksaddr();
  for (;;) {
    // Set anew for each query, so the limit covers both the wait for a frame and reading it
    // completely. Time spent on exchanges does not stop the clock.
    conn->SetReadDeadline(kit::net::Clock::now() + kDNSIdleTimeout);
    auto op = HandleStreamDNSRequest(ctx, router, conn, metadata);
    auto st = co_await kit::async::WithContext(ctx, std::move(op));
    if (!st) {
      if (kit::IsOrdinaryEnding(st.error())) co_return kit::Ok();
      co_return st;
    }
  }
}

Task<kit::Status> NewDNSPacketConnection(ContextPtr ctx, adapter::DNSRouter* router,
                                         PacketConnPtr conn, std::vector<CachedPacket> cached,
                                         InboundContext metadata) {
  auto f = std::make_shared<PacketFlow>();
  f->parent = ctx;
  f->flow = kit::async::WithCancel(ctx);
  f->router = router;
  f->conn = conn;
  f->metadata = std::move(metadata);
  f->metadata.destination = Socksaddr();
  f->clock = ctx->GetClock();
  // Must come before IdleWatch starts: last_activity is 0 until then, and the watcher would
  // measure the idle time from the clock's epoch.
  f->Touch();
  auto ex = co_await boost::asio::this_coro::executor;
  kit::async::Spawn(ex, IdleWatch(f));
  // The packets handed in are taken last first.
  std::vector<CachedPacket> pending = std::move(cached);
  std::vector<std::byte> read_buf(kPacketReadSize);
  for (;;) {
    if (f->flow->Done()) break;
    adapter::DNSMsgPtr query;
    Socksaddr from;
    if (!pending.empty()) {
      CachedPacket p = std::move(pending.back());
      pending.pop_back();
      auto msg = kit::dns::Msg::Unpack(p.buffer.Bytes());
      if (!msg) continue;  // not a DNS message: dropped, the flow goes on
      query = std::make_shared<kit::dns::Msg>(std::move(*msg));
      // For a cached packet, `destination` is the address the answer is written to.
      from = std::move(p.destination);
    } else {
      auto op = conn->ReadFrom(read_buf);
      auto packet = co_await kit::async::WithContext(f->flow, std::move(op));
      if (!packet) {
        // If the flow is already done, the read failed because of that; recording the error would
        // turn an idle end into a failure.
        if (!f->flow->Done()) f->Fail(packet.error());
        break;
      }
      auto msg = kit::dns::Msg::Unpack(std::span<const std::byte>(read_buf.data(), packet->size));
      if (!msg) continue;
      // Placed after parsing, so packets that are not DNS messages do not keep the flow alive.
      f->Touch();
      query = std::make_shared<kit::dns::Msg>(std::move(*msg));
      from = packet->from;
    }
    kit::async::Spawn(ex, AnswerPacket(f, query, f->metadata, from));
  }
  // Also wakes IdleWatch, which would otherwise sleep on and hold the PacketFlow until its limit.
  f->flow->Cancel();
  conn->Close();
  // A recorded failure takes precedence over cancellation of the caller's context; with neither,
  // the flow went idle and the result is Ok.
  kit::Error err = f->Err();
  if (!err.Empty()) co_return kit::Fail(err);
  if (ctx->Done()) co_return kit::Fail(ctx->Err());
  co_return kit::Ok();
}

Task<kit::Status> HijackDNSPacket(ContextPtr ctx, adapter::DNSRouter* router,
                                  log::ContextLoggerPtr logger, PacketConnPtr conn,
                                  std::vector<CachedPacket> cached, InboundContext metadata) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto* handled = dynamic_cast<HandlerPacketConn*>(conn.get())) {
    metadata.destination = Socksaddr();
    for (auto& p : cached) {
      kit::async::Spawn(ex, ExchangeDNSPacket(ctx, router, logger, conn, std::move(p.buffer),
                                              metadata, std::move(p.destination)));
    }
    auto hijacker = std::make_shared<DNSHijacker>(router, logger, conn, ctx, metadata, ex);
    std::shared_ptr<kit::async::Event> closed = hijacker->Closed();
    // Moved, so no reference stays here and the owner's release can run the destructor, which sets
    // the event awaited below.
    handled->SetHandler(std::move(hijacker));
    (void)co_await closed->Wait();
    co_return kit::Ok();
  }
  auto st = co_await NewDNSPacketConnection(ctx, router, conn, std::move(cached), metadata);
  if (st || kit::IsOrdinaryEnding(st.error())) co_return kit::Ok();
  co_return kit::Fail(kit::Error::Wrap(st.error(), "process DNS packet"));
}

Task<void> ExchangeDNSPacket(ContextPtr ctx, adapter::DNSRouter* router,
                             log::ContextLoggerPtr logger, PacketConnPtr conn,
                             kit::net::Buffer buffer, InboundContext metadata,
                             Socksaddr destination) {
  auto st = co_await ExchangeOnePacket(ctx, router, conn, std::move(buffer), metadata,
                                       destination);
  // Nobody awaits the result of a spawned task, so the log is the only place where other failures
  // show up. Without a logger they pass silently.
  if (st || IsRejectedQuery(st.error()) || kit::IsOrdinaryEnding(st.error())) co_return;
  if (logger) {
    logger->ErrorContext(adapter::LogContextFrom(ctx),
                         kit::Error::Wrap(st.error(), "process DNS packet").Message());
  }
}

}  // namespace pelorix::dns
