#include "libcore/tun_routes.h"

#include "kit/os/route.h"

namespace libcore {

namespace {
// The defaults of the TUN inbound's "iproute2_table_index" and "iproute2_rule_index", which the
// configurations this program writes keep.
constexpr int kTable = 2022;
constexpr int kRuleIndex = 9000;
}  // namespace

kit::Status RemoveStaleTunRoutes() { return kit::os::RemoveAutoRoute(kTable, kRuleIndex); }

}  // namespace libcore
