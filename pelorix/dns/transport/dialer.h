// The dialers of DNS servers. A server reaches its upstream through its detour outbound when
// it names one, through the default outbound for servers upgraded from the legacy form that ask
// for it, and otherwise straight from this computer. The direct path below is small and kept
// apart so that the platform's general dialer can take its place.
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
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

kit::Result<DNSDialerPtr> NewLocalDialer(const adapter::ContextPtr& ctx,
                                         const option::LocalDNSServerOptions& options);
// Fails with "address resolver not found: <tag>" or "missing address resolver for server:
// <server>" for legacy servers dialing through the default outbound.
kit::Result<DNSDialerPtr> NewRemoteDialer(const adapter::ContextPtr& ctx,
                                          const option::RemoteDNSServerOptions& options);

// Straight from this computer: TCP by kit::net (names resolved by the system), UDP on an
// unconnected socket of the destination's family. Domain names are refused for UDP.
DNSDialerPtr NewDirectDialer();

}  // namespace pelorix::dns::transport
