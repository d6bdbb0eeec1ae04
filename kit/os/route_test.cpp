// Automatic routing inside a network namespace made by the test.
#include "kit/os/route.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kit/os/tun.h"
#include "tests/support/netns.h"

namespace kit::os {
namespace {

constexpr int kTable = 2022;
constexpr int kRules = 9000;

struct Case {
  const char* name;
  bool strict;
  bool inet6;
  // Per family: protect, capture and, unless strict, DNS (UDP and TCP) and local networks.
  size_t want_rules;
};

class AutoRouteTest : public ::testing::TestWithParam<Case> {};

TEST_P(AutoRouteTest, InstallsRulesAndRemovesThemAgainAlsoAfterAnUncleanEnd) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  const Case c = GetParam();
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto st = (*ns)->RunInside([&] {
    TunOptions to;
    to.inet4_address = {*net::Prefix::Parse("172.31.250.1/30")};
    to.mtu = 1500;
    auto dev = TunDevice::Open(to);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_TRUE((*dev)->Name().starts_with("tun")) << (*dev)->Name();
    AutoRouteOptions o;
    o.interface_index = (*dev)->Index();
    o.protect_mark = 0x2024;
    o.strict = c.strict;
    o.inet6 = c.inet6;
    o.exclude4 = {*net::Prefix::Parse("192.0.2.0/24")};
    ASSERT_TRUE(InstallAutoRoute(o));
    // A second install (a restart after the first owner was killed) replaces, not adds.
    auto again = InstallAutoRoute(o);
    ASSERT_TRUE(again) << again.error().Message();
    auto rules = ListAutoRouteRules(kRules);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->size(), c.want_rules * (c.inet6 ? 2 : 1) + 1) << c.name;
    EXPECT_NE(std::find(rules->begin(), rules->end(), "inet4 9005 2022"), rules->end());
    auto out = (*ns)->Run({"ip", "route", "show", "table", std::to_string(kTable)});
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("default dev " + (*dev)->Name()), std::string::npos) << *out;
    EXPECT_NE(out->find("unreachable default"), std::string::npos) << *out;
    // The device goes away with its descriptor; the rules stay until removed.
    dev->reset();
    rules = ListAutoRouteRules(kRules);
    ASSERT_TRUE(rules);
    EXPECT_FALSE(rules->empty());
    ASSERT_TRUE(RemoveAutoRoute(kTable, kRules));
    rules = ListAutoRouteRules(kRules);
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->empty());
  });
  ASSERT_TRUE(st) << st.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Modes, AutoRouteTest,
                         ::testing::Values(Case{"loose", false, true, 5},
                                           Case{"strict", true, true, 2},
                                           Case{"inet4only", false, false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a killed run left is found, also by a user without privileges (on a thread of its own
// whose user is changed, which changes only that thread's): refusing while the device is gone,
// not while it runs (another copy's live tunnel), and nothing once it is removed.
TEST(AutoRouteLeftoversTest, FoundWithoutPrivilegesOnlyWhileTheyRefuseTraffic) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto st = (*ns)->RunInside([&] {
    auto unprivileged = [] {
      Result<AutoRouteLeftovers> out = kit::Fail(kit::Error("not run"));
      std::thread([&] {
        constexpr long kNobody = 65534;
        if (::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) return;
        out = FindAutoRouteLeftovers(kTable, kRules);
      }).join();
      return out;
    };
    auto none = unprivileged();
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->rules.empty());
    EXPECT_FALSE(none->blocked);

    TunOptions to;
    to.inet4_address = {*net::Prefix::Parse("172.31.250.1/30")};
    to.mtu = 1500;
    auto dev = TunDevice::Open(to);
    ASSERT_TRUE(dev) << dev.error().Message();
    AutoRouteOptions o;
    o.interface_index = (*dev)->Index();
    o.protect_mark = 0x2024;
    ASSERT_TRUE(InstallAutoRoute(o));
    auto live = unprivileged();
    ASSERT_TRUE(live) << live.error().Message();
    EXPECT_FALSE(live->blocked);
    // Per family: protect, DNS over UDP and TCP, local networks, capture.
    EXPECT_EQ(live->rules.size(), 10u);

    dev->reset();
    auto left = unprivileged();
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_TRUE(left->blocked);
    ASSERT_EQ(left->rules.size(), 10u);
    EXPECT_EQ(std::count_if(left->rules.begin(), left->rules.end(),
                            [](const auto& r) { return r.family == AF_INET6; }),
              5);
    EXPECT_EQ(std::count_if(left->rules.begin(), left->rules.end(),
                            [](const auto& r) { return r.priority == kRules + 3; }),
              4);

    ASSERT_TRUE(RemoveAutoRoute(kTable, kRules));
    auto gone = unprivileged();
    ASSERT_TRUE(gone) << gone.error().Message();
    EXPECT_TRUE(gone->rules.empty());
    EXPECT_FALSE(gone->blocked);
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// Where the kernel sends a packet: the output of `ip route get`, or "refused" when the lookup
// fails (an unreachable route).
std::string RouteOf(const qv::testing::NetNs& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "route", "get"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = ns.Run(argv);
  return out ? *out : "refused";
}

// A namespace with a local network (a resolver's subnet, as DHCP hands out) and a default
// route out of it, IPv4 and IPv6. With the loose rules, DNS to the local network's resolver
// goes to the device while other local traffic keeps to the local network; once the device is
// gone (the program was killed), the rules left behind refuse everything but the local network.
TEST(AutoRouteFailClosedTest, DnsToTheLocalNetworkGoesToTheDeviceAndNothingLeavesWithoutIt) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           // A veth pair whose far end stays down: a local network nothing answers on.
           {"ip", "link", "add", "qvlan", "type", "veth", "peer", "name", "qvlanpeer"},
           {"ip", "link", "set", "qvlan", "up"},
           {"ip", "addr", "add", "192.168.77.2/24", "dev", "qvlan"},
           {"ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", "qvlan", "nodad"},
           {"ip", "route", "add", "default", "via", "192.168.77.1"},
           {"ip", "-6", "route", "add", "default", "via", "2001:db8:77::1"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  auto st = (*ns)->RunInside([&] {
    TunOptions to;
    to.inet4_address = {*net::Prefix::Parse("172.31.250.1/30")};
    to.inet6_address = {*net::Prefix::Parse("fdfe:dcba:9876::1/126")};
    auto dev = TunDevice::Open(to);
    ASSERT_TRUE(dev) << dev.error().Message();
    const std::string tun = "dev " + (*dev)->Name() + " ";
    AutoRouteOptions o;
    o.interface_index = (*dev)->Index();
    o.protect_mark = 0x2024;
    ASSERT_TRUE(InstallAutoRoute(o));
    struct Probe {
      std::vector<std::string> args;
      const char* running;  // where it goes while the device is there
      const char* killed;   // and after
    };
    const std::vector<Probe> probes = {
        {{"192.168.77.1", "ipproto", "udp", "dport", "53"}, "tun", "refused"},
        {{"192.168.77.1", "ipproto", "tcp", "dport", "53"}, "tun", "refused"},
        {{"2001:db8:77::1", "ipproto", "udp", "dport", "53"}, "tun", "refused"},
        {{"2001:db8:77::1", "ipproto", "tcp", "dport", "53"}, "tun", "refused"},
        {{"192.168.77.1", "ipproto", "udp", "dport", "80"}, "lan", "lan"},
        {{"2001:db8:77::1", "ipproto", "tcp", "dport", "80"}, "lan", "lan"},
        {{"198.51.100.1", "ipproto", "udp", "dport", "53"}, "tun", "refused"},
        {{"198.51.100.1", "ipproto", "tcp", "dport", "443"}, "tun", "refused"},
        {{"2001:db8:ff::1", "ipproto", "tcp", "dport", "443"}, "tun", "refused"},
        // The program's own sockets carry the protect mark and go out directly.
        {{"192.168.77.1", "ipproto", "udp", "dport", "53", "mark", "0x2024"}, "lan", "lan"},
        {{"198.51.100.1", "ipproto", "udp", "dport", "53", "mark", "0x2024"}, "lan", "lan"},
    };
    auto check = [&](const Probe& p, std::string_view want) {
      const std::string got = RouteOf(**ns, p.args);
      const std::string what =
          p.args[0] + " " + p.args[2] + "/" + p.args[4] + (p.args.size() > 5 ? " marked" : "");
      if (want == "tun") {
        EXPECT_NE(got.find(tun), std::string::npos) << what << ": " << got;
      } else if (want == "lan") {
        EXPECT_NE(got.find("dev qvlan "), std::string::npos) << what << ": " << got;
      } else {
        EXPECT_EQ(got, "refused") << what;
      }
    };
    for (const auto& p : probes) check(p, p.running);
    // The device goes with a killed program's descriptor; its rules and table stay.
    dev->reset();
    for (const auto& p : probes) check(p, p.killed);
    // The next start (or a disconnect) removes everything, and traffic leaves directly again.
    ASSERT_TRUE(RemoveAutoRoute(kTable, kRules));
    for (const auto& p : probes) check(p, "lan");
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace kit::os

namespace kit::os {
namespace {

// Sources kept out of the tunnel or limited to it (veth pairs stand for a LAN and bridges):
// excluded users and interfaces keep to the main table, and with included interfaces only traffic
// that arrives by them is captured.
TEST(AutoRouteSourcesTest, IncludedAndExcludedInterfacesAndUsers) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
           {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
           {"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"},
           {"ip", "link", "add", "qvlan", "type", "veth", "peer", "name", "qvlanp"},
           {"ip", "link", "set", "qvlan", "up"},
           {"ip", "link", "set", "qvlanp", "up"},
           {"ip", "addr", "add", "192.168.78.2/24", "dev", "qvlan"},
           {"ip", "route", "add", "default", "via", "192.168.78.1"},
           {"ip", "link", "add", "qvin", "type", "veth", "peer", "name", "qvinp"},
           {"ip", "link", "set", "qvin", "up"},
           {"ip", "link", "set", "qvinp", "up"},
           {"ip", "addr", "add", "10.66.1.1/24", "dev", "qvin"},
           {"ip", "link", "add", "qvex", "type", "veth", "peer", "name", "qvexp"},
           {"ip", "link", "set", "qvex", "up"},
           {"ip", "link", "set", "qvexp", "up"},
           {"ip", "addr", "add", "10.66.2.1/24", "dev", "qvex"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  struct Probe {
    std::vector<std::string> args;
    const char* want;  // "tun" or "lan"
  };
  struct Case {
    const char* name;
    std::vector<std::string> include_interface, exclude_interface;
    std::vector<std::pair<uint32_t, uint32_t>> exclude_uid;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"excluded interface and user",
       {},
       {"qvex"},
       {{1234, 1240}},
       {{{"198.51.100.1", "from", "10.66.1.9", "iif", "qvin"}, "tun"},
        {{"198.51.100.1", "from", "10.66.2.9", "iif", "qvex"}, "lan"},
        {{"198.51.100.1", "uid", "1237"}, "lan"},
        {{"198.51.100.1", "uid", "1241"}, "tun"}}},
      {"included interface",
       {"qvin"},
       {},
       {},
       {{{"198.51.100.1", "from", "10.66.1.9", "iif", "qvin"}, "tun"},
        {{"198.51.100.1", "from", "10.66.2.9", "iif", "qvex"}, "lan"},
        {{"198.51.100.1", "uid", "1237"}, "lan"}}},
  };
  auto st = (*ns)->RunInside([&] {
    TunOptions to;
    to.inet4_address = {*net::Prefix::Parse("172.31.250.1/30")};
    auto dev = TunDevice::Open(to);
    ASSERT_TRUE(dev) << dev.error().Message();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      AutoRouteOptions o;
      o.interface_index = (*dev)->Index();
      o.inet6 = false;
      o.include_interface = c.include_interface;
      o.exclude_interface = c.exclude_interface;
      o.exclude_uid = c.exclude_uid;
      auto installed = InstallAutoRoute(o);
      ASSERT_TRUE(installed) << installed.error().Message();
      for (const auto& p : c.probes) {
        const std::string got = RouteOf(**ns, p.args);
        const std::string want =
            std::string(p.want) == "tun" ? "dev " + (*dev)->Name() + " " : "dev qvlan ";
        EXPECT_NE(got.find(want), std::string::npos)
            << p.args[1] << " " << p.args[2] << ": " << got;
      }
      ASSERT_TRUE(RemoveAutoRoute(kTable, kRules));
    }
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace kit::os
