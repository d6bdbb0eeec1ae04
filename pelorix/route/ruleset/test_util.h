// Checks shared by the rule-set tests.
#pragma once

#include <string>

#include "kit/net/addr.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/adapter/router.h"

namespace pelorix::route::ruleset::testing {

// Whether `set` matches a connection to `domain`, port 443.
inline bool MatchesDomain(adapter::RuleSet& set, const std::string& domain) {
  adapter::InboundContext md;
  md.domain = domain;
  md.destination = kit::net::Socksaddr::FromFqdn(domain, 443);
  return set.Match(md);
}

}  // namespace pelorix::route::ruleset::testing
