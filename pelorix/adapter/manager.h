// Managers and type registries of the adapter kinds.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pelorix/adapter/adapter.h"
#include "pelorix/log/log.h"
#include "pelorix/option/codec.h"

namespace pelorix::adapter {

// Used here only through pointers, so the header does without its definition.
class Router;
using log::ContextLoggerPtr;
// A decoded options record (may be empty).
using OptionsValue = option::OptionsBox;

class InboundManager : public Lifecycle {
 public:
  // Takes the type name and its decoded record together; the record has to be the one made for
  // that type.
  virtual kit::Status Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                             std::string tag, std::string type, const OptionsValue& options) = 0;
  virtual std::pair<InboundPtr, bool> Get(const std::string& tag) const = 0;
  virtual std::vector<InboundPtr> Inbounds() const = 0;
  virtual kit::Status Remove(const std::string& tag) = 0;
};

class OutboundManager : public Lifecycle {
 public:
  // As the outbound manager implements it, an empty tag is refused and a tag already in use
  // replaces the older outbound, which is closed. Once the manager has started, the new outbound
  // is run through the start stages before it is recorded.
  virtual kit::Status Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                             std::string tag, std::string type, const OptionsValue& options) = 0;
  // Null while no default has been chosen, so a caller that may run before the start stage must
  // check it.
  virtual OutboundPtr Default() const = 0;
  // The bool is false when nothing has the tag. The outbound manager also searches the endpoints,
  // so the result can be an endpoint that Outbounds() does not list.
  virtual std::pair<OutboundPtr, bool> Outbound(const std::string& tag) const = 0;
  virtual std::vector<OutboundPtr> Outbounds() const = 0;
  // Fails for an unknown tag, and also while other outbounds name this one as a dependency; remove
  // the dependents first.
  virtual kit::Status Remove(const std::string& tag) = 0;
};

class EndpointManager : public Lifecycle {
 public:
  virtual kit::Status Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                             std::string tag, std::string type, const OptionsValue& options) = 0;
  // The outbound manager adds these to its own list at the kStart stage and starts both kinds in
  // one dependency order, so an endpoint must be usable as an outbound.
  virtual std::vector<EndpointPtr> Endpoints() const = 0;
  // Also consulted by the outbound manager, for a default tag that no outbound has and for lookups
  // that miss.
  virtual std::pair<EndpointPtr, bool> Get(const std::string& tag) const = 0;
  virtual kit::Status Remove(const std::string& tag) = 0;
};

class ServiceManager : public Lifecycle {
 public:
  // Unlike the other three managers, this one passes no router to what it creates.
  virtual kit::Status Create(ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
                             std::string type, const OptionsValue& options) = 0;
  virtual std::pair<ServicePtr, bool> Get(const std::string& tag) const = 0;
  virtual std::vector<ServicePtr> Services() const = 0;
  virtual kit::Status Remove(const std::string& tag) = 0;
};

// Registries: CreateOptions makes an empty record for the decoder, Create builds the adapter
// from the filled record.
class InboundRegistry {
 public:
  virtual ~InboundRegistry() = default;
  virtual kit::Result<InboundPtr> Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                                         std::string tag, std::string type,
                                         const OptionsValue& options) = 0;
  // The bool is false for a type that was not registered; check it before filling the record.
  virtual std::pair<OptionsValue, bool> CreateOptions(const std::string& type) = 0;
};
class OutboundRegistry {
 public:
  virtual ~OutboundRegistry() = default;
  virtual std::pair<OptionsValue, bool> CreateOptions(const std::string& type) = 0;
  // An unregistered type comes back as a failed result, while a record made for another type is a
  // programming fault and throws std::logic_error in the outbound registry.
  virtual kit::Result<OutboundPtr> CreateOutbound(ContextPtr ctx, Router* router,
                                                  ContextLoggerPtr logger, std::string tag,
                                                  std::string type,
                                                  const OptionsValue& options) = 0;
};
class EndpointRegistry {
 public:
  virtual ~EndpointRegistry() = default;
  virtual kit::Result<EndpointPtr> Create(ContextPtr ctx, Router* router, ContextLoggerPtr logger,
                                          std::string tag, std::string type,
                                          const OptionsValue& options) = 0;
  virtual std::pair<OptionsValue, bool> CreateOptions(const std::string& type) = 0;
};
class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  virtual kit::Result<ServicePtr> Create(ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
                                         std::string type, const OptionsValue& options) = 0;
  virtual std::pair<OptionsValue, bool> CreateOptions(const std::string& type) = 0;
};

}  // namespace pelorix::adapter
