/*
 * Sends stream connections to the default outbound and relays them. Router picks the outbound,
 * passes the connection through the trackers and hands it to ConnectionManager, which spawns a
 * Serve coroutine to dial the destination and copy data between both ends. State, guarded by its
 * mutex, lists the open ends so that Close can shut them down while coroutines are still running.
 * The outcome goes to on_close when one is set. Packet flows are refused, and the DNS classes
 * answer with fixed results.
 */
#include "pelorix/box/route.h"

#include <list>
#include <mutex>

#include "kit/net/relay.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/conntrack/conntrack.h"

namespace pelorix::box {

// Shared with the running coroutines, so it can outlive the manager. closed is never reset, and
// nothing is added to conns once it is true. The list holds inbound and outbound ends alike.
struct ConnectionManager::State {
  std::mutex mu;
  bool closed = false;
  std::list<adapter::ConnPtr> conns;
};

ConnectionManager::ConnectionManager(log::ContextLoggerPtr logger)
    : logger_(std::move(logger)), state_(std::make_shared<State>()) {}

kit::Status ConnectionManager::Close() {
  std::list<adapter::ConnPtr> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Taken out under the lock but closed after it is released: a relay that ends as a result
    // calls forget, which needs the same mutex. Its entry is gone from the list by then, and
    // removing an absent one does nothing. Close does not wait for the coroutines.
    conns.swap(state_->conns);
  }
  for (auto& c : conns) c->Close();
  return kit::Ok();
}

namespace {

adapter::Task<void> Serve(std::shared_ptr<ConnectionManager::State> state,
                          log::ContextLoggerPtr logger, adapter::ContextPtr ctx,
                          adapter::Dialer* dialer, adapter::ConnPtr conn,
                          adapter::InboundContext metadata, adapter::CloseHandler on_close);

}  // namespace

void ConnectionManager::NewConnection(adapter::ContextPtr ctx, adapter::Dialer* dialer,
                                      adapter::ConnPtr conn, adapter::InboundContext metadata,
                                      adapter::CloseHandler on_close) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      conn->Close();
      if (on_close) on_close(kit::ErrClosed);
      return;
    }
    // The test of closed and this insertion share one lock, so Close either finds the connection
    // in the list or has already set the flag seen above.
    state_->conns.push_back(conn);
  }
  // The coroutine gets copies of state_ and logger_ and no pointer to the manager. dialer is a
  // bare pointer that the caller must keep valid until the coroutine is done with it.
  kit::async::Spawn(kit::async::Runtime::Global().NextExecutor(),
                    Serve(state_, logger_, std::move(ctx), dialer, std::move(conn),
                          std::move(metadata), std::move(on_close)));
}

void ConnectionManager::NewPacketConnection(adapter::ContextPtr, adapter::Dialer*,
                                            adapter::PacketConnPtr conn, adapter::InboundContext,
                                            adapter::CloseHandler on_close) {
  // Packet flows are relayed once the router of the rule engine lands.
  conn->Close();
  if (on_close) on_close(adapter::ErrInvalidArgument);
}

namespace {

adapter::Task<void> Serve(std::shared_ptr<ConnectionManager::State> state,
                          log::ContextLoggerPtr logger, adapter::ContextPtr ctx,
                          adapter::Dialer* dialer, adapter::ConnPtr conn,
                          adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  // Removes by pointer identity, so two connections to the same destination stay distinct.
  auto forget = [&](const adapter::ConnPtr& c) {
    std::lock_guard lock(state->mu);
    state->conns.remove(c);
  };
  // No lock is held while dialling, so Close may run in the meantime.
  auto remote = co_await dialer->DialContext(ctx, "tcp", metadata.destination);
  if (!remote) {
    conn->Close();
    forget(conn);
    logger->ErrorContext(adapter::LogContextFrom(ctx), "open outbound connection: ",
                         remote.error().Message());
    if (on_close) on_close(remote.error());
    co_return;
  }
  {
    std::lock_guard lock(state->mu);
    // Close can have emptied the list during the dial, when the new remote end was not yet in it.
    // Testing again here closes that end too. Control still goes on to the relay and the common
    // clean-up, so on_close is called in one place for both cases.
    if (state->closed) {
      (*remote)->Close();
      conn->Close();
    } else {
      state->conns.push_back(*remote);
    }
  }
  auto st = co_await kit::net::Relay(conn, *remote);
  forget(conn);
  forget(*remote);
  // A relay that ended well reports a default Error.
  if (on_close) on_close(st ? kit::Error() : st.error());
}

}  // namespace

Router::Router(log::ContextLoggerPtr logger, adapter::OutboundManager* outbounds,
               adapter::ConnectionManager* connections)
    : logger_(std::move(logger)), outbounds_(outbounds), connections_(connections) {}

// The list has no lock, and the routing methods walk it, so trackers must be added before
// connections arrive.
void Router::AppendTracker(adapter::ConnectionTrackerPtr tracker) {
  trackers_.push_back(std::move(tracker));
}

void Router::RouteConnectionEx(adapter::ContextPtr ctx, adapter::ConnPtr conn,
                               adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  (void)common::conntrack::KillerCheck();
  adapter::OutboundPtr outbound = outbounds_->Default();
  if (!outbound) {
    conn->Close();
    if (on_close) on_close(kit::Error("missing default outbound"));
    return;
  }
  // Set before the trackers run, so they see the chosen tag in the metadata.
  metadata.outbound = outbound->Tag();
  // Each tracker gets what the previous one returned: with A then B, B receives A's connection,
  // and B's result is what gets relayed.
  for (const auto& t : trackers_) conn = t->RoutedConnection(ctx, conn, metadata, nullptr, *outbound);
  logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound/", outbound->Type(), "[",
                       outbound->Tag(), "]: routed connection to ",
                       metadata.destination.ToString());
  // The manager keeps the outbound alive for the connection's life through the dial.
  auto* dialer = outbound.get();
  // The handler's capture is what holds the outbound. Serve owns the handler until its frame ends,
  // so the bare dialer stays valid through the dial and the relay, even if the outbound is removed
  // from its manager.
  auto keep = std::make_shared<adapter::OutboundPtr>(outbound);
  connections_->NewConnection(ctx, dialer, std::move(conn), std::move(metadata),
                              [keep, on_close](const kit::Error& err) {
                                if (on_close) on_close(err);
                              });
}

void Router::RoutePacketConnectionEx(adapter::ContextPtr ctx, adapter::PacketConnPtr conn,
                                     adapter::InboundContext metadata,
                                     adapter::CloseHandler on_close) {
  adapter::OutboundPtr outbound = outbounds_->Default();
  if (!outbound) {
    conn->Close();
    if (on_close) on_close(kit::Error("missing default outbound"));
    return;
  }
  // The outbound is held for this call only. That suffices for the ConnectionManager above, which
  // ends a packet flow before returning; a relay outliving the call would need a holder as for
  // streams.
  for (const auto& t : trackers_) {
    conn = t->RoutedPacketConnection(ctx, conn, metadata, nullptr, *outbound);
  }
  connections_->NewPacketConnection(ctx, outbound.get(), std::move(conn), std::move(metadata),
                                    std::move(on_close));
}

void NetworkManager::ResetNetwork() { common::conntrack::Close(); }

kit::Status DNSTransportManager::Create(adapter::ContextPtr, log::ContextLoggerPtr,
                                        std::string tag, std::string type,
                                        const adapter::OptionsValue&) {
  // Warns and succeeds, so a configuration that names DNS servers does not fail here. Nothing is
  // stored, and Transport still finds no such tag.
  logger_->Warn("DNS server ", tag, " (", type,
                ") is not built yet: domains resolve through the system");
  return kit::Ok();
}

kit::Status DNSTransportManager::Remove(const std::string&) {
  return kit::Fail(adapter::ErrInvalidArgument);
}

// The failure comes as the result of the task, so a caller sees it on awaiting and needs no
// handler for exceptions.
adapter::Task<kit::Result<adapter::DNSMsgPtr>> DNSRouter::Exchange(adapter::ContextPtr,
                                                                   adapter::DNSMsgPtr,
                                                                   adapter::DNSQueryOptions) {
  co_return kit::Fail(kit::Error("no DNS server"));
}

adapter::Task<kit::Result<std::vector<adapter::IpAddr>>> DNSRouter::Lookup(
    adapter::ContextPtr, std::string, adapter::DNSQueryOptions) {
  co_return kit::Fail(kit::Error("no DNS server"));
}

}  // namespace pelorix::box
