// The inbound base record, the inbound registry and the inbound manager.
#pragma once

#include "pelorix/adapter/basic_manager.h"

namespace pelorix::adapter::inbound {

// Base for inbounds that stores the type and tag, which cannot change after construction.
class Adapter : public adapter::Inbound {
 public:
  // Type comes before tag; both are strings, so swapped arguments would still compile.
  Adapter(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }

 private:
  std::string type_, tag_;
};

// Implements the interface the manager calls by forwarding to RegistryCore, whose trailing
// template arguments match the first three parameters of Create.
class Registry final : public InboundRegistry,
                       public RegistryCore<adapter::Inbound, ContextPtr, Router*,
                                           ContextLoggerPtr> {
 public:
  std::pair<OptionsValue, bool> CreateOptions(const std::string& type) override {
    return CreateOptionsImpl(type);
  }
  kit::Result<InboundPtr> Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                                 std::string tag, std::string type,
                                 const OptionsValue& options) override {
    return CreateImpl(std::move(ctx), router, std::move(logger), std::move(tag), type, options);
  }
};

// The caller names Options explicitly, while Ctor is deduced from the argument.
template <class Options, class Ctor>
void Register(Registry& registry, const std::string& type, Ctor ctor) {
  RegisterTyped<Options>(registry, type, std::move(ctor));
}

class Manager final : public InboundManager {
 public:
  // Both pointers are borrowed and must outlive their use here. The endpoint manager may be null,
  // in which case Get searches only the own inbounds; the registry may not, as Create dereferences
  // it.
  Manager(ContextLoggerPtr logger, InboundRegistry* registry, EndpointManager* endpoint,
          MonitorLimits limits = {})
      : registry_(registry), endpoint_(endpoint), core_(std::move(logger), {"inbound"}, limits) {}

  kit::Status Start(StartStage stage) override { return core_.Start(stage); }
  kit::Status Close() override { return core_.Close(); }
  kit::Status Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger, std::string tag,
                     std::string type, const OptionsValue& options) override {
    // The factory refers to this call's parameters, so it must not be kept past the call. The tag
    // is copied, not moved, since the core needs it as well.
    return core_.Create([&] { return registry_->Create(ctx, router, logger, tag, type, options); },
                        tag);
  }
  // Own inbounds first, then the endpoints (asked outside this manager's lock).
  std::pair<InboundPtr, bool> Get(const std::string& tag) const override;
  // Lists the own inbounds only: an endpoint that Get can find by tag does not appear here.
  std::vector<InboundPtr> Inbounds() const override { return core_.List(); }
  kit::Status Remove(const std::string& tag) override { return core_.Remove(tag); }

 private:
  InboundRegistry* registry_;
  EndpointManager* endpoint_;
  BasicManager<adapter::Inbound> core_;
};

}  // namespace pelorix::adapter::inbound
