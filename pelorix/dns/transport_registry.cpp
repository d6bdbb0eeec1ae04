/*
 * Keeps two maps keyed by transport type, one making an empty options record and one building the
 * transport, both guarded by one mutex. The expected order is RegisterRaw, then CreateOptions for
 * a record to fill, then CreateDNSTransport with that record. Looking up an unregistered type adds
 * nothing to the maps.
 */
#include "pelorix/dns/transport_registry.h"

namespace pelorix::dns {

void TransportRegistry::RegisterRaw(const std::string& type, TransportOptionsMaker maker,
                                    TransportConstructor constructor) {
  // One lock spans both writes, so no lookup can run between them.
  std::lock_guard lock(mu_);
  options_type_[type] = std::move(maker);
  constructors_[type] = std::move(constructor);
}

kit::Result<DNSTransportPtr> TransportRegistry::CreateDNSTransport(ContextPtr ctx,
                                                                   ContextLoggerPtr logger,
                                                                   std::string tag,
                                                                   std::string type,
                                                                   const OptionsValue& options) {
  std::lock_guard lock(mu_);
  auto it = constructors_.find(type);
  if (it == constructors_.end()) return kit::Fail("transport type not found: " + type);
  return it->second(std::move(ctx), std::move(logger), std::move(tag), options);
}

std::pair<OptionsValue, bool> TransportRegistry::CreateOptions(const std::string& type) {
  std::lock_guard lock(mu_);
  auto it = options_type_.find(type);
  // The flag tells an unknown type from a maker that returned an empty value.
  if (it == options_type_.end()) return {OptionsValue(), false};
  return {it->second(), true};
}

std::shared_ptr<TransportRegistry> NewTransportRegistry() {
  return std::make_shared<TransportRegistry>();
}

kit::Error WrongOptionsRecord(const std::string& tag) {
  return kit::Error("options record of the wrong type for DNS server " + tag);
}

}  // namespace pelorix::dns
