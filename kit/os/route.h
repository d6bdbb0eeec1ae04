// Automatic routing through a TUN device on Linux, by policy routing over rtnetlink: the
// device's routes go into a table of their own, and a block of rules starting at a fixed
// priority sends traffic there. Everything lives in that table and that priority block, so
// that what a killed program left behind is found and removed at the next start. Until then
// it fails closed: the device's routes go with the device, but each has an `unreachable` twin
// of a worse metric that stays, so the rules left behind refuse traffic instead of letting it
// leave outside the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::os {

struct AutoRouteOptions {
  int interface_index = 0;
  int table = 2022;
  // The first rule priority; the rules take kAutoRouteRuleSpan priorities from there.
  int rule_index = 9000;
  // Packets carrying this mark (the program's own sockets) keep to the main table.
  uint32_t protect_mark = 0;
  // Families captured through the device (a family may be captured without an address on the
  // device, so that its traffic is refused instead of leaving outside the tunnel).
  bool inet4 = true;
  bool inet6 = true;
  // Without strict routing, the main table's routes other than the default ones (local
  // networks) still apply, except to DNS (port 53, UDP and TCP), which always goes to the
  // device; with it, only the device's own routes and the exclusions do.
  bool strict = false;
  // Empty: the whole family.
  std::vector<net::Prefix> route4, route6;
  std::vector<net::Prefix> exclude4, exclude6;
  std::vector<std::pair<uint32_t, uint32_t>> include_uid, exclude_uid;
  // Traffic that arrives through these interfaces (forwarded from a container's bridge or a
  // virtual machine's network): with included ones, only theirs is captured; excluded ones'
  // keeps to the main table.
  std::vector<std::string> include_interface, exclude_interface;
};

inline constexpr int kAutoRouteRuleSpan = 10;

// Removes what an earlier run left, then installs the routes and rules. On failure what was
// installed is removed again.
Status InstallAutoRoute(const AutoRouteOptions& options);
// Removes every rule in the priority block (both families) and every route of the table.
// Missing entries are no error.
Status RemoveAutoRoute(int table, int rule_index);

// What a killed program left of its automatic routing, read without privileges.
struct AutoRouteLeftovers {
  struct Rule {
    int family = 0;  // AF_INET, AF_INET6
    uint32_t priority = 0;
  };
  // Every rule of the priority block, in the kernel's order.
  std::vector<Rule> rules;
  // A family refuses traffic: a rule of the block sends it to the table, which holds an
  // unreachable route and no route through a device (a device's routes would mean a running
  // tunnel, not a killed one).
  bool blocked = false;
};
Result<AutoRouteLeftovers> FindAutoRouteLeftovers(int table, int rule_index);

// What the rule block holds now, one line per rule ("family priority table"), for tests and
// diagnostics.
Result<std::vector<std::string>> ListAutoRouteRules(int rule_index);

}  // namespace kit::os
