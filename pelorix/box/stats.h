// Traffic statistics: counters of chosen inbounds, outbounds and users, kept by wrapping the
// connections the router hands to those names.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pelorix/adapter/router.h"

namespace pelorix::box {

class Box;

class PxStatsService final : public adapter::ConnectionTracker {
 public:
  using Counter = std::shared_ptr<std::atomic<int64_t>>;

  // Null when not enabled.
  static std::shared_ptr<PxStatsService> New(bool enabled, const std::vector<std::string>& inbounds,
                                             const std::vector<std::string>& outbounds,
                                             const std::vector<std::string>& users);

  adapter::ConnPtr RoutedConnection(const adapter::ContextPtr& ctx, adapter::ConnPtr conn,
                                    const adapter::InboundContext& metadata,
                                    const adapter::Rule* rule,
                                    const adapter::Outbound& outbound) override;
  adapter::PacketConnPtr RoutedPacketConnection(const adapter::ContextPtr& ctx,
                                                adapter::PacketConnPtr conn,
                                                const adapter::InboundContext& metadata,
                                                const adapter::Rule* rule,
                                                const adapter::Outbound& outbound) override;
  // `client_side`: the connection faces the local client (reads are uplink); otherwise it
  // faces the remote side (reads are downlink).
  adapter::ConnPtr RoutedConnectionInternal(const std::string& inbound,
                                            const std::string& outbound, const std::string& user,
                                            adapter::ConnPtr conn, bool client_side);
  // "<name> not found." for a counter that does not exist yet.
  kit::Result<int64_t> GetStats(const std::string& name, bool reset);

 private:
  PxStatsService() = default;
  // Counters of the names that count, uplink and downlink; empty when none counts.
  bool Select(const std::string& inbound, const std::string& outbound, const std::string& user,
              std::vector<Counter>& up, std::vector<Counter>& down);
  Counter LoadOrCreate(const std::string& name);

  std::set<std::string> inbounds_, outbounds_, users_;
  std::mutex mu_;
  std::map<std::string, Counter> counters_;
};

class PxV2rayServer {
 public:
  explicit PxV2rayServer(std::shared_ptr<PxStatsService> ss) : ss_(std::move(ss)) {}
  // The count since the previous reading (reset to zero); 0 for an unknown counter.
  int64_t QueryStats(const std::string& name);
  const std::shared_ptr<PxStatsService>& Service() const { return ss_; }

 private:
  std::shared_ptr<PxStatsService> ss_;
};

// Dials `address` ("host:port") through the instance's current default outbound; with a
// statistics service as tracker the connection counts as that outbound's traffic.
adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx,
                                                         std::shared_ptr<Box> box,
                                                         adapter::ConnectionTracker* tracker,
                                                         std::string network,
                                                         std::string address);

}  // namespace pelorix::box
