// The DNS router: the single entry through which the platform resolves names. It picks a DNS
// server by the DNS rules, merges the per-query options the rules set and hands the query to
// the caching client; it can also remember which name an answered address belongs to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/services.h"
#include "pelorix/dns/client.h"
#include "pelorix/log/log.h"
#include "pelorix/option/dns.h"

namespace pelorix::dns {

// True for what a DNS reject rule gives: a rejection or a drop. Such queries get no answer
// and no error line.
bool IsRejectedQuery(const kit::Error& err);

// A lookup whose answers hold no address.
extern const kit::Error& ErrEmptyResult;  // "empty result"

class Router final : public adapter::DNSRouter {
 public:
  // The router keeps `services` and reaches the DNS transport manager and the cache file
  // through it where it uses them; `ctx` is the instance's. Never fails.
  Router(ContextPtr ctx, adapter::ServicesPtr services, log::Factory* log_factory,
         const option::DNSOptions& options);
  ~Router() override;

  // Builds the DNS rules, in order: "parse dns rule[i]: <cause>" on the first failure.
  kit::Status Initialize(const std::vector<option::DNSRule>& rules);

  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;
  void ClearCache() override;
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message,
                                        DNSQueryOptions options) override;
  Task<kit::Result<std::vector<IpAddr>>> Lookup(ContextPtr ctx, std::string domain,
                                                DNSQueryOptions options) override;
  std::optional<std::string> LookupReverseMapping(const IpAddr& address) const override;
  void ResetNetwork() override;

  Client& DNSClient();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Router> NewRouter(ContextPtr ctx, adapter::ServicesPtr services,
                                  log::Factory* log_factory, const option::DNSOptions& options);

}  // namespace pelorix::dns
