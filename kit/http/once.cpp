#include "kit/http/once.h"

#include <optional>

#include "kit/async/runtime.h"

namespace kit::http {

Result<Response> DoOnce(ClientOptions options, Request req, std::chrono::milliseconds limit,
                        async::Executor loop) {
  KIT_ASSIGN_OR_RETURN(auto client, Client::New(std::move(options)));
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), limit);
  std::optional<async::Executor> on;
  if (loop) on = std::move(loop);
  auto res = kit::async::RunSync(
      ctx, [&]() -> kit::async::Task<Result<Response>> { return client->Do(ctx, req); }, on);
  client->CloseIdleConnections();
  ctx->Cancel();
  return res;
}

}  // namespace kit::http
