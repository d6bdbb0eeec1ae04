#include "pelorix/adapter/services.h"

namespace pelorix::adapter {

namespace {
struct ServiceContextValue {
  ServiceContextPtr services;
};
}  // namespace

ServiceContextPtr ServicesFrom(const kit::async::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* v = ctx->Value<ServiceContextValue>();
  return v ? v->services : nullptr;
}

kit::async::ContextPtr ContextWithServices(const kit::async::ContextPtr& ctx) {
  if (ServicesFrom(ctx)) return ctx;
  return kit::async::WithValue(ctx, ServiceContextValue{std::make_shared<ServiceContext>()});
}

}  // namespace pelorix::adapter
