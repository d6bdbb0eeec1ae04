/*
 * Fills the record from plain arguments or from server options, and converts addresses and
 * prefixes between the kit::url and kit::net forms. The remote variant builds on the local one, so
 * the local rules for dependencies, strategy and subnet hold for both. Nothing here reports an
 * error: an address or prefix that cannot be converted comes out empty.
 */
#include "pelorix/dns/transport/base.h"

#include <boost/asio/ip/address.hpp>

namespace pelorix::dns::transport {

namespace {

// An absent resolver and one with an empty server name both give an empty list, so an empty tag
// never becomes a dependency.
std::vector<std::string> LocalDependencies(const option::LocalDNSServerOptions& options) {
  std::vector<std::string> deps;
  const auto& resolver = options.dialer.domain_resolver;
  if (resolver && !resolver->server.empty()) deps.push_back(resolver->server);
  return deps;
}

}  // namespace

AdapterFields NewTransportAdapter(std::string type, std::string tag,
                                  std::vector<std::string> dependencies) {
  return AdapterFields{std::move(type), std::move(tag), std::move(dependencies), 0, {}};
}

AdapterFields NewTransportAdapterWithLocalOptions(std::string type, std::string tag,
                                                  const option::LocalDNSServerOptions& options) {
  return AdapterFields{std::move(type), std::move(tag), LocalDependencies(options),
                       static_cast<uint8_t>(options.legacy_strategy),
                       ToNetPrefix(options.legacy_client_subnet)};
}

AdapterFields NewTransportAdapterWithRemoteOptions(
    std::string type, std::string tag, const option::RemoteDNSServerOptions& options) {
  AdapterFields fields =
      NewTransportAdapterWithLocalOptions(std::move(type), std::move(tag), options.local);
  // Appended last: domain_resolver "a" with legacy resolver "b" gives {"a", "b"}. Equal tags are
  // not merged, so "a" with "a" gives {"a", "a"}.
  if (!options.legacy_address_resolver.empty()) {
    fields.dependencies.push_back(options.legacy_address_resolver);
  }
  return fields;
}

kit::net::IpAddr ToNetAddr(const kit::url::Addr& addr) {
  if (addr.Is4()) {
    return kit::net::IpAddr(boost::asio::ip::address_v4(addr.As4()));
  }
  if (addr.Is6()) return kit::net::IpAddr(boost::asio::ip::address_v6(addr.As16()));
  return {};
}

kit::url::Addr ToUrlAddr(const kit::net::IpAddr& addr) {
  if (addr.Is4()) return kit::url::Addr::V4(addr.Asio().to_v4().to_bytes());
  if (addr.Is6()) return kit::url::Addr::V6(addr.Asio().to_v6().to_bytes());
  return {};
}

// An unset prefix and one that Make rejects both become the empty prefix, so the caller cannot
// tell them apart.
kit::net::Prefix ToNetPrefix(const kit::url::Prefix& prefix) {
  if (!prefix.IsValid()) return {};
  auto p = kit::net::Prefix::Make(ToNetAddr(prefix.addr()), prefix.Bits());
  return p ? *p : kit::net::Prefix();
}

kit::url::Prefix ToUrlPrefix(const kit::net::Prefix& prefix) {
  if (!prefix.IsValid()) return {};
  return kit::url::Prefix(ToUrlAddr(prefix.Addr()), prefix.Bits());
}

}  // namespace pelorix::dns::transport
