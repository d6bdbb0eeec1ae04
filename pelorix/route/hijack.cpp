// The router's DNS hijacking over the DNS module's stream and packet handlers.
#include "pelorix/dns/hijack.h"

#include "pelorix/route/router.h"

namespace pelorix::route {

namespace {

// Hands hijacked DNS streams and packet flows to the DNS module, together with the DNS router that
// serves them. The router is held weakly and locked anew in each call, so this object does not
// keep it alive, and a call made after it is gone fails with an error.
class RouterDNSHijacker final : public DNSHijacker {
 public:
  RouterDNSHijacker(std::weak_ptr<adapter::DNSRouter> router, log::ContextLoggerPtr logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  Task<kit::Status> HijackStream(ContextPtr ctx, ConnPtr conn, InboundContext metadata) override {
    // The locked pointer lives in the coroutine frame until the awaited call ends, so the raw
    // pointer passed on stays valid even if the other owners let go meanwhile.
    auto router = router_.lock();
    if (!router) co_return kit::Fail(kit::Error("missing DNS router"));
    co_return co_await dns::HijackDNSStream(ctx, router.get(), conn, std::move(metadata));
  }

  Task<kit::Status> HijackPacket(ContextPtr ctx, PacketConnPtr conn,
                                 std::vector<CachedPacket> cached,
                                 InboundContext metadata) override {
    std::vector<dns::CachedPacket> packets;
    packets.reserve(cached.size());
    // The DNS module has its own packet type, so each datagram is moved across field by field, in
    // the order it was held.
    for (auto& p : cached) packets.push_back({std::move(p.buffer), std::move(p.destination)});
    auto router = router_.lock();
    if (!router) co_return kit::Fail(kit::Error("missing DNS router"));
    co_return co_await dns::HijackDNSPacket(ctx, router.get(), logger_, conn, std::move(packets),
                                            std::move(metadata));
  }

 private:
  std::weak_ptr<adapter::DNSRouter> router_;
  log::ContextLoggerPtr logger_;
};

}  // namespace

DNSHijackerPtr NewDNSHijacker(std::weak_ptr<adapter::DNSRouter> router,
                              log::ContextLoggerPtr logger) {
  return std::make_shared<RouterDNSHijacker>(std::move(router), std::move(logger));
}

}  // namespace pelorix::route
