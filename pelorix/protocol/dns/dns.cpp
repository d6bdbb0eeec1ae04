/*
 * Answers DNS queries found in routed traffic instead of passing that traffic on. A stream is
 * served one request at a time in a loop, while a packet flow is handed over whole to the DNS
 * code. The outbound holds the DNS router weakly and locks it for each connection or flow, so a
 * router that is gone turns into an error result at that point. Dialing through this outbound
 * fails.
 */
#include "pelorix/protocol/dns/dns.h"

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/adapter/services.h"
#include "pelorix/dns/hijack.h"

namespace pelorix::protocol::dns {

namespace {

namespace pdns = ::pelorix::dns;

kit::Error MissingRouter() { return kit::Error("missing DNS router"); }

// Taking the router as a shared pointer by value keeps it alive in the coroutine for the whole
// stream, although the request handler receives only a raw pointer.
adapter::Task<kit::Error> ServeStream(adapter::ContextPtr ctx,
                                      std::shared_ptr<adapter::DNSRouter> router,
                                      adapter::ConnPtr conn, adapter::InboundContext metadata) {
  kit::Error err;
  if (!router) {
    err = MissingRouter();
  } else {
    // Cleared once before the loop, so requests are handled without the address the stream was
    // originally meant for.
    metadata.destination = adapter::Socksaddr();
    for (;;) {
      // Renewed before each request: the limit applies to the wait for a single query, not to the
      // stream's total life.
      conn->SetReadDeadline(kit::net::Clock::now() + pdns::kDNSIdleTimeout);
      auto op = pdns::HandleStreamDNSRequest(ctx, router.get(), conn, metadata);
      auto st = co_await kit::async::WithContext(ctx, std::move(op));
      // A failed status is the only way out of the loop, so a time-out and a broken stream both
      // end here, and the error is kept for the caller.
      if (!st) {
        err = st.error();
        break;
      }
    }
  }
  // Reached with or without a router, so the stream is closed in both cases.
  conn->Close();
  co_return err;
}

adapter::Task<kit::Error> ServePackets(adapter::ContextPtr ctx,
                                       std::shared_ptr<adapter::DNSRouter> router,
                                       adapter::PacketConnPtr conn,
                                       adapter::InboundContext metadata) {
  kit::Error err;
  if (!router) {
    err = MissingRouter();
    conn->Close();
  } else {
    // Nothing has been read from conn at this point, so the list of cached packets is empty.
    std::vector<pdns::CachedPacket> none;
    auto st = co_await pdns::NewDNSPacketConnection(ctx, router.get(), conn, std::move(none),
                                                    std::move(metadata));
    if (!st) err = st.error();
  }
  co_return err;
}

}  // namespace

Outbound::Outbound(std::string tag, std::weak_ptr<adapter::DNSRouter> router,
                   log::ContextLoggerPtr logger)
    : Adapter("dns", std::move(tag), {"tcp", "udp"}, {}),
      router_(std::move(router)),
      logger_(std::move(logger)) {}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(adapter::ContextPtr,
                                                                   std::string,
                                                                   adapter::Socksaddr) {
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(adapter::ContextPtr,
                                                                          adapter::Socksaddr) {
  co_return kit::Fail(adapter::ErrInvalidArgument);
}

adapter::Task<kit::Error> Outbound::ServeConnection(adapter::ContextPtr ctx, adapter::ConnPtr conn,
                                                    adapter::InboundContext metadata) {
  // lock() gives null once the router is destroyed, which ServeStream reports as a missing DNS
  // router.
  return ServeStream(std::move(ctx), router_.lock(), std::move(conn), std::move(metadata));
}

adapter::Task<kit::Error> Outbound::ServePacketConnection(adapter::ContextPtr ctx,
                                                          adapter::PacketConnPtr conn,
                                                          adapter::InboundContext metadata) {
  return ServePackets(std::move(ctx), router_.lock(), std::move(conn), std::move(metadata));
}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(adapter::ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::StubOptions) {
  // A null router does not fail construction; the error appears when the first connection or flow
  // is served. The constructor stores only a weak pointer, so this shared one does not prolong the
  // router's life.
  auto router = adapter::ServicesOf(ctx)->dns_router.lock();
  return std::make_shared<Outbound>(std::move(tag), router, std::move(logger));
}

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::StubOptions>(registry, "dns", NewOutbound);
}

}  // namespace pelorix::protocol::dns
