// The control API's ledger of routed connections: byte totals, the last 1000 closed connections,
// and their JSON. The open ones are listed, by a random identifier, in the instance's registry of
// live connections, which is where the control API reads and closes them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/net/layers.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/router.h"

namespace pelorix::experimental::clashapi::trafficontrol {

using UUID = adapter::ConnectionId;
UUID NewUUID();
std::string UUIDString(const UUID& id);
// Any of the usual text forms (with or without hyphens, braces or "urn:uuid:"); the all-zero
// identifier when the text does not parse.
UUID ParseUUID(std::string_view text);

// A connection's record as the control API writes it.
struct TrackerMetadata : adapter::ConnectionRecord {
  TrackerMetadata() = default;
  explicit TrackerMetadata(adapter::ConnectionRecord r) : adapter::ConnectionRecord(std::move(r)) {}
  kit::json::OrderedJson ToJSON() const;
};

// A tracked connection, as listed in the registry.
using Tracker = adapter::ListedConnection;

struct Snapshot {
  int64_t download = 0;
  int64_t upload = 0;
  std::vector<std::shared_ptr<Tracker>> connections;
  uint64_t memory = 0;
  kit::json::OrderedJson ToJSON() const;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Lists open connections in `registry`, the instance's; null: one of its own.
  static std::shared_ptr<Manager> New(adapter::ConnectionRegistryPtr registry = nullptr);

  void Join(const UUID& id, std::weak_ptr<Tracker> tracker);
  // Only the first call for an identifier moves it to the closed list.
  void Leave(const TrackerMetadata& metadata);
  std::pair<int64_t, int64_t> Total() const;  // upload, download
  void ResetStatistic();
  std::vector<TrackerMetadata> Connections() const;
  size_t ConnectionsLen() const;
  std::shared_ptr<Tracker> Connection(const UUID& id) const;
  std::vector<TrackerMetadata> ClosedConnections() const;
  // Live trackers except those of "dns" outbounds, the totals and the memory figure now.
  Snapshot TakeSnapshot();

  const kit::net::ByteCounter& UploadTotal() const { return upload_total_; }
  const kit::net::ByteCounter& DownloadTotal() const { return download_total_; }

 private:
  explicit Manager(adapter::ConnectionRegistryPtr registry) : registry_(std::move(registry)) {}
  kit::net::ByteCounter upload_total_ = std::make_shared<std::atomic<int64_t>>(0);
  kit::net::ByteCounter download_total_ = std::make_shared<std::atomic<int64_t>>(0);
  adapter::ConnectionRegistryPtr registry_;
  std::mutex closed_mu_;
  std::deque<TrackerMetadata> closed_;
  std::atomic<uint64_t> memory_{0};
};
using ManagerPtr = std::shared_ptr<Manager>;

// The process's memory in use for heap and stacks, in bytes.
uint64_t MemoryInUse();

// Wraps a routed stream (the client side: reads are upload) into the ledger. `outbound` may be
// null (the default outbound then starts the chain), `rule` too ("final").
kit::net::ConnPtr NewTCPTracker(kit::net::ConnPtr conn, const ManagerPtr& manager,
                                const adapter::InboundContext& metadata,
                                adapter::OutboundManager* outbounds, const adapter::Rule* rule,
                                const adapter::Outbound* outbound);
kit::net::PacketConnPtr NewUDPTracker(kit::net::PacketConnPtr conn, const ManagerPtr& manager,
                                      const adapter::InboundContext& metadata,
                                      adapter::OutboundManager* outbounds,
                                      const adapter::Rule* rule, const adapter::Outbound* outbound);

// RFC 3339 in local time with fractional seconds, trailing zeros dropped.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

// Compact JSON with "<", ">" and "&" escaped inside strings.
std::string WriteJSON(const kit::json::OrderedJson& value);
std::string WriteJSON(const kit::json::Json& value);

}  // namespace pelorix::experimental::clashapi::trafficontrol
