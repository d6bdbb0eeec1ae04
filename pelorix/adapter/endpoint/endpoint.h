// The endpoint base record, the endpoint registry and the endpoint manager.
#pragma once

#include "pelorix/adapter/basic_manager.h"
#include "pelorix/option/shared.h"

namespace pelorix::adapter::endpoint {

using Adapter = NetworkAdapter<adapter::Endpoint>;

// Joins the virtual interface the manager calls with the shared RegistryCore, whose template
// arguments after the endpoint type are the leading arguments of Create. Both overrides only
// forward to the core.
class Registry final : public EndpointRegistry,
                       public RegistryCore<adapter::Endpoint, ContextPtr, Router*,
                                           ContextLoggerPtr> {
 public:
  std::pair<OptionsValue, bool> CreateOptions(const std::string& type) override {
    return CreateOptionsImpl(type);
  }
  kit::Result<EndpointPtr> Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                                  std::string tag, std::string type,
                                  const OptionsValue& options) override {
    return CreateImpl(std::move(ctx), router, std::move(logger), std::move(tag), type, options);
  }
};

// Options cannot be deduced and must be named by the caller, as in Register<SomeOptions>(registry,
// type, ctor); Ctor is deduced from the argument.
template <class Options, class Ctor>
void Register(Registry& registry, const std::string& type, Ctor ctor) {
  RegisterTyped<Options>(registry, type, std::move(ctor));
}

// The start stage runs nothing here: the outbound manager starts endpoints with the outbounds.
class Manager final : public EndpointManager {
 public:
  // The registry is borrowed, not owned: Create dereferences it, so it must be non-null and
  // outlive the last Create call.
  Manager(ContextLoggerPtr logger, EndpointRegistry* registry, MonitorLimits limits = {})
      : registry_(registry), core_(std::move(logger), {"endpoint", false, true}, limits) {}

  kit::Status Start(StartStage stage) override { return core_.Start(stage); }
  kit::Status Close() override { return core_.Close(); }
  kit::Status Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger, std::string tag,
                     std::string type, const OptionsValue& options) override {
    // The factory captures the parameters by reference, so it may run only while this call lasts.
    // It copies the tag instead of moving it, because the core gets the same string as its second
    // argument.
    return core_.Create([&] { return registry_->Create(ctx, router, logger, tag, type, options); },
                        tag);
  }
  // The vector is returned by value, so changing it does not change what the manager holds.
  std::vector<EndpointPtr> Endpoints() const override { return core_.List(); }
  std::pair<EndpointPtr, bool> Get(const std::string& tag) const override { return core_.Get(tag); }
  kit::Status Remove(const std::string& tag) override { return core_.Remove(tag); }

 private:
  EndpointRegistry* registry_;
  BasicManager<adapter::Endpoint> core_;
};

}  // namespace pelorix::adapter::endpoint
