#include "libcore/tun_routes.h"

#include <sys/socket.h>

#include "kit/os/route.h"

namespace libcore {

namespace {
// The defaults of the TUN inbound's "iproute2_table_index" and "iproute2_rule_index", which the
// configurations this program writes keep.
constexpr int kTable = 2022;
constexpr int kRuleIndex = 9000;
}  // namespace

kit::Status RemoveStaleTunRoutes() { return kit::os::RemoveAutoRoute(kTable, kRuleIndex); }

kit::Result<std::optional<std::vector<std::string>>> FindStaleTunRoutes() {
  KIT_ASSIGN_OR_RETURN(auto left, kit::os::FindAutoRouteLeftovers(kTable, kRuleIndex));
  if (!left.blocked) return std::optional<std::vector<std::string>>();
  // `ip rule del pref N` removes one rule of that priority at a time: one command per rule.
  std::vector<std::string> commands;
  for (int family : {AF_INET, AF_INET6}) {
    for (const auto& r : left.rules) {
      if (r.family != family) continue;
      commands.push_back(std::string(family == AF_INET ? "ip" : "ip -6") + " rule del pref " +
                         std::to_string(r.priority));
    }
  }
  const std::string table = std::to_string(kTable);
  commands.push_back("ip route flush table " + table);
  commands.push_back("ip -6 route flush table " + table);
  return std::optional<std::vector<std::string>>(std::move(commands));
}

}  // namespace libcore
