// The subscription fetcher: downloads one subscription URL presenting itself as several clients
// in turn, prefers an answer in the sidecar's JSON format, and reads the subscription's metadata
// from the response headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/http_transport.h"
#include "app/state/state.h"
#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/http/header.h"

namespace app {

// What the response headers say about a subscription.
struct subscriptionMeta {
  std::string title;
  std::string expire;  // "dd.mm.yyyy" in the local time zone
  int64_t expireTs = 0;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  std::string announce;
  std::string supportUrl;
  std::string webPageUrl;
  int64_t updateIntervalSeconds = 0;
  std::string panelUrl;

  bool operator==(const subscriptionMeta&) const = default;
};

struct clientHint {
  std::string ua;
  std::string app;
};
// The identities tried in order: the user's own agent (when set), then the built-in ones.
std::vector<clientHint> clientHints(std::string_view userAgent);

struct subResponse {
  std::string body;  // at most 8 MiB; longer bodies are cut
  kit::http::Header header;
  int status = 0;
};

struct fetchResult {
  std::vector<Profile> profiles;
  subscriptionMeta meta;
  int skipped = 0;  // server entries of the body that gave no profile
};

// One GET with the client-hint and device headers. The device headers go only to https URLs
// and to loopback.
kit::Result<subResponse> doSubRequestContext(const kit::async::ContextPtr& ctx,
                                             const HTTPClient& client, const std::string& url,
                                             const std::string& ua, const std::string& app,
                                             const std::string& hwid);

void fillSubMeta(const kit::http::Header& header, subscriptionMeta& meta);
void parseUserinfo(std::string_view value, subscriptionMeta& meta);
// The file name of a "content-disposition" value: "filename*" (RFC 5987) preferred, then
// "filename" as a quoted string or a token ended at ";". Empty when none.
std::string contentDispositionFilename(std::string_view value);
// "dd.mm.yyyy" of a Unix time in the local time zone.
std::string localDate(int64_t unixSeconds);
bool looksLikeXrayJSON(std::string_view body);

// The client-hint loop over a client and a context: an answer in the sidecar's JSON format (or
// an HTML page with links) wins at once, else the first good answer. A context that ends stops
// the loop with its error.
kit::Result<fetchResult> fetchSubscriptionClient(const kit::async::ContextPtr& ctx,
                                                 const HTTPClient& client, const std::string& url,
                                                 const std::string& hwid,
                                                 const std::string& userAgent);

// The plain fetch: the default transport, 30 s per request, no overall deadline.
kit::Result<fetchResult> fetchSubscription(const std::string& url, const std::string& hwid,
                                           const std::string& userAgent);

}  // namespace app
