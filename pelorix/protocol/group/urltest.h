// The "urltest" group: separately for TCP and UDP, the member with the lowest measured delay,
// kept while it stays within a tolerance; measured again in the background while the group is
// in use.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/store.h"
#include "pelorix/common/interrupt/interrupt.h"
#include "pelorix/common/pause/pause.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::group {

class URLTestOutbound final : public adapter::NetworkAdapter<adapter::URLTestGroup>,
                      public adapter::ConnectionHandlerEx,
                      public adapter::PacketConnectionHandlerEx,
                      public adapter::SimpleStarter,
                      public adapter::PostStarter,
                      public adapter::Closer,
                      public std::enable_shared_from_this<URLTestOutbound> {
 public:
  using Clock = std::chrono::steady_clock;
  using Delays = std::map<std::string, uint16_t>;

  URLTestOutbound(adapter::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag,
                  option::URLTestOutboundOptions options);
  ~URLTestOutbound() override;

  // Resolves the members and sets the engine up; fails on a bad interval and idle time-out.
  kit::Status Start() override;
  // Measures once in the background; dials from now on keep the measuring going.
  kit::Status PostStart() override;
  kit::Status Close() override;

  std::string Now() const override;
  std::vector<std::string> All() const override { return tags_; }
  // Measures the members whose result is older than the interval (the control API's test).
  adapter::Task<kit::Result<Delays>> URLTest(adapter::ContextPtr ctx) override;
  // Measures every member now.
  adapter::Task<Delays> CheckOutbounds(bool force);

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx,
                                                           std::string network,
                                                           adapter::Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(
      adapter::ContextPtr ctx, adapter::Socksaddr destination) override;
  // Served by the chosen member, or through the connection manager, on the caller's coroutine.
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr ctx, adapter::ConnPtr conn,
                                            adapter::InboundContext metadata) override;
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr ctx,
                                                  adapter::PacketConnPtr conn,
                                                  adapter::InboundContext metadata) override;

  // The member `network` ("tcp" or "udp") would use and whether a stored result backs it.
  std::pair<adapter::OutboundPtr, bool> Select(const std::string& network) const;
  adapter::URLTestHistoryStorage* History() const { return history_.get(); }

 private:
  adapter::Task<Delays> Run(adapter::ContextPtr ctx, bool force);
  void UpdateChoice();
  void Touch();
  adapter::Task<void> Loop(std::shared_ptr<URLTestOutbound> self, adapter::ContextPtr loop_ctx);
  // Ends the background loop (only `only`'s, when given); `closing` also marks the group closed.
  void StopLoop(const adapter::ContextPtr& only, bool closing);

  adapter::ContextPtr ctx_;  // cancelled by Close
  log::ContextLoggerPtr logger_;
  std::vector<std::string> tags_;
  std::string link_;
  Clock::duration interval_;
  uint16_t tolerance_;
  Clock::duration idle_timeout_;
  bool interrupt_external_;

  std::vector<adapter::OutboundPtr> outbounds_;
  // Shared with the control API when it runs; probes in flight keep it alive.
  std::shared_ptr<adapter::URLTestHistoryStorage> history_;
  std::shared_ptr<common::pause::Manager> pause_;
  common::interrupt::GroupPtr interrupt_ = common::interrupt::Group::New();

  std::atomic<bool> checking_{false};
  std::atomic<std::shared_ptr<adapter::Outbound>> selected_tcp_;
  std::atomic<std::shared_ptr<adapter::Outbound>> selected_udp_;
  std::atomic<Clock::rep> last_active_{0};

  std::mutex access_;
  bool started_ = false;
  bool closed_ = false;
  adapter::ContextPtr loop_ctx_;   // set while the background loop runs
  adapter::ContextPtr sleep_ctx_;  // the loop's current wait; a pause or wake cuts it short
  std::optional<common::pause::Manager::Registration> pause_registration_;
};

kit::Result<std::shared_ptr<URLTestOutbound>> NewURLTest(adapter::ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::URLTestOutboundOptions options);

}  // namespace pelorix::protocol::group
