// Options registries: the decoding context carries one per kind of typed object; each makes a
// fresh options record for a type name.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pelorix/option/codec.h"

namespace pelorix::option {

class OptionsRegistry {
 public:
  virtual ~OptionsRegistry() = default;
  // A fresh, empty options record for `type`, or an empty box when the type is unknown.
  virtual OptionsBox CreateOptions(std::string_view type) const = 0;
};

class InboundOptionsRegistry : public OptionsRegistry {};
class OutboundOptionsRegistry : public OptionsRegistry {};
class EndpointOptionsRegistry : public OptionsRegistry {};
class ServiceOptionsRegistry : public OptionsRegistry {};
class DNSTransportOptionsRegistry : public OptionsRegistry {};

// A registry backed by a map of makers.
template <class Kind>
class MapOptionsRegistry : public Kind {
 public:
  template <class T>
  void Register(std::string type) {
    makers_[std::move(type)] = &MakeBox<T>;
  }
  OptionsBox CreateOptions(std::string_view type) const override {
    auto it = makers_.find(type);
    if (it == makers_.end()) return OptionsBox();
    return it->second();
  }

 private:
  template <class T>
  static OptionsBox MakeBox() {
    return OptionsBox(MakeOptions<T>());
  }
  std::map<std::string, OptionsBox (*)(), std::less<>> makers_;
};

// Registers the built-in outbound types (below) in `outbound`.
void RegisterBuiltinOutbounds(MapOptionsRegistry<OutboundOptionsRegistry>& outbound);

// The options records of every protocol type this program knows, for tests, tools and the
// facade's registries: inbounds direct, socks, http, mixed, redirect, tproxy, tun; outbounds
// direct, block, dns, selector, urltest, socks, http, shadowsocks, vmess, trojan, vless, tor,
// ssh, shadowtls, anytls, wireguard; endpoint wireguard; DNS servers udp, tcp, tls, https,
// hosts, fakeip, local. No service type.
struct BuiltinRegistries {
  MapOptionsRegistry<InboundOptionsRegistry> inbound;
  MapOptionsRegistry<OutboundOptionsRegistry> outbound;
  MapOptionsRegistry<EndpointOptionsRegistry> endpoint;
  MapOptionsRegistry<ServiceOptionsRegistry> service;
  MapOptionsRegistry<DNSTransportOptionsRegistry> dns_transport;

  BuiltinRegistries();
  // A context that refers to these registries (which must outlive it).
  DecodeContext Context() const;
};

}  // namespace pelorix::option
