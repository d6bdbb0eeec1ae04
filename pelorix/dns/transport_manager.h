// The DNS transport manager: creates the configured DNS servers through the registry, keeps
// them by tag, knows the default and the fake-IP server, starts them in dependency order and
// closes them.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/registry.h"

namespace pelorix::dns {

class TransportManager final : public adapter::DNSTransportManager {
 public:
  // `logger` is the "dns/transport" logger; `default_tag` is the DNS section's "final" (may be
  // empty: the first created server becomes the default).
  TransportManager(log::ContextLoggerPtr logger, adapter::DNSTransportRegistry* registry,
                   std::string default_tag, adapter::MonitorLimits limits = {});
  ~TransportManager() override;

  // The transport used as default while there is none (the built-in "local" one). Called by
  // the instance before the first stage.
  void Initialize(adapter::DNSTransportPtr fallback);

  kit::Status Start(adapter::StartStage stage) override;
  // Closes every transport once; a manager that never started closes nothing.
  kit::Status Close() override;
  kit::Status Create(adapter::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag,
                     std::string type, const adapter::OptionsValue& options) override;
  adapter::DNSTransportPtr Default() const override;
  adapter::FakeIPTransport* FakeIP() const override;
  kit::Status Remove(const std::string& tag) override;
  std::pair<adapter::DNSTransportPtr, bool> Transport(const std::string& tag) const override;
  std::vector<adapter::DNSTransportPtr> Transports() const override;

 private:
  kit::Status StartTransports(const std::vector<adapter::DNSTransportPtr>& list);

  log::ContextLoggerPtr logger_;
  adapter::DNSTransportRegistry* registry_;
  std::string default_tag_;
  adapter::MonitorLimits limits_;

  mutable std::shared_mutex mu_;
  bool started_ = false;
  adapter::StartStage stage_ = adapter::StartStage::kInitialize;
  std::vector<adapter::DNSTransportPtr> transports_;
  std::map<std::string, adapter::DNSTransportPtr> by_tag_;
  std::map<std::string, std::vector<std::string>> depend_by_tag_;
  adapter::DNSTransportPtr default_;
  adapter::DNSTransportPtr fallback_;
  adapter::DNSTransportPtr fakeip_;
};

}  // namespace pelorix::dns
