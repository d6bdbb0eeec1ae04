// The outbound base record, the outbound registry and the outbound manager.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pelorix/adapter/registry.h"
#include "pelorix/option/shared.h"

namespace pelorix::adapter::outbound {

// The base every outbound type embeds: type, tag, networks and the tags to start first.
using Adapter = NetworkAdapter<adapter::Outbound>;

// The dependency list is the dialer options' detour alone when set.
std::vector<std::string> DependenciesOf(const option::DialerOptions& dialer);

class Registry final : public OutboundRegistry,
                       public RegistryCore<adapter::Outbound, ContextPtr, Router*,
                                           ContextLoggerPtr> {
 public:
  std::pair<OptionsValue, bool> CreateOptions(const std::string& type) override {
    return CreateOptionsImpl(type);
  }
  kit::Result<OutboundPtr> CreateOutbound(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                                          std::string tag, std::string type,
                                          const OptionsValue& options) override {
    return CreateImpl(std::move(ctx), router, std::move(logger), std::move(tag), type, options);
  }
};

// Registers an outbound type: `ctor` is (context, router, logger, tag, Options) ->
// Result<shared_ptr<T>> with T an Outbound.
template <class Options, class Ctor>
void Register(Registry& registry, const std::string& type, Ctor ctor) {
  RegisterTyped<Options>(registry, type, std::move(ctor));
}

class Manager final : public OutboundManager {
 public:
  using Fallback = std::function<kit::Result<OutboundPtr>()>;

  Manager(ContextLoggerPtr logger, OutboundRegistry* registry, EndpointManager* endpoint,
          std::string default_tag, MonitorLimits limits = {});

  // The maker of the outbound used when no default exists; before the start stage.
  void Initialize(Fallback fallback);

  kit::Status Start(StartStage stage) override;
  kit::Status Close() override;
  kit::Status Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger, std::string tag,
                     std::string type, const OptionsValue& options) override;
  kit::Status Remove(const std::string& tag) override;
  std::pair<OutboundPtr, bool> Outbound(const std::string& tag) const override;
  OutboundPtr Default() const override;
  std::vector<OutboundPtr> Outbounds() const override;

 private:
  kit::Status StartInOrder(const std::vector<OutboundPtr>& list);
  void AddDependencies(const adapter::Outbound& o);
  void DropDependencies(const adapter::Outbound& o);

  ContextLoggerPtr logger_;
  OutboundRegistry* registry_;
  EndpointManager* endpoint_;
  std::string default_tag_;
  MonitorLimits limits_;

  mutable std::shared_mutex access_;
  bool started_ = false;
  bool closed_ = false;
  StartStage stage_ = StartStage::kInitialize;
  std::vector<OutboundPtr> outbounds_;
  std::map<std::string, OutboundPtr> by_tag_;
  std::map<std::string, std::vector<std::string>> depend_by_tag_;
  OutboundPtr default_;
  Fallback fallback_;
};

}  // namespace pelorix::adapter::outbound
