/*
 * Checks the "tun" inbound from its text helpers up to live traffic. The first tests feed tables
 * of inputs to the pure functions and to NewInbound, and need no device. The later ones create a
 * network namespace, run the inbound inside it through start, post-start and Close, and observe it
 * from outside with kernel route lookups, nftables listings and plain sockets. Router doubles
 * record what the inbound hands over; their records are written on the runtime's loops and read by
 * the test thread, so a mutex or a promise stands between the two. Each router is declared before
 * the inbound that uses it and so outlives it.
 */
#include "pelorix/protocol/tun/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "kit/async/context.h"
#include "kit/async/runtime.h"
#include "kit/base/spawn.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "kit/os/redirect_rules.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/ipset/ipset.h"
#include "pelorix/option/codec.h"
#include "tests/support/netns.h"
#include "tests/support/rule_doubles.h"
#include "tests/support/runtime.h"

namespace pelorix::protocol::tun {
namespace {

TEST(TunRangeTest, ParsesUserIdRanges) {
  // Numbers follow their own prefix: "0o10:1_000" gives 8 (octal 10) and 1000 (underscore
  // dropped). "5:3" shows that the order of the two ends is not checked, and 99999999999 fails
  // because it exceeds the uint32_t limit of 4294967295.
  struct Case {
    const char* text;
    uint32_t start, end;
    const char* error;  // empty: success
  } cases[] = {
      {"1000:2000", 1000, 2000, ""},
      {"0x10:0x20", 16, 32, ""},
      {"5:3", 5, 3, ""},  // accepted as given
      {"0o10:1_000", 8, 1000, ""},
      {"1000", 0, 0, "missing ':' in range: 1000"},
      {":5", 0, 0, "missing range start: :5"},
      {"5:", 0, 0, "missing range end: 5:"},
      {"x:5", 0, 0, "parse range start: "},
      {"5:99999999999", 0, 0, "parse range end: "},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text);
    // The empty text has to select the success branch here, since starts_with("") holds for any
    // message and would check nothing. Rows for unparsable numbers list just the leading part of
    // the message, which is why the comparison is by prefix.
    if (*c.error == 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.start) << c.text;
      EXPECT_EQ(r->second, c.end) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
}

TEST(TunRangeTest, MultiPendingPacketsFollowsStackAndMtu) {
  // With no configured MTU and an actual MTU of 65535, the flag is off for "gvisor" and on for
  // "system". The two "mixed" rows pin the boundary: 9000 still sets the flag, 9001 clears it.
  struct Case {
    const char* stack;
    uint32_t configured, mtu;
    bool want;
  } cases[] = {{"gvisor", 0, 65535, false},
               {"system", 0, 65535, true},
               {"gvisor", 1500, 1500, true},
               {"mixed", 9001, 9001, false},
               {"mixed", 9000, 9000, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(MultiPendingPackets(c.stack, c.configured, c.mtu), c.want)
        << c.stack << " " << c.configured;
  }
}

// The mark a configuration's TUN inbound will protect the program's sockets with, known before
// anything starts.
TEST(TunRangeTest, ConfiguredProtectMarkFollowsTheTunInbound) {
  // The first row puts another inbound ahead of the TUN one, so the search has to go past it. The
  // mark may be written as the string "0x5151" or as the number 77. A wrongly typed value ("yes"
  // for a boolean, an object where the list belongs) yields 0 just as unparsable text does,
  // without an error reaching the caller.
  struct Case {
    const char* config;
    uint32_t want;
  } cases[] = {
      {R"({"inbounds":[{"type":"mixed","tag":"m"},{"type":"tun","tag":"t","auto_route":true}]})",
       0x2024},
      {R"({"inbounds":[{"type":"tun","auto_route":true,"auto_redirect_output_mark":"0x5151"}]})",
       0x5151},
      {R"({"inbounds":[{"type":"tun","auto_route":true,"auto_redirect_output_mark":77}]})", 77},
      {R"({"inbounds":[{"type":"tun","tag":"t"}]})", 0},
      {R"({"inbounds":[{"type":"mixed","tag":"m"}]})", 0},
      {R"({"inbounds":[{"type":"tun","auto_route":"yes"}]})", 0},
      {R"({"inbounds":{"type":"tun"}})", 0},
      {"[]", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfiguredProtectMark(c.config), c.want) << c.config;
}

// Passes a null router, so it suits tests that stop at construction or at the start stage, before
// any flow could be handed on.
kit::Result<std::shared_ptr<Inbound>> Make(option::TunInboundOptions o) {
  return NewInbound(qv::testing::WithPartsRuntime(), nullptr,
                    log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", std::move(o));
}

// Each refusal comes from NewInbound itself, before Start, so this test needs neither a namespace
// nor /dev/net/tun. The messages name the option at fault: the range error is ParseRange's own
// text behind "parse include_uid_range: ".
TEST(TunInboundTest, ConstructionRefusesWhatThisSystemCannotDo) {
  option::TunInboundOptions redirect_alone;
  redirect_alone.auto_redirect = true;
  auto r = Make(redirect_alone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "`auto_route` is required by `auto_redirect`");
  option::TunInboundOptions bad_range;
  bad_range.include_uid_range = {"1000"};
  r = Make(bad_range);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse include_uid_range: missing ':' in range: 1000");
  option::TunInboundOptions unknown_set;
  unknown_set.route_address_set = {"geoip-xx"};
  r = Make(unknown_set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse route_address_set: rule-set not found: geoip-xx");
}

TEST(TunInboundTest, UnknownStackFailsAtStartAndNeverStartedClosesCleanly) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // An ASSERT inside this lambda returns from the lambda alone. The test is still marked as
  // failed, but the outer function carries on and checks the result of RunInside itself.
  auto st = (*ns)->RunInside([] {
    option::TunInboundOptions o;
    o.stack = "lwip";
    // Close must succeed on an inbound that was never started, when there is no device or stack to
    // take down.
    auto never = Make(o);
    ASSERT_TRUE(never);
    EXPECT_TRUE((*never)->Close());
    auto in = Make(o);
    ASSERT_TRUE(in);
    // Construction accepts the stack name; it is refused only here. The device name is already set
    // by then, so the start was partly done, and Close has to cope with that state as well.
    auto started = (*in)->Start(adapter::StartStage::kStart);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "unknown stack: lwip");
    EXPECT_TRUE((*in)->InterfaceName().starts_with("tun"));
    EXPECT_TRUE((*in)->Close());
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// A reconnect closes the inbound, then the router, and may then free the router: once Close has
// returned, the stack (which closes on its loop) must hand nothing more to it. Here the loop is
// busy when Close is called, as when a flow's admission holds it: Close returns only after the
// loop has run past the stack's close.
TEST(TunInboundTest, CloseReturnsOnceTheStackHasClosedOnItsLoop) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto st = (*ns)->RunInside([] {
    // One loop is essential: the handler posted to ExecutorAt(0) below must block the same loop
    // that the stack closes on. With more loops the stack could sit on another one and close
    // unhindered.
    kit::async::Runtime rt(1);
    option::TunInboundOptions o;
    ASSERT_TRUE(option::DecodeText(R"({"address": ["172.19.0.1/30"], "stack": "gvisor"})", o));
    auto in = NewInbound(adapter::WithRuntime(kit::async::Context::Background(), rt), nullptr,
                         log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", o);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kPostStart));

    // The mutex guards the three flags, and the one condition variable announces changes to each.
    // The order is: the loop reports busy, the closer thread calls Close, the test watches for
    // closed, then sets released.
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false, released = false, closed = false;
    boost::asio::post(rt.ExecutorAt(0), [&] {
      std::unique_lock lock(mu);
      busy = true;
      cv.notify_all();
      // Waiting gives up the mutex but not the loop's thread, so the test can go on using the
      // flags while nothing else runs on that loop.
      cv.wait(lock, [&] { return released; });
    });
    {
      // Close must not begin until the loop is really held. Otherwise it could finish before the
      // handler ran, and the test would wrongly see it return early.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return busy; });
    }
    // Close needs a thread of its own: it waits for the loop, and the loop is released by this
    // thread further down. Called here directly, it would never return.
    std::thread closer([&] {
      EXPECT_TRUE((*in)->Close());
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    });
    bool closed_while_busy;
    {
      // Long enough for a Close that does not wait to have returned; one that waits cannot.
      std::unique_lock lock(mu);
      // With a predicate, wait_for returns the predicate's last value: true if Close returned
      // within the second, false if it is still waiting. The value is kept and checked after the
      // join, once the loop has been released and the closer has ended.
      closed_while_busy = cv.wait_for(lock, std::chrono::seconds(1), [&] { return closed; });
      released = true;
      cv.notify_all();
    }
    closer.join();
    EXPECT_FALSE(closed_while_busy);
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// A rule set whose destination prefixes are fixed.
class PrefixRuleSet final : public route::rule::testing::FakeRuleSet {
 public:
  // The parse result is dereferenced without a check, so callers must pass valid prefixes.
  explicit PrefixRuleSet(std::vector<std::string> prefixes) {
    set_ = *common::ipset::IPSet::FromPrefixes(prefixes);
  }
  std::vector<std::shared_ptr<const common::ipset::IPSet>> ExtractIPSet() const override {
    return {set_};
  }

 private:
  std::shared_ptr<const common::ipset::IPSet> set_;
};

// Rule-set prefixes become the device's routes and its exclusions; an excluded interface's
// traffic keeps to the main table.
TEST(TunInboundTest, RuleSetPrefixesAndExcludedInterfacesShapeTheRoutes) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // The order matters. The rp_filter default is inherited by interfaces created later, so it is
  // set before the links. Forwarding is needed for the "iif" probe, since the kernel refuses an
  // input lookup to a foreign address without it. Both veth ends are brought up because one end
  // has carrier only while its peer is up, and the default route needs the address on qvlan to
  // reach its gateway.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
           {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
           {"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"},
           {"ip", "link", "add", "qvlan", "type", "veth", "peer", "name", "qvlanp"},
           {"ip", "link", "set", "qvlan", "up"},
           {"ip", "link", "set", "qvlanp", "up"},
           {"ip", "addr", "add", "192.168.79.2/24", "dev", "qvlan"},
           {"ip", "route", "add", "default", "via", "192.168.79.1"},
           {"ip", "link", "add", "qvex", "type", "veth", "peer", "name", "qvexp"},
           {"ip", "link", "set", "qvex", "up"},
           {"ip", "link", "set", "qvexp", "up"},
           {"ip", "addr", "add", "10.67.2.1/24", "dev", "qvex"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  route::rule::testing::FakeRouter router;
  router.sets["inside"] = std::make_shared<PrefixRuleSet>(
      std::vector<std::string>{"198.51.100.0/24", "2001:db8:51::/48"});
  router.sets["around"] =
      std::make_shared<PrefixRuleSet>(std::vector<std::string>{"198.51.100.128/25"});
  router.sets["empty"] = std::make_shared<route::rule::testing::FakeRuleSet>();
  auto st = (*ns)->RunInside([&] {
    option::TunInboundOptions o;
    o.auto_route = true;
    o.address = {*kit::url::ParsePrefix("172.31.251.1/30")};
    o.route_address_set = {"inside", "empty"};
    o.route_exclude_address_set = {"around"};
    o.exclude_interface = {"qvex"};
    auto in = NewInbound(qv::testing::WithPartsRuntime(), &router,
                         log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", o);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
    auto post = (*in)->Start(adapter::StartStage::kPostStart);
    ASSERT_TRUE(post) << post.error().Message();
    // The trailing space ends the device name, so that a search for "tun1" does not match "tun10".
    const std::string tun = "dev " + (*in)->InterfaceName() + " ";
    struct Probe {
      std::vector<std::string> args;
      bool tunnel;
    };
    const Probe probes[] = {
        {{"198.51.100.1"}, true},
        {{"198.51.100.200"}, false},
        {{"203.0.113.1"}, false},
        {{"198.51.100.1", "from", "10.67.2.9", "iif", "qvex"}, false},
    };
    for (const auto& p : probes) {
      // "ip route get" asks the kernel for its decision, policy rules included, without sending a
      // packet, so no host has to answer at these addresses.
      std::vector<std::string> argv = {"ip", "route", "get"};
      argv.insert(argv.end(), p.args.begin(), p.args.end());
      auto out = (*ns)->Run(argv);
      ASSERT_TRUE(out) << p.args[0] << ": " << out.error().Message();
      EXPECT_EQ(out->find(tun) != std::string::npos, p.tunnel) << *out;
    }
    // The IPv6 prefix is looked up in the table itself. It must be there even though the device
    // was given only an IPv4 address.
    auto table = (*ns)->Run({"ip", "-6", "route", "show", "table", "2022"});
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("2001:db8:51::/48 " + tun), std::string::npos) << *table;
    EXPECT_TRUE((*in)->Close());
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// A router that records where each connection was going and closes it.
class RecordingRouter final : public route::rule::testing::FakeRouter {
 public:
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr, kit::net::ConnPtr conn,
                                            adapter::InboundContext md) override {
    conn->Close();
    std::lock_guard lock(mu);
    // A promise accepts one value and throws on a second, so connections after the first are
    // closed without being recorded.
    if (!done) {
      done = true;
      destination.set_value(md.destination.ToString());
    }
    co_return kit::Error();
  }
  std::mutex mu;
  bool done = false;
  std::promise<std::string> destination;
};

// With auto_redirect, TCP reaches the router through the nftables redirect with its original
// destination; closing removes the rules, and a start without it removes a killed run's.
TEST(TunInboundTest, AutoRedirectCarriesTcpAndLeavesNoRules) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  if (!kit::RunProgram({"sh", "-c", "command -v nft"})) GTEST_SKIP() << "needs nft";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qvlan", "type", "veth", "peer", "name", "qvlanp"},
           {"ip", "link", "set", "qvlan", "up"},
           {"ip", "link", "set", "qvlanp", "up"},
           {"ip", "addr", "add", "192.168.81.2/24", "dev", "qvlan"},
           {"ip", "route", "add", "default", "via", "192.168.81.1"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  RecordingRouter router;
  auto tables = [&] {
    auto out = (*ns)->Run({"nft", "list", "tables"});
    // A failed listing gives "?", which matches neither expected text. An empty string would pass
    // for "no tables left".
    return out ? *out : "?";
  };
  auto st = (*ns)->RunInside([&] {
    option::TunInboundOptions o;
    o.auto_route = true;
    o.auto_redirect = true;
    o.address = {*kit::url::ParsePrefix("172.31.252.1/30")};
    auto in = NewInbound(qv::testing::WithPartsRuntime(), &router,
                         log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", o);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
    auto post = (*in)->Start(adapter::StartStage::kPostStart);
    ASSERT_TRUE(post) << post.error().Message();
    // A new namespace starts without nftables tables, so the exact comparison also shows that
    // nothing besides this one table was added.
    EXPECT_EQ(tables(), "table inet quorvanta\n");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    ::inet_pton(AF_INET, "198.51.100.7", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    auto got = router.destination.get_future();
    // The router sets the value on a runtime thread, possibly before get_future was called, which
    // is fine. The bounded wait comes first because get() alone would hang if no connection
    // arrived.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(got.get(), "198.51.100.7:8080");
    ::close(fd);
    EXPECT_TRUE((*in)->Close());
    EXPECT_EQ(tables(), "");

    // A killed run's rules are gone once the TUN starts again.
    kit::os::AutoRedirectOptions left;
    // No connection is made while these rules are in place, so the port needs no listener.
    left.port = 1;
    ASSERT_TRUE(kit::os::InstallAutoRedirect(left));
    // "auto_route" stays on and only the redirect is switched off: removing leftover rules must
    // not depend on this start wanting rules of its own.
    o.auto_redirect = false;
    auto again = NewInbound(qv::testing::WithPartsRuntime(), &router,
                            log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", o);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->Start(adapter::StartStage::kStart));
    ASSERT_TRUE((*again)->Start(adapter::StartStage::kPostStart));
    EXPECT_EQ(tables(), "");
    EXPECT_TRUE((*again)->Close());
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// A router that takes TCP to a loopback destination (relayed) and answers one UDP datagram
// itself, recording where each flow was going and where it had been sent. It outlives the
// inbound and the runtime its tasks run on.
class LoopbackRouter final : public route::rule::testing::FakeRouter {
 public:
  adapter::Task<kit::Error> ServeConnection(adapter::ContextPtr, kit::net::ConnPtr conn,
                                            adapter::InboundContext md) override {
    // Recorded before the loopback check, so that destinations which are then refused show up in
    // the list too.
    Record("tcp", md);
    // Only the loopback is dialled: anything else would come back into the tunnel.
    if (!md.destination.Addr().IsLoopback()) {
      conn->Close();
      co_return kit::Error();
    }
    // The destination already is the loopback address here; the address the client used is in
    // origin_destination. A failed dial still has to close the client's side, or the client would
    // wait until its receive timeout.
    auto up = co_await kit::net::DialTcp(kit::async::Context::Background(), md.destination);
    if (!up) {
      conn->Close();
      co_return up.error();
    }
    (void)co_await kit::net::Relay(conn, *up);
    co_return kit::Error();
  }
  adapter::Task<kit::Error> ServePacketConnection(adapter::ContextPtr, kit::net::PacketConnPtr flow,
                                                  adapter::InboundContext md) override {
    Record("udp", md);
    std::array<std::byte, 64> buf;
    auto p = co_await flow->ReadFrom(buf);
    if (p) {
      {
        // The lock ends with this block, before the next co_await. Held across a suspension, it
        // could block Flows() on the test thread for as long as the write takes.
        std::lock_guard lock(mu);
        read_from.push_back(p->from.ToString());
      }
      // WriteTo receives a view of these bytes, so the string is a named local that lives in the
      // coroutine frame until the write is done. The reply goes to the address ReadFrom reported,
      // and the inbound has to turn that back into the one the client used.
      const std::string reply = "udp from loopback";
      (void)co_await flow->WriteTo(std::as_bytes(std::span(reply)), p->from);
    }
    flow->Close();
    co_return kit::Error();
  }
  void Record(const std::string& network, const adapter::InboundContext& md) {
    std::lock_guard lock(mu);
    flows.push_back(
        network + " " + md.destination.ToString() +
        (md.origin_destination.IsValid() ? " was " + md.origin_destination.ToString() : ""));
  }
  size_t Flows() {
    std::lock_guard lock(mu);
    return flows.size();
  }
  // Guards both lists below, which the loop appends to while the test thread polls.
  std::mutex mu;
  std::vector<std::string> flows;
  std::vector<std::string> read_from;
};

// The socket address of an IP literal and a port.
std::pair<sockaddr_storage, socklen_t> SocketAddress(const std::string& ip, uint16_t port) {
  // Zeroing the storage matters beyond bind and connect: the UDP check compares whole addresses
  // with memcmp, padding included. The returned length is that of the family's own structure,
  // which that check uses as well.
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    return {ss, sizeof(sockaddr_in)};
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  return {ss, sizeof(sockaddr_in6)};
}

// Formats through Socksaddr, as Record does, so both sides of the comparison write IPv6 addresses
// and ports alike.
std::string Text(const std::string& ip, uint16_t port) {
  return kit::net::Socksaddr(*kit::net::IpAddr::Parse(ip), port).ToString();
}

// A connection through the tunnel to an address of "loopback_address" reaches this host's
// loopback of its family on the same port, in both stacks; UDP replies come back from the
// address the client sent to. Other addresses are routed unchanged.
TEST(TunInboundTest, LoopbackAddressesReachTheHostsLoopback) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  struct Family {
    const char* loopback;
    const char* listed;  // in "loopback_address"
    const char* other;
  };
  const Family families[] = {{"127.0.0.1", "10.77.0.9", "10.77.0.10"},
                             {"::1", "fd77::9", "fd77::10"}};
  for (const char* stack : {"gvisor", "system"}) {
    SCOPED_TRACE(stack);
    // Each stack gets its own namespace and router, so routes and recorded flows of the first run
    // cannot count for the second.
    auto ns = qv::testing::NetNs::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    LoopbackRouter router;
    std::vector<std::string> want, want_read;
    auto st = (*ns)->RunInside([&] {
      option::TunInboundOptions o;
      ASSERT_TRUE(option::DecodeText(
          std::string(R"({"address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "stack": ")") +
              stack + R"(", "auto_route": true, "loopback_address": ["10.77.0.9", "fd77::9"]})",
          o));
      // The loop's sockets, the router's dial among them, are made in this namespace.
      kit::async::Runtime rt(1);
      auto in = NewInbound(adapter::WithRuntime(kit::async::Context::Background(), rt), &router,
                           log::NopFactory()->NewLogger("inbound/tun[tun-in]"), "tun-in", o);
      ASSERT_TRUE(in) << in.error().Message();
      ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
      auto post = (*in)->Start(adapter::StartStage::kPostStart);
      ASSERT_TRUE(post) << post.error().Message();

      for (const auto& f : families) {
        SCOPED_TRACE(f.listed);
        // A service on the loopback address only.
        auto [la, llen] = SocketAddress(f.loopback, 0);
        int srv = ::socket(la.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&la), llen), 0) << strerror(errno);
        ASSERT_EQ(::listen(srv, 4), 0);
        ::getsockname(srv, reinterpret_cast<sockaddr*>(&la), &llen);
        // Port 0 let the kernel choose, and getsockname filled in the choice. Reading it as
        // sockaddr_in works for IPv6 too, because the port is at the same offset in both
        // structures.
        const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&la)->sin_port);
        // Serves a single connection. Its close is what ends the client's read loop below, as the
        // relay passes the end of the stream on.
        std::thread service([srv] {
          int c = ::accept(srv, nullptr, nullptr);
          if (c < 0) return;
          const std::string hello = "tcp from loopback";
          (void)::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
          ::close(c);
        });

        auto [to, tolen] = SocketAddress(f.listed, port);
        // Bounds the reads on both client sockets, so a lost reply fails a comparison after ten
        // seconds and does not hang the test.
        const timeval limit{10, 0};
        int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), tolen), 0) << strerror(errno);
        std::string got;
        char buf[64];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, n);
        EXPECT_EQ(got, "tcp from loopback");
        ::close(fd);

        // No UDP service is bound to this port; the router itself answers. The socket stays
        // unconnected on purpose: a connected one would drop a reply from a wrong address, while
        // recvfrom here shows where it came from.
        int u = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        const std::string ping = "ping";
        EXPECT_EQ(::sendto(u, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), tolen),
                  static_cast<ssize_t>(ping.size()));
        sockaddr_storage from{};
        socklen_t flen = sizeof(from);
        const ssize_t n =
            ::recvfrom(u, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "udp from loopback");
        EXPECT_EQ(flen, tolen);
        EXPECT_EQ(std::memcmp(&from, &to, tolen), 0) << "the reply is not from " << f.listed;
        ::close(u);

        // Any other address keeps its destination.
        auto [other, olen] = SocketAddress(f.other, port);
        // The connect result is ignored because the router closes this connection at once; what
        // counts is that it is recorded with its destination unchanged.
        fd = ::socket(other.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&other), olen);
        ::close(fd);

        const std::string lo = Text(f.loopback, port), listed = Text(f.listed, port);
        // Three flows per family in the order they were made. The last has no "was" part, since
        // its destination was not rewritten.
        want.insert(want.end(), {"tcp " + lo + " was " + listed, "udp " + lo + " was " + listed,
                                 "tcp " + Text(f.other, port)});
        want_read.push_back(lo);
        // The last flow is recorded on the loop at some later moment, so this polls for up to 100
        // times 50 ms, or 5 seconds. Waiting before the next family also keeps the recorded order
        // fixed for the exact comparison.
        for (int i = 0; i < 100 && router.Flows() < want.size(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::shutdown(srv, SHUT_RDWR);
        ::close(srv);
        // On Linux the shutdown above wakes an accept that is still blocked, so the join returns
        // even if no connection ever reached the service.
        service.join();
      }
      EXPECT_TRUE((*in)->Close());
    });
    ASSERT_TRUE(st) << st.error().Message();
    std::lock_guard lock(router.mu);
    // Two families with three flows each. Without this count, a lambda left early by an ASSERT
    // could leave both lists equally short, and the comparisons below would pass.
    EXPECT_EQ(want.size(), 6u);  // both families ran
    EXPECT_EQ(router.flows, want);
    EXPECT_EQ(router.read_from, want_read);
  }
}

}  // namespace
}  // namespace pelorix::protocol::tun
