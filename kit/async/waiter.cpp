#include "kit/async/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

namespace kit::async::detail {
namespace asio = boost::asio;

struct Waiter::LoopWaits {
  std::mutex mu;
  // Set when the loop's io_context shuts down: nothing is posted there any more.
  bool gone = false;
  std::unordered_map<const Waiter*, std::unique_ptr<Handler>> pending;

  // Posts the waiter's handler with `st`, or drops `st` when the loop is gone. Posting under
  // the lock keeps it from racing the io_context's shutdown.
  void Deliver(const Waiter* w, Status st) {
    std::unique_ptr<Handler> h;
    std::lock_guard lock(mu);
    if (gone) return;
    auto it = pending.find(w);
    if (it == pending.end()) return;
    h = std::move(it->second);
    pending.erase(it);
    h->Post(std::move(st));
  }

  std::unique_ptr<Handler> Withdraw(const Waiter* w) {
    std::lock_guard lock(mu);
    auto it = pending.find(w);
    if (it == pending.end()) return nullptr;
    auto h = std::move(it->second);
    pending.erase(it);
    return h;
  }
};

namespace {

// One per io_context (an Asio service): its shutdown, the first step of the io_context's
// destruction, marks the loop gone and destroys the handlers still suspended there.
class LoopWaitsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // NOLINT: Asio's service key

  explicit LoopWaitsService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), waits_(std::make_shared<Waiter::LoopWaits>()) {}

  const std::shared_ptr<Waiter::LoopWaits>& Waits() const { return waits_; }

 private:
  void shutdown() override {
    std::unordered_map<const Waiter*, std::unique_ptr<Waiter::Handler>> pending;
    {
      std::lock_guard lock(waits_->mu);
      waits_->gone = true;
      pending.swap(waits_->pending);
    }
    // Destroyed outside the lock: a frame going away may end other waits on this loop.
    pending.clear();
  }

  std::shared_ptr<Waiter::LoopWaits> waits_;
};

}  // namespace

Waiter::~Waiter() {
  if (loop_) loop_->Withdraw(this);
}

void Waiter::Complete(Status st) {
  std::shared_ptr<LoopWaits> loop;
  {
    std::lock_guard lock(mu_);
    if (!loop_) {
      result_ = std::move(st);
      return;
    }
    loop = loop_;
  }
  loop->Deliver(this, std::move(st));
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

void Waiter::Install(asio::execution_context& loop, std::unique_ptr<Handler> h) {
  const auto& waits = asio::use_service<LoopWaitsService>(loop).Waits();
  std::optional<Status> ready;
  {
    std::lock_guard lock(mu_);
    if (result_) {
      ready = std::move(result_);
    } else {
      // Registered before loop_ is visible to Complete, which finds the handler there.
      std::lock_guard wl(waits->mu);
      waits->pending.emplace(this, std::move(h));
      loop_ = waits;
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
        auto ex = asio::get_associated_executor(handler);
        auto& loop = asio::query(ex, asio::execution::context);
        self->Install(loop, std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable_t<Executor>());
  ctx_link.Stop();
  co_return st;
}

}  // namespace kit::async::detail
