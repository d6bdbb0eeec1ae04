/*
 * Ties each outbound type name to the options record that its JSON is decoded into. The
 * constructor of BuiltinRegistries calls it, so the registry is filled before Context() hands out
 * a pointer to it.
 */
#include "pelorix/option/options.h"
#include "pelorix/option/registry.h"

namespace pelorix::option {

void RegisterBuiltinOutbounds(MapOptionsRegistry<OutboundOptionsRegistry>& outbound) {
  outbound.Register<DirectOutboundOptions>("direct");
  outbound.Register<StubOptions>("block");
  outbound.Register<StubOptions>("dns");
  outbound.Register<SelectorOutboundOptions>("selector");
  outbound.Register<URLTestOutboundOptions>("urltest");
  outbound.Register<SOCKSOutboundOptions>("socks");
  outbound.Register<HTTPOutboundOptions>("http");
  outbound.Register<ShadowsocksOutboundOptions>("shadowsocks");
  outbound.Register<VMessOutboundOptions>("vmess");
  outbound.Register<TrojanOutboundOptions>("trojan");
  outbound.Register<VLESSOutboundOptions>("vless");
  outbound.Register<TorOutboundOptions>("tor");
  outbound.Register<SSHOutboundOptions>("ssh");
  outbound.Register<ShadowTLSOutboundOptions>("shadowtls");
  outbound.Register<AnyTLSOutboundOptions>("anytls");
  // Endpoints use the same name for another record; the two do not clash, as each kind has its own
  // registry.
  outbound.Register<LegacyWireGuardOutboundOptions>("wireguard");
}

}  // namespace pelorix::option
