// The program's own HTTP requests (subscriptions, cabinet, panel): a transport interface with
// the default one (the system's routes, through the tunnel when it runs in "tun" mode), one
// that makes the exchange through the running core's "direct" outbound, and the wrapper that
// tries the first with a short deadline and falls back to the second. A small client on top
// follows redirects itself, so every transport sees one exchange per call.
//
// All calls block the calling application thread; never call them on a loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.h"
#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/http/client.h"

namespace app {

inline constexpr uint64_t kMaxResponseBody = 8ull << 20;
inline constexpr uint64_t kMaxDirectRequestBody = 1ull << 20;

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // One exchange; redirects come back as they are. Ends with the context's error when `ctx`
  // ends first.
  virtual kit::Result<kit::http::Response> RoundTrip(const kit::async::ContextPtr& ctx,
                                                     const kit::http::Request& req) = 0;
};
using HTTPTransportPtr = std::shared_ptr<HTTPTransport>;

// The process-wide default transport with its own connection pool.
HTTPTransportPtr defaultTransport();
// A transport over a client of the caller's (which must return redirects as they are); tests
// use it to trust their own CA.
HTTPTransportPtr clientTransport(std::shared_ptr<kit::http::Client> client);

// The exchange outside the tunnel through the core. Errors: "direct HTTP is unavailable in this
// core" (no engine, or one without the capability), "request exceeds 1 MiB", the core's own.
// The request's context is not passed on: the core bounds the exchange itself (15 s).
HTTPTransportPtr directHTTPTransport(std::shared_ptr<engine> eng);

// Sends through `primary` under `timeout`; a body over 8 MiB that arrives in time is the error
// "response exceeds 8 MiB". Only when that deadline passed while the caller still waits is the
// request repeated through `fallback` (without an added deadline); a request of a method that is
// not idempotent is repeated only when the first attempt never wrote it.
kit::Result<kit::http::Response> roundTripWithFallback(const kit::async::ContextPtr& ctx,
                                                       const kit::http::Request& req,
                                                       std::chrono::milliseconds timeout,
                                                       HTTPTransport& primary,
                                                       HTTPTransport& fallback);

// While the engine runs: roundTripWithFallback with 5 s (cabinet) or 10 s (subscriptions and
// the panel), the default transport first and the direct one after; otherwise the default
// transport alone.
HTTPTransportPtr cabinetFallbackTransport(std::shared_ptr<engine> eng);
HTTPTransportPtr subscriptionTimeoutTransport(std::shared_ptr<engine> eng);

// A transport and what a client adds: a limit for each request (zero: none; redirects
// included) and redirects followed, at most 10. On a redirect to another host, or away from
// https to a host that is not loopback, the device and credential headers are dropped.
struct HTTPClient {
  HTTPTransportPtr transport;
  std::chrono::milliseconds timeout{0};
  // Asked before each redirect is followed, with the request about to be sent (headers and
  // method already adjusted) and the URLs requested so far, oldest first; its error ends the
  // request. Empty: every usable redirect is followed.
  std::function<kit::Status(const kit::http::Request& next, const std::vector<std::string>& via)>
      checkRedirect;

  kit::Result<kit::http::Response> Do(const kit::async::ContextPtr& ctx,
                                      kit::http::Request req) const;
};

// The headers that identify this computer or its user, never sent in clear nor to another host.
bool isDeviceHeader(std::string_view name);
// https, or a loopback host (tests run their servers there).
bool secureOrLoopback(std::string_view url);
// Scheme and host only: a subscription's path and query grant access and stay out of logs.
std::string redactURL(std::string_view url);
// `text` (an error's message) with every http or https URL in it cut down to redactURL's form.
std::string redactURLsIn(std::string_view text);
// `location` resolved against `base`.
std::string resolveURL(std::string_view base, std::string_view location);

}  // namespace app
