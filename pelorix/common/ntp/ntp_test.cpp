/*
 * Tests the SNTP client at two levels: hand-built packets go straight to DecodeReply, and a real
 * ntpd inside a network namespace answers Query and then Service. The hand-built answers take
 * their timestamps from EncodeRequest, so no second encoder is needed here. In the ntpd test each
 * socket is opened inside the namespace and handed over through a one-shot dialer, while the
 * client code runs outside it. Query is repeated until the daemon answers, and the Service starts
 * after that because its Start fails when the first query does.
 */
#include "pelorix/common/ntp/ntp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "tests/support/netns.h"
#include "tests/support/runtime.h"
#include "tests/support/temp_dir.h"

namespace pelorix::common::ntp {
namespace {

using namespace std::chrono_literals;

// Hands out one packet connection made beforehand (inside the test's namespace).
class OneSocketDialer : public adapter::Dialer {
 public:
  explicit OneSocketDialer(adapter::PacketConnPtr conn) : conn_(std::move(conn)) {}
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr, std::string,
                                                           adapter::Socksaddr) override {
    co_return kit::Fail("no streams");
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                                  adapter::Socksaddr) override {
    // The first call moves the connection out and leaves null behind, so a second call fails and
    // each exchange needs a new dialer.
    if (!conn_) co_return kit::Fail("used");
    co_return std::exchange(conn_, nullptr);
  }

 private:
  adapter::PacketConnPtr conn_;
};

// Builds a server's answer to the request sent at `t1`. `first` packs leap indicator, version and
// mode: 0x24 is leap 0, version 4, mode 4 (server); 0x23 has mode 3 (client); 0xe4 has leap 3 (not
// synchronised).
std::array<uint8_t, kPacketSize> Reply(Clock::time_point t1, uint8_t first, uint8_t stratum,
                                       bool echo = true) {
  auto req = EncodeRequest(t1);
  std::array<uint8_t, kPacketSize> p{};
  p[0] = first;
  p[1] = stratum;
  // A request carries its transmit time in bytes 40 to 47, and a server returns it as the
  // originate time in bytes 24 to 31. Without the echo that field stays zero.
  if (echo) std::copy(req.begin() + 40, req.end(), p.begin() + 24);
  auto later = EncodeRequest(t1 + 5s);  // the server is 5 s ahead
  std::copy(later.begin() + 40, later.end(), p.begin() + 32);
  std::copy(later.begin() + 40, later.end(), p.begin() + 40);
  return p;
}

TEST(SNTP, RepliesAreChecked) {
  const auto t1 = Clock::time_point(1797310417s + 250ms);
  struct Case {
    const char* name;
    std::array<uint8_t, kPacketSize> packet;
    bool ok;
  } cases[] = {
      {"server reply", Reply(t1, 0x24, 2), true},
      {"client packet", Reply(t1, 0x23, 2), false},
      {"unsynchronised", Reply(t1, 0xe4, 2), false},
      {"stratum 16", Reply(t1, 0x24, 16), false},
      {"kiss-o'-death", Reply(t1, 0x24, 0), false},
      {"someone else's answer", Reply(t1, 0x24, 2, false), false},
  };
  for (const auto& c : cases) {
    auto r = DecodeReply(c.packet, t1);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(r->transmit - t1);
      // The cast truncates, so a transmit time decoded even slightly less than 5 s ahead would
      // read 4999 here.
      EXPECT_EQ(diff.count(), 5000) << c.name;
    }
  }
  const auto good = Reply(t1, 0x24, 2);
  EXPECT_FALSE(DecodeReply(std::span(good).first(47), t1));
}

// Debian's ntpd serving its own clock (orphan mode, no discipline) inside a namespace of the
// test's own; the service must agree with the local clock.
TEST(SNTP, ServiceAgreesWithNtpd) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto dir = qv::testing::TempDir::Create("ntpd");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->WriteFile("ntp.conf", "tos orphan 5 orphanwait 0\ndisable ntp kernel\n"));
  // ntpd answers only inside the namespace, where the peer helper's TCP wait cannot reach:
  // started by hand.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp("ip", const_cast<char* const*>(std::vector<const char*>{
                       "ip", "netns", "exec", (*ns)->Name().c_str(), "/usr/sbin/ntpd", "-n",
                       "-c", (*dir / "ntp.conf").c_str(), nullptr}
                       .data()));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // A failed ASSERT returns from the test at once, so stopping ntpd is left to a destructor. It is
  // declared after `ns` and `dir` and therefore runs before theirs. The group is signalled first,
  // then the process itself in case it has not reached setpgid yet.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid};

  auto server = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 123);
  kit::Result<Sample> sample = kit::Fail("not run");
  // ntpd needs a moment to open its port. The 50 tries sleep 10 s in total, and each exchange may
  // take up to 2 s more.
  for (int attempt = 0; attempt < 50 && !sample; ++attempt) {
    std::this_thread::sleep_for(200ms);
    adapter::PacketConnPtr socket;
    auto loop = kit::async::Runtime::Global().NextExecutor();
    // A socket stays in the namespace it was created in, so just the creation has to run inside.
    ASSERT_TRUE((*ns)->RunInside([&] {
      auto s = kit::net::ListenUdp(loop, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
      if (s) socket = *s;
    }));
    ASSERT_TRUE(socket);
    auto dialer = std::make_shared<OneSocketDialer>(socket);
    auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), 2s);
    sample = kit::async::RunSync(ctx, [&] { return Query(ctx, *dialer, server); });
  }
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_LT(std::chrono::abs(sample->offset), 50ms);

  // The service applies the offset to its clock.
  adapter::PacketConnPtr socket;
  auto loop = kit::async::Runtime::Global().NextExecutor();
  ASSERT_TRUE((*ns)->RunInside([&] {
    socket = *kit::net::ListenUdp(loop, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  }));
  // With an interval of one hour the query at start is the one exchange during the test, which is
  // all this dialer can serve.
  Service service(qv::testing::WithPartsRuntime(), std::make_shared<OneSocketDialer>(socket),
                  log::NopFactory()->Logger(), {server, std::chrono::hours(1), false});
  ASSERT_TRUE(service.Start());
  EXPECT_LT(std::chrono::abs(service.Now() - Clock::now()), 50ms);
  ASSERT_TRUE(service.Close());
}

}  // namespace
}  // namespace pelorix::common::ntp
