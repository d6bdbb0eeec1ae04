#include "pelorix/adapter/store.h"

#include "pelorix/adapter/services.h"

namespace pelorix::adapter {

std::shared_ptr<X509_STORE> RootPoolFromContext(const ContextPtr& ctx) {
  auto* store = FindService<CertificateStore>(ctx);
  return store ? store->Pool() : nullptr;
}

}  // namespace pelorix::adapter
