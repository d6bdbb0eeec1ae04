// The driver of a connection: owns the packet connection, the timers on the injected clock and
// the coroutines and waiters of the public interface, and runs the core (core.h) with them. It
// reads datagrams into the core with the clock's time, writes what the core gives it to send,
// and sleeps until the core's next timer or until the core has something new to send.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/quic/connection.h"
#include "kit/quic/core.h"

namespace kit::quic {

namespace asio = boost::asio;

// Datagrams one round of the sender builds before the reader gets a turn.
constexpr int kBurst = 64;
// Datagrams taken per read from a socket that reads several at once, and the bytes of buffer
// they may take (so a large datagram size means fewer of them).
constexpr size_t kReadBatch = 32;
constexpr size_t kReadBatchBytes = 128 * 1024;

inline int64_t Ns(async::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline std::chrono::steady_clock::time_point AtNs(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// What the readers and writers of one stream wait on: the core only says which stream may go
// on (Core::Hooks::StreamChanged).
struct StreamWaiters {
  async::Notify readable, writable;
  net::TimePoint read_deadline{}, write_deadline{};
  // A Write is in progress: later ones wait their turn, so each is sent whole.
  bool writing = false;
  void WakeAll() {
    readable.Wake();
    writable.Wake();
  }
};

struct Connection::Impl final : Core::Hooks {
  Core core{*this};
  std::weak_ptr<Connection> weak;
  net::PacketConnPtr pc;
  bool owns_pc = true;
  net::Socksaddr remote;
  async::Executor ex;
  async::ClockPtr clock;
  bool real_time = true;  // `clock` is a SystemClock

  // Waiters of the public interface.
  async::Notify accept_wake, open_wake, dgram_wake, closed_wake, handshake_wake;
  std::function<void()> on_end;
  std::function<void()> on_handshake;
  // The waiters of the streams handed out, by id (each Stream holds its own).
  std::map<uint64_t, std::weak_ptr<StreamWaiters>> stream_waiters;
  std::shared_ptr<StreamWaiters> WaitersOf(uint64_t id) {
    auto w = stream_waiters[id].lock();
    if (!w) {
      w = std::make_shared<StreamWaiters>();
      stream_waiters[id] = w;
    }
    return w;
  }
  // The sending loop's wake-up.
  async::Notify wake;
  bool kick = false;

  ~Impl();

  // The clock the configuration names (the system clock when none).
  void PickClock(const Config& config);
  // The injected clock, in nanoseconds.
  int64_t NowNs() const { return Ns(clock->Now()); }
  // Waits for a Wake of `n` until the injected clock reaches `deadline` (unset: no deadline).
  Task<void> WaitUntil(async::Notify& n, net::TimePoint deadline);
  // Sleeps until a Kick or until the clock reaches `deadline` (nanoseconds; 0: no deadline).
  Task<void> Sleep(int64_t deadline);
  // Whether `deadline` (unset: never) has passed on the injected clock.
  bool Passed(net::TimePoint deadline) const {
    return deadline != net::TimePoint{} && clock->Now() >= deadline;
  }

  Task<void> Driver(std::shared_ptr<Connection> keep);
  Task<void> Reader(std::shared_ptr<Connection> keep);

  // --- the core's hooks ---
  void Wakeup() override {
    kick = true;
    wake.Wake();
  }
  void StreamChanged(uint64_t id, bool readable, bool writable) override {
    auto it = stream_waiters.find(id);
    if (it == stream_waiters.end()) return;
    auto w = it->second.lock();
    if (!w) {
      stream_waiters.erase(it);
      return;
    }
    if (readable) w->readable.Wake();
    if (writable) w->writable.Wake();
  }
  void Notice(Signal s) override;
  void OnEnded() override;
};

// What the rest of this module reaches in a connection.
struct Internal {
  static Connection::Impl& Of(Connection& c) { return *c.impl_; }
  static const Connection::Impl& Of(const Connection& c) { return *c.impl_; }
};

// Waits for the next Wake of `n` unless `ctx` ends first (a null context: no end). Ok when
// woken; the context's error once it has ended.
Task<Status> WaitWithin(async::Notify& n, const async::ContextPtr& ctx);

}  // namespace kit::quic
