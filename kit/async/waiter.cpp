#include "kit/async/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit::async::detail {
namespace asio = boost::asio;

void Waiter::Complete(Status st) {
  std::unique_ptr<Handler> h;
  {
    std::lock_guard lock(mu_);
    if (handler_) {
      h = std::move(handler_);
    } else {
      result_ = std::move(st);
      return;
    }
  }
  h->Post(std::move(st));
}

bool Waiter::CancelWith(const Error& err) {
  if (!TryClaim()) return false;
  if (on_cancel_) {
    auto fn = std::move(on_cancel_);
    fn();
  }
  Complete(Fail(err));
  return true;
}

void Waiter::Install(std::unique_ptr<Handler> h) {
  std::optional<Status> ready;
  {
    std::lock_guard lock(mu_);
    if (result_) {
      ready = std::move(result_);
    } else {
      handler_ = std::move(h);
      return;
    }
  }
  h->Post(std::move(*ready));
}

namespace {

template <class H>
class HandlerImpl final : public Waiter::Handler {
 public:
  explicit HandlerImpl(H h) : h_(std::move(h)) {}
  void Post(Status st) override {
    auto ex = asio::get_associated_executor(h_);
    asio::post(ex, [h = std::move(h_), st = std::move(st)]() mutable {
      // The slot belongs to the awaiting coroutine: clear it on its own thread.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(st));
    });
  }

 private:
  H h_;
};

}  // namespace

Task<Status> Await(WaiterPtr w, ContextPtr ctx, bool cancellable) {
  std::weak_ptr<Waiter> weak = w;
  AfterFuncHandle ctx_link;
  if (cancellable && ctx) {
    Context* c = ctx.get();
    ctx_link = ctx->AfterFunc([weak, c] {
      if (auto w = weak.lock()) w->CancelWith(c->Err());
    });
  }
  Status st = co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(Status)>(
      [&w, cancellable](auto handler) {
        WaiterPtr self = std::move(w);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (cancellable && slot.is_connected()) {
          std::weak_ptr<Waiter> weak = self;
          slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto w = weak.lock()) w->CancelWith(ErrCanceled);
          });
        }
        self->Install(std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable_t<Executor>());
  ctx_link.Stop();
  co_return st;
}

}  // namespace kit::async::detail
