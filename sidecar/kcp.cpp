/*
 * Turns each "tcp" dial into an mKCP stream over a packet socket opened by another outbound.
 * RegisterKCP checks and converts the document's options once, and the object it builds reuses
 * them for its dials. DialContext finds the detour, opens the socket, notes it in a list and
 * passes it to the mKCP dialer. Close works from that list to end what still runs, and the flag it
 * sets makes later dials fail.
 */
#include "sidecar/kcp.h"

#include <memory>
#include <mutex>
#include <vector>

#include "pelorix/adapter/services.h"
#include "pelorix/transport/kcp/kcp.h"

namespace pelorix::option {
PELORIX_OPTION_RECORD(sidecar::KCPOptions, FIELD("detour", detour, kAlways), FIELD("mtu", mtu),
                      FIELD("tti", tti), FIELD("uplink_capacity", uplink_capacity),
                      FIELD("downlink_capacity", downlink_capacity),
                      FIELD("congestion", congestion), FIELD("read_buffer_size", read_buffer_size),
                      FIELD("write_buffer_size", write_buffer_size), FIELD("header", header),
                      FIELD("seed", seed))
}  // namespace pelorix::option

namespace sidecar {

namespace adapter = pelorix::adapter;
namespace kcp = pelorix::transport::kcp;
using adapter::Task;

namespace {

class KCP final : public adapter::outbound::Adapter, public adapter::Lifecycle {
 public:
  KCP(adapter::ContextPtr ctx, std::string tag, std::string detour, kcp::Options options)
      : Adapter(kKCPType, tag, {"tcp"}, {detour}),
        ctx_(std::move(ctx)),
        detour_(std::move(detour)),
        options_(std::move(options)) {}

  Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string network,
                                                  adapter::Socksaddr destination) override {
    if (network != "tcp") co_return kit::Fail(kit::Error("mkcp: streams only"));
    // The detour is looked up at each dial, not in the constructor, so a missing manager or name
    // fails just that dial.
    auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
    if (!manager) co_return kit::Fail(kit::Error("mkcp: no outbound manager"));
    auto [out, found] = manager->Outbound(detour_);
    if (!found || !out) co_return kit::Fail(kit::Error("mkcp: no outbound " + detour_));
    KIT_CO_ASSIGN_OR_RETURN(auto socket, co_await out->ListenPacket(std::move(ctx), destination));
    {
      // Close may have run while ListenPacket was suspended. Testing `closed_` and adding the
      // socket under one lock means that either Close finds the socket in the list, or this dial
      // sees the flag and closes it here.
      std::lock_guard lock(mu_);
      if (closed_) {
        socket->Close();
        co_return kit::Fail(kit::ErrClosed);
      }
      // Sockets already gone leave the list here, so it does not grow with the number of past
      // dials.
      std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
      sockets_.push_back(socket);
    }
    co_return kcp::Dial(co_await boost::asio::this_coro::executor, std::move(socket),
                        std::move(destination), options_);
  }

  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }

  // A closed stream lingers to finish its session; the engine's close ends every session at
  // once by closing its socket, so that nothing of it runs on after the engine.
  kit::Status Close() override {
    std::vector<std::weak_ptr<kit::net::PacketConn>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Taking the list out lets the sockets be closed without holding `mu_`, and a second Close
      // finds an empty list.
      all.swap(sockets_);
    }
    for (auto& w : all) {
      if (auto socket = w.lock()) socket->Close();
    }
    return kit::Ok();
  }

  Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                         adapter::Socksaddr) override {
    co_return kit::Fail(kit::Error("mkcp: no packets"));
  }

 private:
  adapter::ContextPtr ctx_;
  std::string detour_;
  kcp::Options options_;
  // Guards `sockets_` and `closed_`; not held across a co_await.
  std::mutex mu_;
  // Weak, so being listed does not keep a finished stream's socket alive.
  std::vector<std::weak_ptr<kit::net::PacketConn>> sockets_;
  bool closed_ = false;
};

}  // namespace

void RegisterKCP(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<KCPOptions>(
      registry, kKCPType,
      [](adapter::ContextPtr ctx, adapter::Router*, pelorix::log::ContextLoggerPtr, std::string tag,
         KCPOptions o) -> kit::Result<std::shared_ptr<KCP>> {
        if (o.detour.empty()) return kit::Fail(kit::Error("mkcp without detour"));
        // The casts below would turn -1 into 4294967295, so negatives stop here; zero passes on to
        // CheckOptions.
        for (int v : {o.mtu, o.tti, o.uplink_capacity, o.downlink_capacity, o.read_buffer_size,
                      o.write_buffer_size}) {
          if (v < 0) return kit::Fail(kit::Error("mkcp: a negative setting"));
        }
        kcp::Options options;
        options.mtu = static_cast<uint32_t>(o.mtu);
        options.tti = static_cast<uint32_t>(o.tti);
        options.uplink_capacity = static_cast<uint32_t>(o.uplink_capacity);
        options.downlink_capacity = static_cast<uint32_t>(o.downlink_capacity);
        options.congestion = o.congestion;
        options.read_buffer_size = static_cast<uint32_t>(o.read_buffer_size);
        options.write_buffer_size = static_cast<uint32_t>(o.write_buffer_size);
        options.header = o.header.empty() ? "none" : o.header;
        options.seed = o.seed;
        // Runs on the converted values, default header included, so a setting it rejects fails
        // creation and not the first dial.
        KIT_TRY(kcp::CheckOptions(options));
        return std::make_shared<KCP>(std::move(ctx), std::move(tag), std::move(o.detour),
                                     std::move(options));
      });
}

}  // namespace sidecar
