#include "kit/async/context.h"

#include <vector>

#include "kit/async/waiter.h"

namespace kit::async {

bool AfterFuncHandle::Stop() {
  if (id_ == 0) return false;
  auto ctx = ctx_.lock();
  if (!ctx) return false;
  return ctx->StopFunc(id_);
}

Context::Context(PrivateTag, ContextPtr parent, ClockPtr clock, bool root)
    : parent_(std::move(parent)), clock_(std::move(clock)), root_(root) {}

Context::~Context() {
  parent_link_.Stop();
  if (timer_ != 0) clock_->Cancel(timer_);
}

ContextPtr Context::Background() {
  // Never destroyed: loops may still take it while static destructors run.
  static const ContextPtr* root =
      new ContextPtr(std::make_shared<Context>(PrivateTag{}, nullptr, SystemClock::Get(), true));
  return *root;
}

ContextPtr Context::Background(ClockPtr clock) {
  if (!clock) return Background();
  return std::make_shared<Context>(PrivateTag{}, nullptr, std::move(clock), true);
}

ContextPtr Context::MakeChild(const ContextPtr& parent) {
  const ContextPtr& p = parent ? parent : Background();
  auto child = std::make_shared<Context>(PrivateTag{}, p, p->clock_, false);
  child->deadline_ = p->deadline_;
  if (!p->root_) {
    std::weak_ptr<Context> weak = child;
    Context* praw = p.get();
    // The parent may end (and run this) on another thread before the handle is stored: the
    // handle is written and read under the child's lock.
    AfterFuncHandle link = p->AfterFunc([weak, praw] {
      if (auto c = weak.lock()) c->End(praw->Err());
    });
    std::lock_guard lock(child->mu_);
    child->parent_link_ = std::move(link);
  }
  return child;
}

void Context::Arm(std::optional<TimePoint> own) {
  if (!own || (deadline_ && *deadline_ <= *own)) return;  // the parent ends first
  deadline_ = own;
  if (*own <= clock_->Now()) {
    End(ErrDeadlineExceeded);
    return;
  }
  std::weak_ptr<Context> weak = weak_from_this();
  Clock::TimerId id = clock_->Schedule(*own, [weak] {
    if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
  });
  std::lock_guard lock(mu_);
  if (done_.load(std::memory_order_relaxed)) {
    clock_->Cancel(id);
  } else {
    timer_ = id;
  }
}

void Context::Cancel() {
  if (root_) return;
  End(ErrCanceled);
}

void Context::End(const Error& err) {
  std::map<uint64_t, std::function<void()>> funcs;
  Clock::TimerId timer = 0;
  AfterFuncHandle parent_link;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    funcs.swap(funcs_);
    std::swap(timer, timer_);
    parent_link = parent_link_;
  }
  if (timer != 0) clock_->Cancel(timer);
  // Once ended, the parent no longer needs to tell us.
  parent_link.Stop();
  for (auto& [id, fn] : funcs) fn();
}

Error Context::Err() const {
  if (!Done()) return Error();
  return err_;  // written once, before done_ was released
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) {
  if (root_) return {};  // a root never ends
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      uint64_t id = next_id_++;
      funcs_.emplace(id, std::move(fn));
      return AfterFuncHandle(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

bool Context::StopFunc(uint64_t id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = funcs_.find(id);
    if (it == funcs_.end()) return false;
    fn = std::move(it->second);
    funcs_.erase(it);
  }
  // `fn` is destroyed here, outside the lock: it may own things whose destructors re-enter.
  return true;
}

const void* Context::FindValue(const std::type_info& type) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->value_type_ && *c->value_type_ == type) return c->value_.get();
  }
  return nullptr;
}

Task<void> Context::Wait() {
  if (Done() || root_) {
    if (root_) {
      // A root never ends: wait only for our own cancellation.
      auto w = detail::Waiter::Make();
      auto keep = w;
      co_await detail::Await(std::move(w));
    }
    co_return;
  }
  auto w = detail::Waiter::Make();
  AfterFuncHandle h = AfterFunc([w] {
    if (w->TryClaim()) w->Complete(Ok());
  });
  w->SetOnCancel([h]() mutable { h.Stop(); });
  co_await detail::Await(std::move(w));
  h.Stop();
}

ContextPtr WithCancel(const ContextPtr& parent) { return Context::MakeChild(parent); }

ContextPtr WithDeadline(const ContextPtr& parent, Clock::TimePoint deadline) {
  ContextPtr child = Context::MakeChild(parent);
  child->Arm(deadline);
  return child;
}

ContextPtr WithTimeout(const ContextPtr& parent, Clock::Duration timeout) {
  const ContextPtr& p = parent ? parent : Context::Background();
  return WithDeadline(p, p->GetClock()->Now() + timeout);
}

}  // namespace kit::async
