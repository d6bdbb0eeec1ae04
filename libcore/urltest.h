// Latency probes: one timed request through the running desktop instance (or straight out when
// none runs), and the probe itself over any HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/base/error.h"
#include "kit/http/client.h"
#include "libcore/box.h"

namespace libcore {

// The latency of `url` in milliseconds through the desktop instance, or directly while none
// runs. Callers use it while a connection runs.
kit::Result<int32_t> DesktopUrlTest(const std::string& url, int32_t timeout_ms);

// The same through `instance` (null: the main instance, else straight out with 3 s TLS
// handshake and response header limits). Guarded as "box.UrlTest".
kit::Result<int32_t> UrlTest(std::shared_ptr<BoxInstance> instance, const std::string& url,
                             int32_t timeout_ms);

// The same through the outbound `tag` of `box` (empty: its default outbound), dialled directly:
// a failure is the outbound's own (the refused dial, the certificate it did not trust), not what
// a local proxy port in front of it would answer. Runs on one of the box's loops.
kit::Result<int32_t> OutboundUrlTest(std::shared_ptr<pelorix::box::Box> box, const std::string& tag,
                                     const std::string& url, int32_t timeout_ms);

// An HTTP client whose every connection is dialled through the instance's default outbound;
// with a tracker the connections count as that outbound's traffic.
kit::Result<kit::http::ClientPtr> CreateProxyHttpClient(
    std::shared_ptr<BoxInstance> instance, pelorix::adapter::ConnectionTracker* tracker);

// The probe: standard 0 sends two GET requests on one kept-alive connection and measures from
// the second request's headers written to its first response byte; 1 sends two requests on
// fresh connections and 2 one request, both measured from the start of the last request.
// Redirects are not followed and are no error. "no client" without a client, "unknown urltest
// standard" for another standard. The probe runs on `loop`: for a client that dials through an
// instance, one of that instance's loops; empty: a loop of the process's shared runtime.
kit::Result<int32_t> SpeedUrlTest(const kit::http::ClientPtr& client, const std::string& url,
                                  int32_t timeout_ms, int standard, kit::async::Executor loop = {});

}  // namespace libcore
