/*
 * Builds the lookup error that RegistryCore's CreateImpl returns for an unregistered type.
 */
#include "pelorix/adapter/registry.h"

namespace pelorix::adapter {

kit::Error TypeNotFound(const std::string& type) {
  return kit::Error("outbound type not found: " + type);
}

}  // namespace pelorix::adapter
