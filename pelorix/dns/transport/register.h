// Registration of the DNS server types built here into the transport registry.
#pragma once

#include "pelorix/dns/transport_registry.h"

namespace pelorix::dns::transport {

void RegisterUDP(TransportRegistry& registry);     // "udp"
void RegisterTCP(TransportRegistry& registry);     // "tcp"
void RegisterTLS(TransportRegistry& registry);     // "tls"
void RegisterHTTPS(TransportRegistry& registry);   // "https"
void RegisterHosts(TransportRegistry& registry);   // "hosts"
void RegisterLocal(TransportRegistry& registry);   // "local" (the fallback-wrapped transport)
void RegisterFakeIP(TransportRegistry& registry);  // "fakeip"
// All of the above.
void RegisterTransports(TransportRegistry& registry);

}  // namespace pelorix::dns::transport
