#include "pelorix/dns/router.h"

// Placeholder bodies while the DNS rules land; the full router replaces this file.
namespace pelorix::dns {

namespace {
const kit::Error* MakeEmptyResult() { return new kit::Error("empty result"); }
}  // namespace

const kit::Error& ErrEmptyResult = *MakeEmptyResult();

bool IsRejectedQuery(const kit::Error&) { return false; }

struct Router::Impl {
  std::unique_ptr<Client> client;
};

Router::Router(ContextPtr, log::Factory*, const option::DNSOptions&)
    : impl_(std::make_shared<Impl>()) {
  impl_->client = std::make_unique<Client>(ClientOptions{});
}
Router::~Router() = default;
std::unique_ptr<Router> NewRouter(ContextPtr ctx, log::Factory* log_factory,
                                  const option::DNSOptions& options) {
  return std::make_unique<Router>(std::move(ctx), log_factory, options);
}
Client& Router::DNSClient() { return *impl_->client; }
kit::Status Router::Initialize(const std::vector<option::DNSRule>&) { return kit::Ok(); }
kit::Status Router::Start(adapter::StartStage) { return kit::Ok(); }
kit::Status Router::Close() { return kit::Ok(); }
void Router::ClearCache() { impl_->client->ClearCache(); }
void Router::ResetNetwork() { ClearCache(); }
std::optional<std::string> Router::LookupReverseMapping(const IpAddr&) const {
  return std::nullopt;
}
Task<kit::Result<DNSMsgPtr>> Router::Exchange(ContextPtr, DNSMsgPtr, DNSQueryOptions) {
  co_return kit::Fail("DNS router not ready");
}
Task<kit::Result<std::vector<IpAddr>>> Router::Lookup(ContextPtr, std::string, DNSQueryOptions) {
  co_return kit::Fail("DNS router not ready");
}

}  // namespace pelorix::dns
