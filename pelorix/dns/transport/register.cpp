/*
 * Binds each DNS server type string to the options type it is configured with and the factory that
 * builds its transport. Each function adds one entry to the registry passed in, and
 * RegisterTransports adds them all; nothing is kept here.
 */
#include "pelorix/dns/transport/register.h"

#include "pelorix/dns/transport/fakeip.h"
#include "pelorix/dns/transport/hosts.h"
#include "pelorix/dns/transport/https.h"
#include "pelorix/dns/transport/local.h"
#include "pelorix/dns/transport/tls.h"
#include "pelorix/dns/transport/udp.h"

namespace pelorix::dns::transport {

void RegisterUDP(TransportRegistry& registry) {
  RegisterTransport<option::RemoteDNSServerOptions>(registry, "udp", NewUDP);
}

// Shares its options type with "udp"; only the type string and the factory differ.
void RegisterTCP(TransportRegistry& registry) {
  RegisterTransport<option::RemoteDNSServerOptions>(registry, "tcp", NewTCP);
}

void RegisterTLS(TransportRegistry& registry) {
  RegisterTransport<option::RemoteTLSDNSServerOptions>(registry, "tls", NewTLS);
}

void RegisterHTTPS(TransportRegistry& registry) {
  RegisterTransport<option::RemoteHTTPSDNSServerOptions>(registry, "https", NewHTTPS);
}

void RegisterHosts(TransportRegistry& registry) {
  RegisterTransport<option::HostsDNSServerOptions>(registry, "hosts", hosts::NewTransport);
}

// The factory returns the wrapper, which takes its type and tag from the local transport inside
// it.
void RegisterLocal(TransportRegistry& registry) {
  RegisterTransport<option::LocalDNSServerOptions>(registry, "local",
                                                   local::NewFallbackTransport);
}

void RegisterFakeIP(TransportRegistry& registry) {
  RegisterTransport<option::FakeIPDNSServerOptions>(registry, "fakeip", fakeip::NewTransport);
}

// A new server type needs its call here too, or registries filled through this function will not
// know it.
void RegisterTransports(TransportRegistry& registry) {
  RegisterUDP(registry);
  RegisterTCP(registry);
  RegisterTLS(registry);
  RegisterHTTPS(registry);
  RegisterHosts(registry);
  RegisterLocal(registry);
  RegisterFakeIP(registry);
}

}  // namespace pelorix::dns::transport
