// The control API: an HTTP server inside the instance through which a dashboard lists and
// switches outbounds, runs delay tests, watches connections, traffic, memory and logs, reads the
// rules, switches the routing mode, queries DNS and loads its own files. It also tracks every
// routed connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelorix/adapter/store.h"
#include "pelorix/experimental/clashapi/request.h"
#include "pelorix/experimental/clashapi/trafficontrol/manager.h"
#include "pelorix/log/log.h"
#include "pelorix/option/options.h"

namespace pelorix::experimental::clashapi {

// The dashboard archive fetched when "external_ui_download_url" is empty: the published build
// of the plain yacd dashboard.
inline constexpr std::string_view kDefaultExternalUIDownloadURL =
    "https://github.com/haishanh/yacd/archive/gh-pages.zip";

// Every route's answer except the streams.
struct Response {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;
};

// The modes the configuration's rules name (route rules, then DNS rules, logical ones
// included): custom modes sorted, then "Rule", "Global" and "Direct" when named.
std::vector<std::string> CalculateClashModeList(const option::Options& options);

class Server final : public adapter::ClashServer, public std::enable_shared_from_this<Server> {
 public:
  // Fails on the obsolete cache keys, and on a listen address other than loopback without a
  // secret.
  static kit::Result<std::shared_ptr<Server>> New(adapter::ContextPtr ctx, log::Factory* logs,
                                                  option::ClashAPIOptions options);
  ~Server() override;

  std::string Name() const override { return "clash server"; }
  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;
  adapter::URLTestHistoryStorage* HistoryStorage() override { return history_.get(); }
  std::shared_ptr<adapter::URLTestHistoryStorage> SharedHistoryStorage() override {
    return history_;
  }
  std::string Mode() const override;
  std::vector<std::string> ModeList() const override { return mode_list_; }
  adapter::ConnPtr RoutedConnection(const adapter::ContextPtr& ctx, adapter::ConnPtr conn,
                                    const adapter::InboundContext& metadata,
                                    const adapter::Rule* rule,
                                    const adapter::Outbound& outbound) override;
  adapter::PacketConnPtr RoutedPacketConnection(const adapter::ContextPtr& ctx,
                                                adapter::PacketConnPtr conn,
                                                const adapter::InboundContext& metadata,
                                                const adapter::Rule* rule,
                                                const adapter::Outbound& outbound) override;

  void SetMode(const std::string& mode);
  // The listener's address once started ("" before).
  std::string Address() const;
  const trafficontrol::ManagerPtr& TrafficManager() const { return traffic_; }
  log::Factory* Logs() const { return logs_; }

  // One request that is not a stream (tests and the server itself). `ctx` ends with the client.
  adapter::Task<Response> Handle(adapter::ContextPtr ctx, const Request& req, const Matched& m);
  // The dashboard folder ("" when off) and one download of its archive.
  const std::string& ExternalUI() const { return external_ui_; }
  adapter::Task<kit::Status> DownloadExternalUI();

  struct Listener;
  struct Streams;
  struct Handlers;

  // The instance's parts the routes read, found once when the server is made; any may be absent.
  // The instance that owns them drops its hold on this server before it destroys them.
  struct Services {
    // The instance owns them (and this server): weak handles, locked where they are used.
    std::weak_ptr<adapter::OutboundManager> outbounds;
    std::weak_ptr<adapter::EndpointManager> endpoints;
    std::weak_ptr<adapter::Router> router;
    std::weak_ptr<adapter::DNSRouter> dns;
    std::weak_ptr<adapter::CacheFile> cache;
  };

 private:
  Server() = default;
  void CheckAndDownloadExternalUI();
  Response ServeUIFile(const std::string& rest) const;

  adapter::ContextPtr ctx_;  // cancelled by Close
  Services services_;
  log::Factory* logs_ = nullptr;
  log::ContextLoggerPtr logger_;
  option::ClashAPIOptions options_;
  AccessPolicy policy_;
  trafficontrol::ManagerPtr traffic_;  // lists in the instance's registry of connections
  std::shared_ptr<adapter::URLTestHistoryStorage> history_;  // owned, or the context's
  mutable std::mutex mode_mu_;
  std::string mode_;
  std::vector<std::string> mode_list_;
  std::string external_ui_;
  std::mutex download_mu_;  // one dashboard download at a time
  std::shared_ptr<Listener> listener_;
};

// Unpacks a zip archive of dashboard files into `folder`: a single top folder is dropped, entries
// that would land outside the folder fail it, and nothing in the folder changes unless the whole
// archive unpacked (files it lacks stay, files it has are replaced).
kit::Status InstallDashboardArchive(const std::string& archive, const std::string& folder);

// Registers the constructor with which the instance makes its control API server.
using ServerConstructor = std::function<kit::Result<std::shared_ptr<adapter::ClashServer>>(
    adapter::ContextPtr, log::Factory*, option::ClashAPIOptions)>;
ServerConstructor DefaultConstructor();

}  // namespace pelorix::experimental::clashapi
