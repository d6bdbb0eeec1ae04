/*
 * Carries one UDP flow between a local connection and the server. The setup opens a control
 * stream, registers its number with the router, sends the opening and waits for a one-byte
 * acceptance. Then two coroutines share the work: one reads local records and hands them to the
 * router, the other writes the router's records back. Whichever ends first stops the other through
 * deadlines and cancellation, and the local connection is closed only after both are done.
 */
#include "qrvn/quic/udp/relay.h"

#include <boost/asio/this_coro.hpp>

#include "kit/async/event.h"

namespace qrvn::quic {

using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::ConnPtr;

namespace {

// A context's deadline as a connection deadline (the context may run on another clock).
kit::net::TimePoint ConnDeadline(const ContextPtr& ctx) {
  const auto d = ctx->Deadline();
  if (!d) return kit::net::kNoDeadline;
  // Only the remaining time carries over: 3 s left on the context's clock become 3 s from now on
  // the connection's clock, and a deadline already past stays past.
  return kit::net::Clock::now() + (*d - ctx->GetClock()->Now());
}

// Reads and discards the rest of the control stream; its end (the server closed or reset the
// stream) ends the flow.
Task<void> Drain(QuicStreamPtr stream, ContextPtr flow_alive) {
  std::vector<std::byte> buf(1024);
  while (co_await stream->Read(buf)) {
  }
  flow_alive->Cancel();
}

// What Relay and Return share. The fields are filled in before Return is spawned and not
// reassigned afterwards; `returned` tells Relay that Return has finished.
struct Flow {
  uint64_t id = 0;
  PacketFlowPtr packets;
  QuicStreamPtr stream;
  ConnPtr local;
  uint8_t command = 0;
  std::shared_ptr<PacketRouter> router;
  ContextPtr connection;
  kit::async::Event returned;
};

// The server's side of the flow: the response header, then the records from the router,
// until the flow ends; then stops the relay loop's read.
Task<void> Return(std::shared_ptr<Flow> f) {
  const auto started = kit::net::Clock::now();
  f->stream->SetReadDeadline(started + UdpRelay::kResponseWait);
  auto header = co_await ReadVlessResponse(*f->stream);
  // The limit was for the response header alone. Left in place, it would make Drain's read fail
  // and end a healthy flow.
  f->stream->SetReadDeadline(kit::net::kNoDeadline);
  if (header && co_await f->local->Write(std::as_bytes(std::span(*header)))) {
    auto alive = kit::async::WithCancel(f->connection);
    // Started only once the header has been read; before that, the two would compete for the same
    // stream bytes.
    kit::async::Spawn(co_await boost::asio::this_coro::executor, Drain(f->stream, alive));
    const auto& clock = alive->GetClock();
    auto next_check = clock->Now() + UdpRelay::kIdleCheck;
    for (;;) {
      // The wait ends at `next_check` even if no record comes, so a silent flow still gets its
      // idle check.
      auto m = co_await f->packets->rx.Pop(kit::async::WithDeadline(alive, next_check));
      if (alive->Done()) break;
      if (!m) {
        // Pop gives nothing either at the deadline or when the queue is closed; being too early
        // for the deadline tells the two apart.
        if (clock->Now() < next_check) break;  // the queue was closed
        next_check += UdpRelay::kIdleCheck;
        const auto idle =
            std::chrono::nanoseconds(f->router->NowNanos() - f->packets->last_activity);
        if (idle > UdpRelay::kIdleLimit) break;
        continue;
      }
      // A stale or invalid record from the server is dropped and the flow goes on, whereas an
      // invalid local record ends the loop in Relay.
      if (f->router->Clock()->Now() - m->at > PacketRouter::kQueueWait ||
          !ValidUdpRecord(m->data, f->command)) {
        continue;
      }
      // Renewed for each record, so a local peer that stops reading ends the flow instead of
      // blocking it.
      f->local->SetWriteDeadline(kit::net::Clock::now() + UdpRelay::kLocalWriteWait);
      if (!co_await f->local->Write(std::as_bytes(std::span(m->data)))) break;
    }
    alive->Cancel();
  }
  f->local->SetReadDeadline(started);  // already past: the relay loop's read ends
  // Reached also when the response header fails; without it Relay would wait for the event
  // forever.
  f->returned.Set();
}

Task<void> Relay(UdpRelay r, ContextPtr setup, ConnPtr local,
                 std::shared_ptr<kit::net::BufferedReader> reader, VlessRequest request,
                 Bytes first_record) {
  auto opened = co_await r.open_stream(setup);
  if (!opened) co_return;
  QuicStreamPtr stream = *opened;
  // Ends both directions of the stream on every return from here on. It is declared before
  // `flow_end` and so runs after it: the flow leaves the router first.
  struct StreamEnd {
    QuicStreamPtr s;
    ~StreamEnd() {
      s->CancelRead(0);
      (void)s->CloseWrite();
    }
  } stream_end{stream};
  const uint64_t id = stream->StreamID();
  // Registered before the opening is sent, so that records arriving right after the server accepts
  // already have a queue.
  auto registered = r.router->Register(id);
  if (!registered) co_return;
  struct FlowEnd {
    std::shared_ptr<PacketRouter> router;
    uint64_t id;
    ~FlowEnd() { router->Remove(id); }
  } flow_end{r.router, id};

  auto opening = EncodeControlOpening(request.command, request.header, first_record);
  if (!opening) co_return;
  // The time left for setup bounds both the opening and the answer; the limit is lifted once the
  // flow is accepted.
  stream->SetDeadline(ConnDeadline(setup));
  if (!co_await stream->Write(std::as_bytes(std::span(*opening)))) co_return;
  std::array<std::byte, 1> answer;
  if (!co_await kit::net::ReadFull(*stream, answer)) co_return;
  if (answer[0] != std::byte{kFlowAccepted}) co_return;
  stream->SetDeadline(kit::net::kNoDeadline);
  setup->Cancel();

  auto f = std::make_shared<Flow>();
  f->id = id;
  f->packets = *registered;
  f->stream = stream;
  f->local = local;
  f->command = request.command;
  f->router = r.router;
  f->connection = r.connection;
  kit::async::Spawn(co_await boost::asio::this_coro::executor, Return(f));
  for (;;) {
    // The first record went out with the opening, so this loop starts at the second.
    auto rec = co_await ReadVlessRecord(*reader, request.command);
    if (!rec || !ValidUdpRecord(*rec, request.command)) break;
    if (!co_await r.router->Send(id, f->packets, *rec)) break;
  }
  (void)stream->CloseWrite();
  // Makes Drain's read fail, which cancels Return's context and wakes it from waiting on the
  // queue.
  stream->CancelRead(0);
  local->SetWriteDeadline(kit::net::Clock::now());  // stops a blocked write of the return task
  (void)co_await f->returned.Wait();
}

}  // namespace

Task<void> UdpRelay::Run(ContextPtr setup, ConnPtr local,
                         std::shared_ptr<kit::net::BufferedReader> reader, VlessRequest request,
                         Bytes first_record) const {
  co_await Relay(*this, std::move(setup), local, std::move(reader), std::move(request),
                 std::move(first_record));
  // Relay has many early returns, and closing here covers them all. By now Return has finished, so
  // it cannot write to a closed connection.
  local->Close();
}

}  // namespace qrvn::quic
