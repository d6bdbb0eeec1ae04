// The HTTP clients rule sets download through while the instance starts: one client per
// download outbound, shared by every set that starts at the same time so that connections are
// reused across sets. Later downloads build a client of their own with the same settings.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/base/error.h"
#include "kit/http/client.h"
#include "pelorix/adapter/adapter.h"

namespace pelorix::adapter {

// Client settings for downloads through `dialer`: every connection is dialled through it to
// the URL's host (a name or an address, as written) and port; https offers HTTP/2 before
// HTTP/1.1; TLS handshakes are limited to 15 s, check certificates at the platform's time (the
// NTP service's when there is one) and trust the roots of the context's certificate store
// (none: the system's); redirects are followed (at most 10) but never from https to another
// scheme.
kit::http::ClientOptions DownloadClientOptions(const ContextPtr& ctx, DialerPtr dialer);

// The redirect policy of downloads: the default one, refusing a redirect that leaves https.
kit::http::RedirectPolicy NoDowngradeRedirects();

class HTTPStartContext {
 public:
  explicit HTTPStartContext(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  HTTPStartContext(const HTTPStartContext&) = delete;
  HTTPStartContext& operator=(const HTTPStartContext&) = delete;

  // The client cached under `detour` (empty: the default outbound); the first call for a tag
  // builds it over `dialer`, later calls return it whatever dialer they pass.
  kit::Result<kit::http::ClientPtr> HTTPClient(const std::string& detour, DialerPtr dialer);
  // Closes the idle connections of every cached client; the clients stay cached.
  void Close();

 private:
  ContextPtr ctx_;
  std::mutex access_;
  std::map<std::string, kit::http::ClientPtr> clients_;
};

}  // namespace pelorix::adapter
