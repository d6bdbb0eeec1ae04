/*
 * Builds the HTTP clients used for downloads. HTTPStartContext::HTTPClient looks a client up by
 * tag and, on a miss, creates one from DownloadClientOptions, which installs the policy of
 * NoDowngradeRedirects. One mutex guards the client map.
 */
#include "pelorix/adapter/http_start.h"

#include "kit/url/url.h"
#include "pelorix/adapter/store.h"

namespace pelorix::adapter {

kit::http::RedirectPolicy NoDowngradeRedirects() {
  return [follow = kit::http::DefaultRedirectPolicy()](
             const kit::http::Request& next, const kit::http::Response& redirect,
             int via) -> kit::Result<kit::http::RedirectAction> {
    auto from = kit::url::Parse(redirect.url);
    auto to = kit::url::Parse(next.url);
    // From https, a target that does not parse is refused too, and the message then shows its raw
    // URL. A step from http to https goes on to the default policy.
    if (from && from->scheme == "https" && (!to || to->scheme != "https")) {
      return kit::Fail(
          kit::Error("redirect from https to " + (to ? to->scheme : next.url) + " refused"));
    }
    return follow(next, redirect, via);
  };
}

kit::http::ClientOptions DownloadClientOptions(const ContextPtr& ctx, DialerPtr dialer) {
  kit::http::ClientOptions o;
  // The inner ctx is the one given to each dial, not the outer one. The captured dialer lives in
  // the closure, not in the coroutine frame, so the closure must outlive a running dial.
  o.dial = [dialer](ContextPtr ctx, std::string host, uint16_t port) -> Task<kit::Result<ConnPtr>> {
    co_return co_await dialer->DialContext(std::move(ctx), "tcp",
                                           kit::net::Socksaddr::FromHost(host, port));
  };
  o.tls.roots = RootPoolFromContext(ctx);
  o.tls.time = TimeFuncFromContext(ctx);
  o.tls.alpn = {"http/1.1"};
  o.http2 = true;
  o.tls_handshake_timeout = std::chrono::seconds(15);
  o.redirect = NoDowngradeRedirects();
  return o;
}

kit::Result<kit::http::ClientPtr> HTTPStartContext::HTTPClient(const std::string& detour,
                                                               DialerPtr dialer) {
  // Held while the client is built, so two callers with the same new tag cannot build two.
  std::lock_guard lock(access_);
  if (auto it = clients_.find(detour); it != clients_.end()) return it->second;
  // A failure returns before the insert, so the next call for this tag tries again.
  KIT_ASSIGN_OR_RETURN(auto client,
                       kit::http::Client::New(DownloadClientOptions(ctx_, std::move(dialer))));
  clients_.emplace(detour, client);
  return client;
}

void HTTPStartContext::Close() {
  std::lock_guard lock(access_);
  for (auto& [tag, client] : clients_) client->CloseIdleConnections();
}

}  // namespace pelorix::adapter
