// One HTTP exchange from a thread outside the event loops (application threads, the facade's
// blocking calls): a client of its own for the exchange, its connections closed afterwards.
#pragma once

#include <chrono>

#include "kit/http/client.h"

namespace kit::http {

// Sends `req` with a client built from `options` and waits for the whole response, at most
// `limit` in all. Must not be called on a loop thread.
Result<Response> DoOnce(ClientOptions options, Request req, std::chrono::milliseconds limit);

}  // namespace kit::http
