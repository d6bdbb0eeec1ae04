// The DNS transport registry: a server type name maps to a maker of its empty options record
// and to the constructor that builds the transport from the decoded record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pelorix/adapter/dns.h"
#include "pelorix/option/codec.h"

namespace pelorix::dns {

using adapter::ContextPtr;
using adapter::DNSTransportPtr;
using adapter::OptionsValue;
using log::ContextLoggerPtr;

// (context, logger, tag, options value) -> transport.
using TransportConstructor = std::function<kit::Result<DNSTransportPtr>(
    ContextPtr, ContextLoggerPtr, std::string, const OptionsValue&)>;
using TransportOptionsMaker = std::function<OptionsValue()>;

class TransportRegistry final : public adapter::DNSTransportRegistry {
 public:
  // A second registration of a type replaces both entries.
  void RegisterRaw(const std::string& type, TransportOptionsMaker maker,
                   TransportConstructor constructor);

  // "transport type not found: <type>" for a type nobody registered; otherwise what the
  // constructor returns. The registry's lock covers the constructor call, so constructors
  // must not call back into the registry.
  kit::Result<DNSTransportPtr> CreateDNSTransport(ContextPtr ctx, ContextLoggerPtr logger,
                                                  std::string tag, std::string type,
                                                  const OptionsValue& options) override;
  std::pair<OptionsValue, bool> CreateOptions(const std::string& type) override;

 private:
  std::mutex mu_;
  std::map<std::string, TransportOptionsMaker> options_type_;
  std::map<std::string, TransportConstructor> constructors_;
};

std::shared_ptr<TransportRegistry> NewTransportRegistry();

// The error for an options value whose record is not the one the type registered.
kit::Error WrongOptionsRecord(const std::string& tag);

// Registers `type` with the options record `Options`. `ctor` is (context, logger, tag,
// Options) -> Result<shared_ptr<T>> with T a DNSTransport. An absent options value reaches the
// constructor as a fresh zero record.
template <class Options, class Ctor>
void RegisterTransport(TransportRegistry& registry, const std::string& type, Ctor ctor) {
  registry.RegisterRaw(
      type, [] { return OptionsValue(option::MakeOptions<Options>()); },
      [ctor = std::move(ctor)](ContextPtr ctx, ContextLoggerPtr logger, std::string tag,
                               const OptionsValue& value) -> kit::Result<DNSTransportPtr> {
        Options options{};
        if (value) {
          const Options* typed = value.template As<Options>();
          if (!typed) return kit::Fail(WrongOptionsRecord(tag));
          options = *typed;
        }
        auto made = ctor(std::move(ctx), std::move(logger), std::move(tag), std::move(options));
        if (!made) return kit::Fail(made.error());
        return DNSTransportPtr(std::move(*made));
      });
}

}  // namespace pelorix::dns
