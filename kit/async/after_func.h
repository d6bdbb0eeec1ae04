// A scoped form of Context::AfterFunc.
#pragma once

#include <utility>

#include "kit/async/context.h"

namespace kit::async {

// An AfterFunc registration withdrawn when this goes. Its owner holds it where the function
// reaches the owner's loop or state: a coroutine frame that a loop's end destroys without
// resuming it would otherwise leave the function behind, to post into the destroyed loop when
// the (longer-lived) context ends. Movable, not copyable.
class ScopedAfterFunc {
 public:
  ScopedAfterFunc() = default;
  explicit ScopedAfterFunc(AfterFuncHandle h) : h_(std::move(h)) {}
  ~ScopedAfterFunc() { h_.Stop(); }
  ScopedAfterFunc(ScopedAfterFunc&& o) noexcept : h_(std::exchange(o.h_, AfterFuncHandle())) {}
  ScopedAfterFunc& operator=(ScopedAfterFunc&& o) noexcept {
    if (this != &o) {
      h_.Stop();
      h_ = std::exchange(o.h_, AfterFuncHandle());
    }
    return *this;
  }
  ScopedAfterFunc(const ScopedAfterFunc&) = delete;
  ScopedAfterFunc& operator=(const ScopedAfterFunc&) = delete;
  // As AfterFuncHandle::Stop.
  bool Stop() { return h_.Stop(); }

 private:
  AfterFuncHandle h_;
};

}  // namespace kit::async
