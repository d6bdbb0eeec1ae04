// The least router the instance needs until the rule engine lands: every connection goes to the
// default outbound, through the connection trackers, and is relayed by the connection manager.
// The network manager, the DNS transport manager and the DNS router are placeholders with the
// same lifecycle.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kit/async/runtime.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/router.h"

namespace pelorix::box {

// The base is written with its namespace because the plain name means this class here. It accepts
// connections from construction on, whatever the start stage, and after Close it refuses new ones
// for good.
class ConnectionManager final : public adapter::ConnectionManager {
 public:
  explicit ConnectionManager(log::ContextLoggerPtr logger);
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  // Closes the connections it relays.
  kit::Status Close() override;
  // Returns before the dial has finished; success or failure is known through on_close alone,
  // which may be empty. It may also be called before this method returns, when the manager is
  // already closed.
  void NewConnection(adapter::ContextPtr ctx, adapter::Dialer* dialer, adapter::ConnPtr conn,
                     adapter::InboundContext metadata, adapter::CloseHandler on_close) override;
  void NewPacketConnection(adapter::ContextPtr ctx, adapter::Dialer* dialer,
                           adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                           adapter::CloseHandler on_close) override;

  // Public because the Serve coroutine, a free function in the source file, takes it as a
  // parameter.
  struct State;

 private:
  log::ContextLoggerPtr logger_;
  // Shared rather than owned outright, as relays still running hold it after the manager is
  // destroyed.
  std::shared_ptr<State> state_;
};

// Keeps no record of the connections it routes, so its Close has nothing to end; closing them is
// the connection manager's part.
class Router final : public adapter::Router {
 public:
  Router(log::ContextLoggerPtr logger, adapter::OutboundManager* outbounds,
         adapter::ConnectionManager* connections);
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  void AppendTracker(adapter::ConnectionTrackerPtr tracker) override;
  bool NeedWIFIState() const override { return false; }
  // Accepts every connection, since there are no rules that could reject one.
  kit::Status PreMatch(const adapter::InboundContext&) override { return kit::Ok(); }
  void ResetNetwork() override {}
  // The flag, not the pointer, tells whether the tag was found.
  std::pair<adapter::RuleSetPtr, bool> RuleSetByTag(const std::string&) const override {
    return {nullptr, false};
  }
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  // Takes over conn: without a default outbound it is closed and on_close gets the error before
  // the call returns. Otherwise the outcome comes from the connection manager.
  void RouteConnectionEx(adapter::ContextPtr ctx, adapter::ConnPtr conn,
                         adapter::InboundContext metadata,
                         adapter::CloseHandler on_close) override;
  void RoutePacketConnectionEx(adapter::ContextPtr ctx, adapter::PacketConnPtr conn,
                               adapter::InboundContext metadata,
                               adapter::CloseHandler on_close) override;
  // A reference to the live list, valid while the router exists. AppendTracker may move the
  // elements, so iterators must not be kept across it.
  const std::vector<adapter::ConnectionTrackerPtr>& Trackers() const { return trackers_; }

 private:
  log::ContextLoggerPtr logger_;
  // Neither this nor connections_ is owned; both must outlive the router.
  adapter::OutboundManager* outbounds_;
  adapter::ConnectionManager* connections_;
  // In the order of adding, which is the order in which they are applied to a connection.
  std::vector<adapter::ConnectionTrackerPtr> trackers_;
};

// Reports no interfaces and no automatic detection, so callers must cope with an empty list and an
// absent default.
class NetworkManager final : public adapter::NetworkManager {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  bool AutoDetectInterface() const override { return false; }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override {
    return std::nullopt;
  }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override { return {}; }
  // The one method here with an effect: it goes to the connection tracking functions and not
  // through the router or the connection manager.
  void ResetNetwork() override;
  kit::Status UpdateInterfaces() override { return kit::Ok(); }
  void UpdateWIFIState() override {}
  adapter::WIFIState GetWIFIState() const override { return {}; }
};

// Holds no transports whatever Create was given. Default and FakeIP return null, so callers must
// test them before use.
class DNSTransportManager final : public adapter::DNSTransportManager {
 public:
  explicit DNSTransportManager(log::ContextLoggerPtr logger) : logger_(std::move(logger)) {}
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(adapter::ContextPtr, log::ContextLoggerPtr, std::string, std::string type,
                     const adapter::OptionsValue&) override;
  adapter::DNSTransportPtr Default() const override { return nullptr; }
  adapter::FakeIPTransport* FakeIP() const override { return nullptr; }
  // Fails for any tag, as none is ever registered.
  kit::Status Remove(const std::string&) override;
  std::pair<adapter::DNSTransportPtr, bool> Transport(const std::string&) const override {
    return {nullptr, false};
  }
  std::vector<adapter::DNSTransportPtr> Transports() const override { return {}; }

 private:
  log::ContextLoggerPtr logger_;
};

// Has no cache and no upstream: queries fail with an error instead of an empty answer, so a caller
// can tell them from a name without addresses.
class DNSRouter final : public adapter::DNSRouter {
 public:
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  void ClearCache() override {}
  adapter::Task<kit::Result<adapter::DNSMsgPtr>> Exchange(adapter::ContextPtr, adapter::DNSMsgPtr,
                                                          adapter::DNSQueryOptions) override;
  adapter::Task<kit::Result<std::vector<adapter::IpAddr>>> Lookup(
      adapter::ContextPtr, std::string, adapter::DNSQueryOptions) override;
  // No mapping is recorded, so an address never leads back to a name.
  std::optional<std::string> LookupReverseMapping(const adapter::IpAddr&) const override {
    return std::nullopt;
  }
  void ResetNetwork() override {}
};

}  // namespace pelorix::box
