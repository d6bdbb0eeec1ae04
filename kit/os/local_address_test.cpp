// Which addresses belong to the host, inside a network namespace made by the test.
#include "kit/os/local_address.h"

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace kit::os {
namespace {

// Gives the namespace one veth end with an address of each family and compares the answers with a
// fixed table.
TEST(LocalAddressTest, TellsTheHostsOwnAddressesFromOthers) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = qv::testing::NetNs::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
  // staying tentative for a while.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qvown", "type", "veth", "peer", "name", "qvownpeer"},
           {"ip", "link", "set", "qvown", "up"},
           {"ip", "addr", "add", "192.168.78.2/24", "dev", "qvown"},
           {"ip", "-6", "addr", "add", "2001:db8:78::2/64", "dev", "qvown", "nodad"},
       }) {
    auto r = (*ns)->Run(cmd);
    ASSERT_TRUE(r) << r.error().Message();
  }
  struct Case {
    const char* address;
    bool local;
  };
  // The mapped forms check the unwrapping. The .1 neighbours lie on the connected networks without
  // being ours, and .255 is the /24's broadcast address, whose route type is not local. The
  // commands above add no route for the last two.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"127.3.2.1", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.78.2", true},
      {"2001:db8:78::2", true},
      {"::ffff:192.168.78.2", true},
      {"192.168.78.1", false},
      {"2001:db8:78::1", false},
      {"192.168.78.255", false},
      {"198.51.100.1", false},
      {"2001:db8:ff::1", false},
  };
  // The lookup opens its own netlink socket, which must happen inside the namespace to see its
  // routes.
  auto st = (*ns)->RunInside([&] {
    for (const auto& c : cases) {
      auto a = net::IpAddr::Parse(c.address);
      ASSERT_TRUE(a) << c.address;
      auto local = IsLocalAddress(*a);
      // A failed lookup is kept apart from the answer false, which would otherwise pass as a
      // correct result for the foreign addresses.
      ASSERT_TRUE(local) << c.address << ": " << local.error().Message();
      EXPECT_EQ(*local, c.local) << c.address;
    }
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace kit::os
