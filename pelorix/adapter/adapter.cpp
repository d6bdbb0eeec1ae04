#include "pelorix/adapter/adapter.h"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>

#include "kit/async/event.h"
#include "pelorix/adapter/loop.h"

namespace pelorix::adapter {

std::string OutboundTag(const Outbound& outbound) {
  if (const auto* g = dynamic_cast<const OutboundGroup*>(&outbound)) return g->Now();
  return outbound.Tag();
}

namespace {

struct Outcome {
  kit::async::Event done;
  kit::Error err;
};

// The close callback's state: a callback dropped without being called ends the wait too.
struct Notifier {
  std::shared_ptr<Outcome> outcome;
  ~Notifier() {
    if (outcome) outcome->done.Set();
  }
  void Notify(const kit::Error& err) {
    // The error is written before the event is set, and read after it is.
    if (outcome->done.IsSet()) return;
    outcome->err = err;
    outcome->done.Set();
  }
};

Task<kit::Error> AwaitOutcome(std::shared_ptr<Outcome> outcome) {
  (void)co_await outcome->done.Wait();
  co_return outcome->err;
}


}  // namespace

Task<kit::Error> AwaitHandOff(std::function<void(CloseHandler)> hand) {
  auto outcome = std::make_shared<Outcome>();
  auto notifier = std::make_shared<Notifier>();
  notifier->outcome = outcome;
  hand([notifier](const kit::Error& err) { notifier->Notify(err); });
  return AwaitOutcome(std::move(outcome));
}

void SpawnServe(const kit::async::Executor& loop, Task<kit::Error> serve, CloseHandler on_close,
                std::shared_ptr<void> hold) {
  // Spawned as it is, without a wrapping task: the completion runs once its frame is gone.
  boost::asio::co_spawn(
      loop, std::move(serve),
      [on_close = std::move(on_close), hold = std::move(hold)](std::exception_ptr e,
                                                               kit::Error err) mutable {
        hold.reset();
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            err = kit::Error(std::string("connection task threw: ") + ex.what());
          } catch (...) {
            err = kit::Error("connection task threw");
          }
          std::fprintf(stderr, "%s\n", err.Message().c_str());
        }
        if (on_close) on_close(err);
      });
}

Task<kit::Error> ConnectionHandlerEx::ServeConnection(ContextPtr ctx, ConnPtr conn,
                                                      InboundContext metadata) {
  return AwaitHandOff([&](CloseHandler on_close) {
    NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  });
}

void ConnectionHandlerEx::NewConnectionEx(ContextPtr ctx, ConnPtr conn, InboundContext metadata,
                                          CloseHandler on_close) {
  const kit::async::Executor loop = LoopOf(ctx, conn.get());
  SpawnServe(loop, ServeConnection(std::move(ctx), std::move(conn), std::move(metadata)),
             std::move(on_close));
}

Task<kit::Error> PacketConnectionHandlerEx::ServePacketConnection(ContextPtr ctx,
                                                                  PacketConnPtr conn,
                                                                  InboundContext metadata) {
  return AwaitHandOff([&](CloseHandler on_close) {
    NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata),
                          std::move(on_close));
  });
}

void PacketConnectionHandlerEx::NewPacketConnectionEx(ContextPtr ctx, PacketConnPtr conn,
                                                      InboundContext metadata,
                                                      CloseHandler on_close) {
  const kit::async::Executor loop = LoopOf(ctx);
  SpawnServe(loop, ServePacketConnection(std::move(ctx), std::move(conn), std::move(metadata)),
             std::move(on_close));
}

}  // namespace pelorix::adapter
