/*
 * Attaches the instance's record to a context and reads it back, keyed by a wrapper type private
 * to these two functions.
 */
#include "pelorix/adapter/services.h"

namespace pelorix::adapter {

namespace {
struct ServicesValue {
  ServicesPtr services;
};
}  // namespace

kit::async::ContextPtr WithServices(const kit::async::ContextPtr& ctx, ServicesPtr services) {
  return kit::async::WithValue(ctx ? ctx : kit::async::Context::Background(),
                               ServicesValue{std::move(services)});
}

ServicesPtr ServicesOf(const kit::async::ContextPtr& ctx) {
  if (ctx) {
    if (const auto* v = ctx->Value<ServicesValue>(); v && v->services) return v->services;
  }
  // One empty record, built on first use and shared, so callers can dereference without a check.
  static const ServicesPtr none = std::make_shared<const Services>();
  return none;
}

}  // namespace pelorix::adapter
