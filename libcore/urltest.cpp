#include "libcore/urltest.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "kit/async/runtime.h"
#include "kit/base/guard.h"
#include "kit/net/addr.h"
#include "libcore/desktop_runtime.h"
#include "libcore/xray_sidecar.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/box/stats.h"

namespace libcore {

namespace {

using kit::async::Task;
using Steady = std::chrono::steady_clock;

// How much longer than its limit a URL test waits for the probe to end with its own error.
constexpr auto kProbeBackstop = std::chrono::seconds(1);

// The marks the trace hooks leave; written on the request's loop, read after it has finished.
struct Marks {
  std::optional<Steady::time_point> start;
  std::optional<Steady::time_point> end;
};

Task<kit::Result<int32_t>> probe(kit::http::ClientPtr client, kit::async::ContextPtr ctx,
                                 std::string url, int standard) {
  const int requests = standard == 2 ? 1 : 2;
  auto marks = std::make_shared<Marks>();
  Steady::time_point t0{};
  for (int i = 0; i < requests; ++i) {
    kit::http::Request req;
    req.method = "GET";
    req.url = url;
    req.skip_body = true;
    if (standard == 1) req.header.Set("Connection", "close");
    req.trace.tls_handshake_done = [marks] { marks->start = Steady::now(); };
    req.trace.wrote_headers = [marks] { marks->start = Steady::now(); };
    req.trace.first_response_byte = [marks] { marks->end = Steady::now(); };
    t0 = Steady::now();
    auto res = co_await client->Do(ctx, req);
    if (!res) co_return kit::Fail(res.error());
  }
  const auto end = marks->end.value_or(Steady::now());
  const auto from = standard == 0 ? marks->start.value_or(t0) : t0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - from).count();
  // Whole milliseconds, rounded toward zero; but an answer faster than one millisecond (a server
  // on the local network) reads as 1: callers take 0 as "not measured" and would show a working
  // server as failed.
  co_return static_cast<int32_t>(std::max<int64_t>(1, ns / 1000000));
}

Task<kit::Result<kit::net::ConnPtr>> dialDefault(kit::async::ContextPtr ctx,
                                                 std::shared_ptr<BoxInstance> instance,
                                                 pelorix::adapter::ConnectionTracker* tracker,
                                                 std::string host, uint16_t port) {
  const std::string address = kit::net::Socksaddr::FromHost(host, port).ToString();
  co_return co_await pelorix::box::DialContext(ctx, instance->Box(), tracker, "tcp", address);
}

Task<kit::Result<kit::net::ConnPtr>> dialTagged(kit::async::ContextPtr ctx,
                                                pelorix::adapter::OutboundPtr outbound,
                                                std::string host, uint16_t port) {
  co_return co_await outbound->DialContext(ctx, "tcp", kit::net::Socksaddr::FromHost(host, port));
}

}  // namespace

kit::Result<int32_t> OutboundUrlTest(std::shared_ptr<pelorix::box::Box> box, const std::string& tag,
                                     const std::string& url, int32_t timeout_ms) {
  return kit::Guard("box.UrlTest", [&]() -> kit::Result<int32_t> {
    if (!box) return kit::Fail("no instance");
    pelorix::adapter::OutboundPtr outbound;
    if (tag.empty()) {
      outbound = box->Outbound()->Default();
    } else {
      outbound = box->Outbound()->Outbound(tag).first;
    }
    if (!outbound) return kit::Fail("outbound not found: " + tag);
    kit::http::ClientOptions opts{};
    opts.tls_handshake_timeout = std::chrono::seconds(3);
    opts.response_header_timeout = std::chrono::seconds(3);
    // The box (which owns the outbound) lives as long as the client.
    opts.dial = [box, outbound](kit::async::ContextPtr ctx, std::string host, uint16_t port) {
      return dialTagged(std::move(ctx), outbound, std::move(host), port);
    };
    auto client = kit::http::Client::New(std::move(opts));
    if (!client) return kit::Fail(client.error());
    auto loop = pelorix::adapter::RuntimeOf(box->Ctx()).NextExecutor();
    auto result = SpeedUrlTest(*client, url, timeout_ms, 0, std::move(loop));
    client->reset();
    return result;
  });
}

kit::Result<int32_t> SpeedUrlTest(const kit::http::ClientPtr& client, const std::string& url,
                                  int32_t timeout_ms, int standard, kit::async::Executor loop) {
  if (!client) return kit::Fail("no client");
  if (standard < 0 || standard > 2) return kit::Fail("unknown urltest standard");
  client->SetRedirectPolicy(kit::http::NoRedirects());
  // The probe ends at the limit with its own error, which may say why (a tunnel whose peer does
  // not answer its handshake names it). The wait for it ends later and only as a backstop: a
  // wait that ended at the same instant would win the race with its bare "context deadline
  // exceeded".
  const auto limit = std::chrono::milliseconds(timeout_ms);
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), limit);
  auto wait = kit::async::WithTimeout(kit::async::Context::Background(), limit + kProbeBackstop);
  std::optional<kit::async::Executor> on;
  if (loop) on = std::move(loop);
  auto result = kit::async::RunSync(
      wait, [&]() -> Task<kit::Result<int32_t>> { return probe(client, ctx, url, standard); }, on);
  client->CloseIdleConnections();
  ctx->Cancel();
  wait->Cancel();
  return result;
}

kit::Result<kit::http::ClientPtr> CreateProxyHttpClient(
    std::shared_ptr<BoxInstance> instance, pelorix::adapter::ConnectionTracker* tracker) {
  if (!instance) return kit::Fail("no instance");
  kit::http::ClientOptions opts{};
  opts.tls_handshake_timeout = std::chrono::seconds(3);
  opts.response_header_timeout = std::chrono::seconds(3);
  // The instance (which owns the tracker) lives as long as the client.
  opts.dial = [instance, tracker](kit::async::ContextPtr ctx, std::string host, uint16_t port) {
    return dialDefault(std::move(ctx), instance, tracker, std::move(host), port);
  };
  return kit::http::Client::New(std::move(opts));
}

kit::Result<int32_t> UrlTest(std::shared_ptr<BoxInstance> instance, const std::string& url,
                             int32_t timeout_ms) {
  return kit::Guard("box.UrlTest", [&]() -> kit::Result<int32_t> {
    if (!instance) instance = MainInstance();
    kit::Result<kit::http::ClientPtr> client;
    kit::async::Executor loop;
    if (instance) {
      client = CreateProxyHttpClient(instance, instance->StatsTracker());
      loop = pelorix::adapter::RuntimeOf(instance->Box()->Ctx()).NextExecutor();
    } else {
      kit::http::ClientOptions opts{};
      opts.tls_handshake_timeout = std::chrono::seconds(3);
      opts.response_header_timeout = std::chrono::seconds(3);
      client = kit::http::Client::New(std::move(opts));
    }
    if (!client) return kit::Fail(client.error());
    return SpeedUrlTest(*client, url, timeout_ms, 0, std::move(loop));
  });
}

kit::Result<int32_t> DesktopUrlTest(const std::string& url, int32_t timeout_ms) {
  // With a sidecar the instance's default outbound is the local SOCKS hop to it, whose failure
  // is a bare reply code: the sidecar's own proxy outbound is measured instead.
  auto [sidecar_box, tag] = RunningSidecarProxy();
  if (sidecar_box && DesktopInstance()) {
    return OutboundUrlTest(std::move(sidecar_box), tag, url, timeout_ms);
  }
  return UrlTest(DesktopInstance(), url, timeout_ms);
}

}  // namespace libcore
