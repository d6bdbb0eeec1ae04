#include "pelorix/common/conntrack/conntrack.h"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelorix::common::conntrack {

const kit::Error& ErrOutOfMemory = *new kit::Error("out of memory");

namespace {

struct Element;
using ElementPtr = std::shared_ptr<Element>;

struct Element {
  std::function<void()> close;  // closes the inner connection
  std::list<ElementPtr>::iterator pos;
  bool in_list = false;
};

struct State {
  std::mutex mu;
  std::list<ElementPtr> tracked;
  std::atomic<bool> killer_enabled{false};
  std::atomic<uint64_t> killer_limit{0};
  std::mutex check_mu;
  kit::async::ClockPtr clock;
  std::optional<kit::async::Clock::TimePoint> last_check;
};

State& S() {
  static State* s = new State();  // lives for the whole process
  return *s;
}

ElementPtr Track(std::function<void()> close) {
  auto e = std::make_shared<Element>();
  e->close = std::move(close);
  std::lock_guard lock(S().mu);
  S().tracked.push_back(e);
  e->pos = std::prev(S().tracked.end());
  e->in_list = true;
  return e;
}

void Untrack(const ElementPtr& e) {
  std::lock_guard lock(S().mu);
  if (!e->in_list) return;
  S().tracked.erase(e->pos);
  e->in_list = false;
}

class TrackedConn final : public kit::net::Conn {
 public:
  TrackedConn(kit::net::ConnPtr inner, ElementPtr element)
      : inner_(std::move(inner)), element_(std::move(element)) {
    caps_ = inner_->Caps();
    caps_.upstream = inner_.get();
    caps_.reader_replaceable = true;
    caps_.writer_replaceable = true;
  }
  ~TrackedConn() override { Untrack(element_); }
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  kit::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override {
    Untrack(element_);
    inner_->Close();
  }
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  kit::net::ConnPtr inner_;
  ElementPtr element_;
  kit::net::Capabilities caps_;
};

class TrackedPacketConn final : public kit::net::PacketConn {
 public:
  TrackedPacketConn(kit::net::PacketConnPtr inner, ElementPtr element)
      : inner_(std::move(inner)), element_(std::move(element)) {}
  ~TrackedPacketConn() override { Untrack(element_); }
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                        const kit::net::Socksaddr& to) override {
    return inner_->WriteTo(b, to);
  }
  void Close() override {
    Untrack(element_);
    inner_->Close();
  }
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  kit::net::PacketConnPtr inner_;
  ElementPtr element_;
};

template <class C>
std::function<void()> CloserOf(const std::shared_ptr<C>& conn) {
  return [w = std::weak_ptr<C>(conn)] {
    if (auto c = w.lock()) c->Close();
  };
}

}  // namespace

kit::Result<kit::net::ConnPtr> NewConn(kit::net::ConnPtr conn) {
  auto e = Track(CloserOf(conn));
  if (S().killer_enabled.load()) {
    if (auto st = KillerCheck(); !st) {
      Untrack(e);
      conn->Close();
      return kit::Fail(st.error());
    }
  }
  return std::make_shared<TrackedConn>(std::move(conn), std::move(e));
}

kit::Result<kit::net::PacketConnPtr> NewPacketConn(kit::net::PacketConnPtr conn) {
  auto e = Track(CloserOf(conn));
  if (S().killer_enabled.load()) {
    if (auto st = KillerCheck(); !st) {
      Untrack(e);
      conn->Close();
      return kit::Fail(st.error());
    }
  }
  return std::make_shared<TrackedPacketConn>(std::move(conn), std::move(e));
}

void Close() {
  std::list<ElementPtr> taken;
  {
    std::lock_guard lock(S().mu);
    for (auto& e : S().tracked) e->in_list = false;
    taken.swap(S().tracked);
  }
  // Closing outside the lock: a connection's Close may wake tasks that untrack others.
  for (auto& e : taken) e->close();
}

size_t Count() {
  std::lock_guard lock(S().mu);
  return S().tracked.size();
}

uint64_t MemoryFootprint() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      uint64_t kib = 0;
      try {
        kib = std::stoull(line.substr(6));
      } catch (...) {
        return 0;
      }
      return kib * 1024;
    }
  }
  return 0;
}

kit::Status KillerCheck() {
  if (!S().killer_enabled.load()) return kit::Ok();
  {
    std::lock_guard lock(S().check_mu);
    const auto& clock = S().clock ? S().clock : kit::async::SystemClock::Get();
    auto now = clock->Now();
    if (S().last_check && now - *S().last_check < std::chrono::seconds(3)) return kit::Ok();
    S().last_check = now;
  }
  uint64_t used = MemoryFootprint();
  if (used <= S().killer_limit.load()) return kit::Ok();
  Close();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    malloc_trim(0);
  }).detach();
  return kit::Fail(ErrOutOfMemory);
}

void SetKillerEnabled(bool enabled) { S().killer_enabled = enabled; }
void SetKillerMemoryLimit(uint64_t bytes) { S().killer_limit = bytes; }
bool KillerEnabled() { return S().killer_enabled.load(); }
uint64_t KillerMemoryLimit() { return S().killer_limit.load(); }

void SetClockForTesting(kit::async::ClockPtr clock) {
  std::lock_guard lock(S().check_mu);
  S().clock = std::move(clock);
  S().last_check.reset();
}

}  // namespace pelorix::common::conntrack
