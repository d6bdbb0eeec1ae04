// Automatic routing inside a network namespace made by the test.
#include "kit/os/route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
  size_t want_rules;  // protect, local networks (unless strict), capture; per family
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
    const size_t per_family = c.strict ? 2 : 3;
    EXPECT_EQ(rules->size(), per_family * (c.inet6 ? 2 : 1) + 1) << c.name;
    EXPECT_NE(std::find(rules->begin(), rules->end(), "inet4 9005 2022"), rules->end());
    auto out = (*ns)->Run({"ip", "route", "show", "table", std::to_string(kTable)});
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("default dev " + (*dev)->Name()), std::string::npos) << *out;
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
                         ::testing::Values(Case{"loose", false, true, 3},
                                           Case{"strict", true, true, 2},
                                           Case{"inet4only", false, false, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kit::os
