/*
 * Puts a Conn in front of a dial that the first Write performs. That Write claims the dial through
 * connecting_, sends its own bytes on the new connection, then stores it in conn_ and sets
 * created_; later reads and writes are forwarded. A Read or a second Write that comes earlier
 * waits in WaitCreated for created_, or for done_, which Close sets. mu_ orders the handover of
 * conn_ against Close, and err_ keeps the reason of a failed attempt.
 */
#include "pelorix/common/dialer/slow_open.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "kit/async/event.h"
#include "kit/async/timer.h"

namespace pelorix::common::dialer {
namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;

class SlowOpenConn final : public kit::net::Conn {
 public:
  SlowOpenConn(kit::async::ContextPtr ctx, SlowOpenDial dial)
      : ctx_(std::move(ctx)), dial_(std::move(dial)) {
    caps_.needs_client_first_write = true;
  }
  ~SlowOpenConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!conn_) {
      // Ok from WaitCreated means only that the attempt is over, so conn_ is tested again and err_
      // tells why it is still empty.
      KIT_CO_TRY(co_await WaitCreated());
      if (!conn_) co_return kit::Fail(err_ ? *err_ : kit::ErrClosed);
    }
    co_return co_await conn_->Read(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (conn_) co_return co_await conn_->Write(buf);
    if (closed_.load()) co_return kit::Fail(kit::ErrClosed);
    if (connecting_) {
      // Another write is connecting; this one follows it.
      KIT_CO_TRY(co_await WaitCreated());
      if (!conn_) co_return kit::Fail(err_ ? *err_ : kit::ErrClosed);
      co_return co_await conn_->Write(buf);
    }
    if (err_) co_return kit::Fail(*err_);
    // Set before the first suspension and never cleared, so dial_ runs at most once, even after a
    // failure.
    connecting_ = true;
    auto made = co_await dial_(ctx_);
    Status st = kit::Ok();
    if (made) {
      ConnPtr c = *made;
      if (read_deadline_ != kit::net::kNoDeadline) c->SetReadDeadline(read_deadline_);
      if (write_deadline_ != kit::net::kNoDeadline) c->SetWriteDeadline(write_deadline_);
      // With Fast Open the kernel connects on this first write, so a refused connect shows here.
      st = co_await c->Write(buf);
      if (!st) {
        c->Close();
      } else {
        // Close takes the same lock. Either it finds conn_ and closes it, or it came first and
        // closed_ makes this Write close the new connection. Without the lock a connection could
        // be stored after Close and stay open.
        std::lock_guard lock(mu_);
        if (closed_.load()) {
          c->Close();
          st = kit::Fail(kit::ErrClosed);
        } else {
          conn_ = c;
          caps_.needs_client_first_write = false;
          // A plain pointer, valid because conn_ is never reset while this object lives.
          caps_.upstream = conn_.get();
          caps_.reader_replaceable = true;
          caps_.writer_replaceable = true;
        }
      }
    } else {
      st = kit::Fail(made.error());
    }
    // err_ must be in place before created_ wakes the waiters, which read it at once.
    if (!st) err_ = st.error();
    created_.Set();
    co_return st;
  }

  void Close() override {
    ConnPtr c;
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return;
      c = conn_;
    }
    done_.Set();
    if (c) c->Close();
  }

  kit::net::Socksaddr LocalAddr() const override {
    return conn_ ? conn_->LocalAddr() : kit::net::Socksaddr();
  }
  kit::net::Socksaddr RemoteAddr() const override {
    return conn_ ? conn_->RemoteAddr() : kit::net::Socksaddr();
  }
  void SetReadDeadline(kit::net::TimePoint t) override {
    if (conn_) conn_->SetReadDeadline(t);
    read_deadline_ = t;
  }
  void SetWriteDeadline(kit::net::TimePoint t) override {
    if (conn_) conn_->SetWriteDeadline(t);
    write_deadline_ = t;
  }
  Status CloseWrite() override {
    if (!conn_) return kit::Fail(kit::Error("half-close before the connection is open"));
    return conn_->CloseWrite();
  }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  // Until the first write has connected (or failed) or the connection is closed.
  Task<Status> WaitCreated() {
    if (created_.IsSet()) co_return kit::Ok();
    if (closed_.load()) co_return kit::Fail(kit::ErrClosed);
    std::vector<Task<void>> waits;
    // The event is a parameter, not a capture: the lambda object dies with this statement, while
    // parameters live in the coroutine frame.
    waits.push_back([](kit::async::Event& e) -> Task<void> { (void)co_await e.Wait(); }(created_));
    waits.push_back([](kit::async::Event& e) -> Task<void> { (void)co_await e.Wait(); }(done_));
    co_await kit::async::FirstOf(std::move(waits));
    if (created_.IsSet()) co_return kit::Ok();
    co_return kit::Fail(kit::ErrClosed);
  }

  kit::async::ContextPtr ctx_;
  SlowOpenDial dial_;
  std::mutex mu_;
  ConnPtr conn_;
  std::optional<kit::Error> err_;
  bool connecting_ = false;
  std::atomic<bool> closed_{false};
  kit::async::Event created_;
  kit::async::Event done_;
  kit::net::TimePoint read_deadline_{};
  kit::net::TimePoint write_deadline_{};
  kit::net::Capabilities caps_;
};

}  // namespace

kit::net::ConnPtr NewSlowOpenConn(kit::async::ContextPtr ctx, SlowOpenDial dial) {
  if (!ctx) ctx = kit::async::Context::Background();
  return std::make_shared<SlowOpenConn>(std::move(ctx), std::move(dial));
}

}  // namespace pelorix::common::dialer
