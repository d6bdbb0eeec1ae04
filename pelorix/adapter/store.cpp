/*
 * Finds the certificate store and time service through the context's weak handles, giving null
 * when either is gone.
 */
#include "pelorix/adapter/store.h"

#include "pelorix/adapter/services.h"

namespace pelorix::adapter {

std::shared_ptr<X509_STORE> RootPoolFromContext(const ContextPtr& ctx) {
  auto store = ServicesOf(ctx)->certificates.lock();
  return store ? store->Pool() : nullptr;
}

std::function<std::chrono::system_clock::time_point()> TimeFuncFromContext(const ContextPtr& ctx) {
  auto clock = ServicesOf(ctx)->time.lock();
  if (!clock) return nullptr;
  // The captured strong reference keeps the service alive while the function is held.
  return [clock] { return clock->Now(); };
}

}  // namespace pelorix::adapter
