#include "kit/async/runtime.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/async/timer.h"

namespace kit::async {
namespace asio = boost::asio;

namespace {
thread_local const Runtime* tls_runtime = nullptr;
thread_local Executor tls_loop;

std::mutex global_mu;
size_t global_threads = 0;
Runtime* global_runtime = nullptr;

// The process-wide loops are never stopped (see Global), so their connections may still be
// hashing and sealing while the process exits. OpenSSL frees its global state from an exit
// handler unless told otherwise before its first use; set at load, before main.
[[maybe_unused]] const bool openssl_state_outlives_the_loops =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

struct Runtime::Impl {
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
  std::once_flag stopped;
};

size_t Runtime::DefaultThreads() {
  // One loop per core: connections are spread over the loops, so fewer loops than cores leave
  // cores idle under many streams. The bound only guards against a nonsense count.
  constexpr size_t kMaxLoops = 256;
  size_t n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n, 1, kMaxLoops);
}

Runtime::Runtime(size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = DefaultThreads();
  for (size_t i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  for (auto& loop : impl_->loops) {
    loop->thread = std::thread([this, io = &loop->io] {
      tls_runtime = this;
      tls_loop = io->get_executor();
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kit::async loop: handler threw: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "kit::async loop: handler threw\n");
        }
      }
      tls_runtime = nullptr;
      tls_loop = Executor();
    });
  }
}

Runtime::~Runtime() {
  Stop();
  // Destroy the loops (and the handlers still queued) before anything else goes.
  impl_->loops.clear();
}

void Runtime::Stop() {
  std::call_once(impl_->stopped, [this] {
    for (auto& loop : impl_->loops) {
      loop->work.reset();
      loop->io.stop();
    }
    for (auto& loop : impl_->loops) {
      if (loop->thread.joinable()) loop->thread.join();
    }
  });
}

Runtime& Runtime::Global() {
  std::lock_guard lock(global_mu);
  if (!global_runtime) {
    // Never destroyed: loops may still be in use while static destructors run.
    global_runtime = new Runtime(global_threads);
  }
  return *global_runtime;
}

bool Runtime::SetGlobalThreads(size_t threads) {
  std::lock_guard lock(global_mu);
  if (global_runtime) return false;
  global_threads = threads;
  return true;
}

size_t Runtime::Size() const { return impl_->loops.size(); }

Executor Runtime::NextExecutor() {
  size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return ExecutorAt(i);
}

Executor Runtime::ExecutorAt(size_t i) const {
  return impl_->loops[i % impl_->loops.size()]->io.get_executor();
}

bool Runtime::InLoopThread() const { return tls_runtime == this; }

bool InAnyLoopThread() { return tls_runtime != nullptr; }

Executor CurrentLoop() { return tls_loop; }

void Spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "kit::async::Spawn: task threw: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "kit::async::Spawn: task threw\n");
    }
  });
}

namespace detail {

Status RunSyncErased(const ContextPtr& ctx, Task<void> task, const Executor* ex) {
  if (InAnyLoopThread()) {
    return Fail(Error("RunSync called on a network loop; use co_await instead"));
  }
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
  };
  auto state = std::make_shared<State>();
  Executor target = ex ? *ex : Runtime::Global().NextExecutor();
  ContextPtr c = ctx ? ctx : Context::Background();
  asio::co_spawn(target, WithContext(c, std::move(task)), [state](std::exception_ptr e, Status st) {
    std::lock_guard lock(state->mu);
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        st = Fail(Errorf("coroutine threw: {}", ex.what()));
      } catch (...) {
        st = Fail(Error("coroutine threw"));
      }
    }
    state->result = std::move(st);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  return std::move(state->result);
}

}  // namespace detail
}  // namespace kit::async
