#include "kit/async/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

#include "kit/async/waiter.h"

namespace kit::async {
namespace asio = boost::asio;

struct BlockingPool::Impl {
  explicit Impl(size_t threads) : pool(threads == 0 ? 1 : threads) {}
  asio::thread_pool pool;
  std::mutex mu;
  std::condition_variable idle;
  size_t pending = 0;  // jobs queued or running, whose completion is not yet handed over
};

BlockingPool::BlockingPool(size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

void BlockingPool::WaitIdle() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [this] { return impl_->pending == 0; });
}

BlockingPool& BlockingPool::Default() {
  // Never destroyed: jobs may still be queued while static destructors run.
  static BlockingPool* pool = new BlockingPool(4);
  return *pool;
}

Task<void> BlockingPool::RunErased(std::function<void()> fn) {
  auto w = detail::Waiter::Make();
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->pending;
  }
  asio::post(impl_->pool, [fn = std::move(fn), w, impl = impl_.get()]() mutable {
    fn();
    fn = nullptr;
    w->TryClaim();
    w->Complete(Ok());
    std::lock_guard lock(impl->mu);
    if (--impl->pending == 0) impl->idle.notify_all();
  });
  co_await detail::Await(std::move(w), nullptr, /*cancellable=*/false);
}

Task<Status> BlockingPool::RunErasedUntil(ContextPtr ctx, std::function<void()> fn) {
  auto w = detail::Waiter::Make();
  // The context's end is linked before the job starts: a context that ends while the job runs
  // wins, even when the job finishes before its caller has begun to wait.
  AfterFuncHandle early;
  if (ctx) {
    std::weak_ptr<detail::Waiter> weak = w;
    early = ctx->AfterFunc([weak, c = ctx.get()] {
      if (auto waiter = weak.lock()) waiter->CancelWith(c->Err());
    });
  }
  asio::post(impl_->pool, [fn = std::move(fn), w]() mutable {
    fn();
    fn = nullptr;
    // A caller that stopped waiting has claimed the waiter already.
    if (w->TryClaim()) w->Complete(Ok());
  });
  Status st = co_await detail::Await(std::move(w), std::move(ctx), /*cancellable=*/true);
  early.Stop();
  co_return st;
}

}  // namespace kit::async
