/*
 * Turns single datagrams into flows. NewPacket looks up a flow by key; for an unknown key it asks
 * the prepare function, enters a new Flow in the table, queues the datagram and spawns the
 * handler's task. The table and its recency list change under one mutex, while flows are closed
 * outside it, because closing a flow takes that mutex again to remove the entry. A flow ends by
 * idle timeout, eviction, the end of its handler's task or the service's Close, and all of these
 * meet in Flow::Close, which does its work once.
 */
#include "pelorix/common/udpnat/udpnat.h"

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "kit/async/channel.h"

namespace pelorix::common::udpnat {

namespace {

using Clock = std::chrono::steady_clock;
// Datagrams a flow holds for its reader; beyond that Push refuses more.
constexpr size_t kQueue = 128;

std::string Key(const Socksaddr& source, const Socksaddr& destination, bool per_destination) {
  return per_destination ? source.ToString() + "|" + destination.ToString() : source.ToString();
}

}  // namespace

class Flow;

struct Service::State : std::enable_shared_from_this<Service::State> {
  kit::async::Executor loop;
  // Not owned: the handler has to outlive the calls to NewPacket.
  Handler* handler = nullptr;
  PrepareFunc prepare;
  std::chrono::nanoseconds timeout;
  bool per_destination = false;
  size_t max_flows = 1024;

  // Guards closed, lru and flows. The fields above are set in the constructor and then just read.
  mutable std::mutex mu;
  bool closed = false;
  std::list<std::string> lru;  // most recent first
  struct Entry {
    std::shared_ptr<Flow> flow;
    std::list<std::string>::iterator pos;
  };
  std::unordered_map<std::string, Entry> flows;

  // Takes mu itself, so the caller must not hold it.
  void Remove(const std::string& key, const Flow* which);
};

// One client's flow: datagrams queue up for the router's reads, replies go to the writer.
class Flow final : public kit::net::PacketConn, public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::weak_ptr<Service::State> owner, std::string key, Socksaddr destination,
       WriterPtr writer, std::chrono::nanoseconds timeout)
      : owner_(std::move(owner)),
        key_(std::move(key)),
        destination_(std::move(destination)),
        writer_(std::move(writer)),
        timeout_(timeout),
        queue_(kQueue) {
    Touch();
  }

  // Copies the bytes, since the caller's buffer is free for reuse once NewPacket returns. The idle
  // clock is reset even when the queue is full and the datagram is dropped.
  bool Push(std::span<const std::byte> data) {
    Touch();
    return queue_.TryPush(std::vector<std::byte>(data.begin(), data.end()));
  }

  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      // The time left is worked out afresh on each pass, because a reply may have reset the clock
      // during the wait. With a 200 ms timeout and a reply at 150 ms, the wait ends at 200 ms,
      // idle is then 50 ms and the loop waits 150 ms more.
      const auto idle = Clock::now() - Clock::time_point(Clock::duration(last_.load()));
      const auto left = std::chrono::duration_cast<kit::async::Clock::Duration>(timeout_ - idle);
      if (left.count() <= 0) {
        Close();
        co_return kit::Fail(kit::ErrTimeout);
      }
      auto item = co_await queue_.Pop(kit::async::WithTimeout(kit::async::Context::Background(), left));
      if (item) {
        // A datagram larger than the buffer is cut to fit, and the reported size is the cut one.
        size_t n = std::min(buf.size(), item->size());
        std::memcpy(buf.data(), item->data(), n);
        co_return kit::net::Packet{n, destination_};
      }
      if (closed_.load()) co_return kit::Fail(kit::ErrClosed);
      // A passed deadline leads back to the idle check above, which decides whether the flow is
      // over; other errors go to the reader.
      if (!kit::Is(item.error(), kit::ErrDeadlineExceeded)) co_return kit::Fail(item.error());
    }
  }

  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> buf,
                                        const Socksaddr& to) override {
    if (closed_.load()) co_return kit::Fail(kit::ErrClosed);
    Touch();
    // A reply whose address is not an IP is sent as coming from the flow's own destination, so the
    // writer is given an address it can name.
    co_return writer_->WritePacket(buf, to.IsIp() ? to : destination_);
  }

  void Close() override {
    // The exchange lets one caller through, however many threads close the flow, so the writer's
    // Close runs once.
    if (closed_.exchange(true)) return;
    queue_.Close();
    writer_->Close();
    // The table may be gone before the flow, hence the weak pointer; a flow without a table has no
    // entry to remove.
    if (auto o = owner_.lock()) o->Remove(key_, this);
  }

  Socksaddr LocalAddr() const override { return destination_; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  void Touch() { last_.store(Clock::now().time_since_epoch().count()); }

  std::weak_ptr<Service::State> owner_;
  std::string key_;
  Socksaddr destination_;
  WriterPtr writer_;
  std::chrono::nanoseconds timeout_;
  kit::async::Channel<std::vector<std::byte>> queue_;
  // Ticks of the steady clock at the last traffic. Atomic because datagrams may arrive on other
  // threads than the one that reads.
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> closed_{false};
};

void Service::State::Remove(const std::string& key, const Flow* which) {
  std::lock_guard lock(mu);
  auto it = flows.find(key);
  // Compares the flow as well as the key: an evicted flow that closes late must not take away a
  // newer flow entered under the same key.
  if (it == flows.end() || it->second.flow.get() != which) return;
  lru.erase(it->second.pos);
  flows.erase(it);
}

namespace {

// A flow's task: its handler's serve, then the flow's close, which frees its place.
kit::async::Task<kit::Error> ServeFlow(kit::async::Task<kit::Error> serve,
                                       std::shared_ptr<Flow> flow) {
  kit::Error err = co_await std::move(serve);
  flow->Close();
  co_return err;
}

}  // namespace

Service::Service(kit::async::Executor loop, Handler* handler, PrepareFunc prepare,
                 std::chrono::nanoseconds timeout, bool per_destination, size_t max_flows)
    : state_(std::make_shared<State>()) {
  state_->loop = std::move(loop);
  state_->handler = handler;
  state_->prepare = std::move(prepare);
  state_->timeout = timeout.count() > 0 ? timeout : std::chrono::minutes(5);
  state_->per_destination = per_destination;
  // Zero becomes one, because eviction takes the back of the list and that needs at least one
  // entry.
  state_->max_flows = max_flows == 0 ? 1 : max_flows;
}

Service::~Service() { Close(); }

size_t Service::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->flows.size();
}

void Service::NewPacket(std::span<const std::byte> data, const Socksaddr& source,
                        const Socksaddr& destination) {
  auto& s = *state_;
  const std::string key = Key(source, destination, s.per_destination);
  std::shared_ptr<Flow> flow, evicted;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    if (auto it = s.flows.find(key); it != s.flows.end()) {
      // Splicing moves the node without invalidating its iterator, so the position stored in the
      // entry stays good.
      s.lru.splice(s.lru.begin(), s.lru, it->second.pos);
      flow = it->second.flow;
    }
  }
  if (flow) {
    flow->Push(data);  // a full queue drops the datagram, as a socket buffer would
    return;
  }
  // Runs without the lock, so a slow prepare function does not hold up other threads' datagrams.
  Prepared p = s.prepare(source, destination);
  if (!p.accept) return;
  flow = std::make_shared<Flow>(state_, key, destination, std::move(p.writer), s.timeout);
  {
    std::lock_guard lock(s.mu);
    // Checked again, as the service may have been closed while the lock was free.
    if (s.closed) return;
    if (s.flows.size() >= s.max_flows) {
      auto oldest = s.flows.find(s.lru.back());
      evicted = oldest->second.flow;
      s.lru.pop_back();
      s.flows.erase(oldest);
    }
    s.lru.push_front(key);
    s.flows[key] = {flow, s.lru.begin()};
  }
  // Its entry is already gone, so the Remove inside finds nothing of its own; it had to wait until
  // the lock was released, which Remove takes.
  if (evicted) evicted->Close();
  // Queued before the handler is called, so the first read finds the datagram waiting.
  flow->Push(data);
  adapter::SpawnConnection(s.loop, ServeFlow(s.handler->ServePacketConnection(
                                                 std::move(p.ctx), flow, source, destination),
                                             flow));
}

void Service::Close() {
  std::unordered_map<std::string, State::Entry> flows;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Moves the entries out so they can be closed without the lock. Their list positions go stale
    // with the clear below, which is harmless because Remove no longer finds the keys.
    flows.swap(state_->flows);
    state_->lru.clear();
  }
  for (auto& [k, e] : flows) e.flow->Close();
}

}  // namespace pelorix::common::udpnat
