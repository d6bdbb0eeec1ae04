// The service registry and the service manager (no service type exists yet).
#pragma once

#include "pelorix/adapter/basic_manager.h"

namespace pelorix::adapter::service {

// Turns a service type name into a running service. Manager's Create has the registry build the
// service by type and passes that step to its BasicManager with the tag; the same core then
// answers the start, close, lookup and removal calls.
class Registry final : public ServiceRegistry,
                       public RegistryCore<adapter::Service, ContextPtr, ContextLoggerPtr> {
 public:
  std::pair<OptionsValue, bool> CreateOptions(const std::string& type) override {
    return CreateOptionsImpl(type);
  }
  kit::Result<ServicePtr> Create(ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
                                 std::string type, const OptionsValue& options) override {
    // RegistryCore holds its lock while the constructor runs, so a constructor must not call back
    // into this registry.
    return CreateImpl(std::move(ctx), std::move(logger), std::move(tag), type, options);
  }
};

class Manager final : public ServiceManager {
 public:
  Manager(ContextLoggerPtr logger, ServiceRegistry* registry, MonitorLimits limits = {})
      : registry_(registry), core_(std::move(logger), {"service"}, limits) {}

  kit::Status Start(StartStage stage) override { return core_.Start(stage); }
  kit::Status Close() override { return core_.Close(); }
  kit::Status Create(ContextPtr ctx, ContextLoggerPtr logger, std::string tag, std::string type,
                     const OptionsValue& options) override {
    // The lambda copies its arguments instead of moving them, which leaves `tag` intact for the
    // second argument.
    return core_.Create([&] { return registry_->Create(ctx, logger, tag, type, options); }, tag);
  }
  std::pair<ServicePtr, bool> Get(const std::string& tag) const override { return core_.Get(tag); }
  std::vector<ServicePtr> Services() const override { return core_.List(); }
  kit::Status Remove(const std::string& tag) override { return core_.Remove(tag); }

 private:
  // Not owned: must outlive every Create call.
  ServiceRegistry* registry_;
  BasicManager<adapter::Service> core_;
};

}  // namespace pelorix::adapter::service
