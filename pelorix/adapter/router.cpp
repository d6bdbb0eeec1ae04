/*
 * Compares two interface records; addresses compare in order, so the same list reordered counts as
 * different.
 */
#include "pelorix/adapter/router.h"

namespace pelorix::adapter {

bool NetworkInterface::Equals(const NetworkInterface& o) const {
  return index == o.index && mtu == o.mtu && name == o.name && hardware_addr == o.hardware_addr &&
         flags == o.flags && addresses == o.addresses;
}

}  // namespace pelorix::adapter
