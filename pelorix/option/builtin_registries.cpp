// The built-in registries' inbound, endpoint and DNS server types. The outbound types live in
// builtin_outbounds.cpp: every registered type instantiates its record's code, and one file
// with all of them compiled slowly.
#include "pelorix/option/dns.h"
#include "pelorix/option/options.h"
#include "pelorix/option/registry.h"

namespace pelorix::option {

BuiltinRegistries::BuiltinRegistries() {
  RegisterBuiltinOutbounds(outbound);
  inbound.Register<DirectInboundOptions>("direct");
  inbound.Register<SocksInboundOptions>("socks");
  inbound.Register<HTTPMixedInboundOptions>("http");
  inbound.Register<HTTPMixedInboundOptions>("mixed");
  inbound.Register<RedirectInboundOptions>("redirect");
  inbound.Register<TProxyInboundOptions>("tproxy");
  inbound.Register<TunInboundOptions>("tun");
  endpoint.Register<WireGuardEndpointOptions>("wireguard");
  dns_transport.Register<RemoteDNSServerOptions>("udp");
  dns_transport.Register<RemoteDNSServerOptions>("tcp");
  dns_transport.Register<RemoteTLSDNSServerOptions>("tls");
  dns_transport.Register<RemoteHTTPSDNSServerOptions>("https");
  dns_transport.Register<HostsDNSServerOptions>("hosts");
  dns_transport.Register<FakeIPDNSServerOptions>("fakeip");
  dns_transport.Register<LocalDNSServerOptions>("local");
}

DecodeContext BuiltinRegistries::Context() const {
  DecodeContext ctx;
  ctx.inbound = &inbound;
  ctx.outbound = &outbound;
  ctx.endpoint = &endpoint;
  ctx.service = &service;
  ctx.dns_transport = &dns_transport;
  return ctx;
}

}  // namespace pelorix::option
