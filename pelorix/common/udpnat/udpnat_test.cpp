/*
 * Drives the flow table with made-up client addresses and no sockets. Recorder stands in for the
 * reply path, while Keeper and Releaser are handlers whose tasks wait on an event, so the tests
 * decide when a flow's serving ends. Handlers are declared before the service in each test: locals
 * are destroyed in reverse order, so the service closes its flows while its handler still exists.
 * Reads and writes on a flow run to their end through RunSync, and the checks follow on the test's
 * thread.
 */
#include "pelorix/common/udpnat/udpnat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/runtime.h"

namespace pelorix::common::udpnat {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it must be given a well-formed address with a port.
Socksaddr A(const std::string& s) { return *Socksaddr::Parse(s); }

struct Recorder : Writer {
  // Replies are appended under the lock, since a writer may be called from another thread than the
  // test's.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;  // (data, from)
  kit::Status WritePacket(std::span<const std::byte> data, const Socksaddr& from) override {
    std::lock_guard lock(mu);
    replies.emplace_back(std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                         from.ToString());
    return kit::Ok();
  }
};

// Keeps every flow it is given, served until the keeper goes; reads are left to the test.
struct Keeper : Handler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<kit::net::PacketConnPtr> flows;
  // Shared with the tasks from Hold, which may still be waking up when the keeper itself is gone.
  std::shared_ptr<kit::async::Event> gone = std::make_shared<kit::async::Event>();
  ~Keeper() override { gone->Set(); }
  kit::async::Task<kit::Error> ServePacketConnection(ContextPtr, kit::net::PacketConnPtr conn,
                                                     Socksaddr, Socksaddr) override {
    {
      // This method is no coroutine: its body runs inside NewPacket, on the caller's thread, so
      // flows are listed in the order their first datagrams were handed in.
      std::lock_guard lock(mu);
      flows.push_back(std::move(conn));
      cv.notify_all();
    }
    return Hold(gone);
  }
  // Static and given the event by value, so the waiting task never touches the handler object.
  static kit::async::Task<kit::Error> Hold(std::shared_ptr<kit::async::Event> gone) {
    (void)co_await gone->Wait();
    co_return kit::Error();
  }
  // Counts from one: Wait(2) gives the second flow made. Returns null when it has not come within
  // five seconds, so a failure ends the test instead of hanging it.
  kit::net::PacketConnPtr Wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return flows.size() >= n; });
    return flows.size() >= n ? flows[n - 1] : nullptr;
  }
};

// Leaves out the terminating zero, so "a1" is a datagram of two bytes. The span points into the
// literal, which lives as long as the program.
std::span<const std::byte> Bytes(const char* s) {
  return std::as_bytes(std::span(s, std::strlen(s)));
}

TEST(UdpNatTest, FlowsPerClientWithLeastRecentlyUsedEviction) {
  Keeper keeper;
  std::vector<std::shared_ptr<Recorder>> writers;
  Service nat(kit::async::Runtime::Global().NextExecutor(), &keeper,
              [&](const Socksaddr&, const Socksaddr&) {
                // Prepare is called on the test's thread from within NewPacket, so this needs no
                // lock and writers[0] belongs to the first flow.
                writers.push_back(std::make_shared<Recorder>());
                return Prepared{true, kit::async::Context::Background(), writers.back()};
              },
              5min, false, 2);
  const Socksaddr dst = A("127.0.0.1:53");
  nat.NewPacket(Bytes("a1"), A("10.0.0.1:1000"), dst);
  nat.NewPacket(Bytes("b1"), A("10.0.0.2:1000"), dst);
  // Recency, newest first, goes .1, then .2 .1, and after this datagram .1 .2. With room for two,
  // the next new client pushes out .2 and leaves .3 .1.
  nat.NewPacket(Bytes("a2"), A("10.0.0.1:1000"), dst);  // same flow; now the most recent
  EXPECT_EQ(nat.Size(), 2u);
  nat.NewPacket(Bytes("c1"), A("10.0.0.3:1000"), dst);  // evicts 10.0.0.2
  EXPECT_EQ(nat.Size(), 2u);
  auto first = keeper.Wait(1);
  ASSERT_TRUE(first);
  std::vector<std::byte> buf(64);
  auto got = kit::async::RunSync(kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<kit::net::Packet>> {
    co_return co_await first->ReadFrom(buf);
  });
  ASSERT_TRUE(got) << got.error().Message();
  // The datagram counts as coming from the flow's destination, not from the client that sent it.
  EXPECT_EQ(got->from, dst);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), "a1");
  // A reply to any address goes to the flow's client through its writer.
  auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Status> {
    co_return co_await first->WriteTo(Bytes("r"), A("127.0.0.1:53"));
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(writers[0]->replies.size(), 1u);
  // The evicted flow is closed: its read ends.
  auto second = keeper.Wait(2);
  ASSERT_TRUE(second);
  auto drained = kit::async::RunSync(kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<kit::net::Packet>> {
    auto p = co_await second->ReadFrom(buf);  // the queued "b1"
    if (!p) co_return p;
    // Whether or not "b1" could still be read, the result must be a failure. An open flow would
    // leave this read waiting for its five minutes.
    co_return co_await second->ReadFrom(buf);
  });
  EXPECT_FALSE(drained);
}

// Uses a timeout of 200 ms. The first read gets "x"; the second finds silence, and the read itself
// closes the flow.
TEST(UdpNatTest, SilentFlowEndsAfterTheTimeoutAndTheNextPacketStartsANewOne) {
  Keeper keeper;
  Service nat(kit::async::Runtime::Global().NextExecutor(), &keeper,
              [&](const Socksaddr&, const Socksaddr&) {
                return Prepared{true, kit::async::Context::Background(),
                                std::make_shared<Recorder>()};
              },
              200ms, false);
  nat.NewPacket(Bytes("x"), A("10.0.0.1:1000"), A("127.0.0.1:53"));
  auto flow = keeper.Wait(1);
  ASSERT_TRUE(flow);
  std::vector<std::byte> buf(64);
  auto r = kit::async::RunSync(kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<kit::net::Packet>> {
    auto p = co_await flow->ReadFrom(buf);
    if (!p) co_return p;
    co_return co_await flow->ReadFrom(buf);  // nothing more comes
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrTimeout)) << r.error().Message();
  // The entry is gone although the handler's task is still waiting: the timeout alone frees the
  // place.
  EXPECT_EQ(nat.Size(), 0u);
  nat.NewPacket(Bytes("y"), A("10.0.0.1:1000"), A("127.0.0.1:53"));
  // A second call of the handler shows that the same client address led to a new flow.
  EXPECT_TRUE(keeper.Wait(2));
}

// Serves each flow until the test lets it end.
struct Releaser : Handler {
  std::shared_ptr<kit::async::Event> release = std::make_shared<kit::async::Event>();
  ~Releaser() override { release->Set(); }
  kit::async::Task<kit::Error> ServePacketConnection(ContextPtr, kit::net::PacketConnPtr, Socksaddr,
                                                     Socksaddr) override {
    return Keeper::Hold(release);
  }
};

// Here the flow is never read, and with a timeout of five minutes the end of the handler's task is
// what has to empty the table.
TEST(UdpNatTest, AFlowWhoseServeEndsIsClosedAndLeavesTheTable) {
  Releaser handler;
  Service nat(
      kit::async::Runtime::Global().NextExecutor(), &handler,
      [&](const Socksaddr&, const Socksaddr&) {
        return Prepared{true, kit::async::Context::Background(), std::make_shared<Recorder>()};
      },
      5min, false);
  nat.NewPacket(Bytes("x"), A("10.0.0.1:1000"), A("127.0.0.1:53"));
  EXPECT_EQ(nat.Size(), 1u);
  handler.release->Set();
  // The task ends on a loop thread, so the size is polled: 500 rounds of 10 ms give it up to five
  // seconds.
  for (int i = 0; i < 500 && nat.Size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(nat.Size(), 0u);
}

}  // namespace
}  // namespace pelorix::common::udpnat
