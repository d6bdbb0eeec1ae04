/*
 * Stores the routing record and the log identifier in a request context and reads them back. Each
 * is wrapped in a private type that serves as its lookup key, so other code must go through these
 * functions. Changing a record without affecting the parent context takes ExtendContext or
 * OverrideContext, since ContextFrom returns the shared one.
 */
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::adapter {

namespace {
// Distinct types keep the two context values apart.
struct InboundContextValue {
  InboundContextPtr metadata;
};
struct LogContextValue {
  log::Context ctx;
};
}  // namespace

// ignore_destination_ip_cidr_match is not part of the cache and keeps its value.
void InboundContext::ResetRuleCache() {
  ip_cidr_match_source = false;
  ip_cidr_accept_empty = false;
  source_address_match = false;
  source_port_match = false;
  destination_address_match = false;
  destination_port_match = false;
  did_match = false;
}

InboundContextPtr ContextFrom(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* v = ctx->Value<InboundContextValue>();
  return v ? v->metadata : nullptr;
}

ContextPtr WithContext(const ContextPtr& ctx, InboundContextPtr metadata) {
  return kit::async::WithValue(ctx, InboundContextValue{std::move(metadata)});
}

std::pair<ContextPtr, InboundContextPtr> ExtendContext(const ContextPtr& ctx) {
  auto fresh = std::make_shared<InboundContext>();
  // The copy is one level deep: strings and vectors are duplicated, but sniff_context still points
  // to the same object.
  if (auto old = ContextFrom(ctx)) *fresh = *old;
  return {WithContext(ctx, fresh), fresh};
}

ContextPtr OverrideContext(const ContextPtr& ctx) {
  auto old = ContextFrom(ctx);
  if (!old) return ctx;
  return WithContext(ctx, std::make_shared<InboundContext>(*old));
}

log::Context LogContextFrom(const ContextPtr& ctx) {
  if (!ctx) return {};
  const auto* v = ctx->Value<LogContextValue>();
  return v ? v->ctx : log::Context{};
}

ContextPtr WithLogContext(const ContextPtr& ctx, log::Context log_ctx) {
  return kit::async::WithValue(ctx, LogContextValue{std::move(log_ctx)});
}

}  // namespace pelorix::adapter
