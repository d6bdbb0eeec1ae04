// One HTTP exchange from a thread outside the event loops (application threads, the facade's
// blocking calls): a client of its own for the exchange, its connections closed afterwards.
#pragma once

#include <chrono>

#include "kit/http/client.h"

namespace kit::http {

// Sends `req` with a client built from `options` and waits for the whole response, at most
// `limit` in all, on `loop` (empty: a loop of the process's shared runtime; a client that dials
// through an instance runs on one of its loops). Must not be called on a loop thread.
Result<Response> DoOnce(ClientOptions options, Request req, std::chrono::milliseconds limit,
                        async::Executor loop = {});

}  // namespace kit::http
