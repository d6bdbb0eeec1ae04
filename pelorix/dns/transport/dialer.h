// The dialers of DNS servers: the platform's dial chain built from the server's dialer options
// (detour outbound, bound interface, domain resolver), or, for servers upgraded from the legacy
// form that ask for it, the default outbound, with the server's own name resolved through
// another DNS server.
#pragma once

#include <memory>

#include "pelorix/adapter/adapter.h"
#include "pelorix/option/dns.h"

namespace pelorix::dns::transport {

// A dialer that may need a late look-up (the detour outbound) before its first use.
class DNSDialer : public adapter::Dialer {
 public:
  // Looks the detour outbound up now; "outbound detour not found: <tag>" when it is missing.
  virtual kit::Status InitializeDetour() { return kit::Ok(); }
  // False when the server is reached through an outbound that carries no UDP (SSH, Tor, an
  // HTTP proxy, ...): a UDP server is then asked over TCP.
  virtual bool CarriesUDP() { return true; }
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

kit::Result<DNSDialerPtr> NewLocalDialer(const adapter::ContextPtr& ctx,
                                         const option::LocalDNSServerOptions& options);
// Fails with "address resolver not found: <tag>" or "missing address resolver for server:
// <server>" for legacy servers dialing through the default outbound.
kit::Result<DNSDialerPtr> NewRemoteDialer(const adapter::ContextPtr& ctx,
                                          const option::RemoteDNSServerOptions& options);

// Straight from this computer: the platform's dial chain without options.
DNSDialerPtr NewDirectDialer();

}  // namespace pelorix::dns::transport
