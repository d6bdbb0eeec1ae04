#include "kit/http/once.h"

#include "kit/async/runtime.h"

namespace kit::http {

Result<Response> DoOnce(ClientOptions options, Request req, std::chrono::milliseconds limit) {
  KIT_ASSIGN_OR_RETURN(auto client, Client::New(std::move(options)));
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), limit);
  auto res = kit::async::RunSync(
      ctx, [&]() -> kit::async::Task<Result<Response>> { return client->Do(ctx, req); });
  client->CloseIdleConnections();
  ctx->Cancel();
  return res;
}

}  // namespace kit::http
