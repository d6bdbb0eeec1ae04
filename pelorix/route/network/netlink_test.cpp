/*
 * Checks ParseRtnetlink against messages built in memory, without asking a kernel for them. Batch
 * lays messages out one after another with libmnl and hands their bytes to the parser, which fills
 * an RtnetlinkBatch. The tests go from a complete dump with a link, an address and a default
 * route, through cut or oversized messages and attributes, to an error sent by the kernel. They
 * pass 0 for seq and portid, so the zero values left in the message headers are accepted.
 */
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <array>
#include <cstring>

#include "pelorix/route/network/network.h"

namespace pelorix::route::network {
namespace {

// Builds a batch of rtnetlink messages the way the kernel lays them out.
class Batch {
 public:
  // Attributes are appended through the returned pointer, and each one raises nlmsg_len. Until End
  // runs, used_ still points at this message, so a second Begin before it would overwrite the
  // first. All messages of a batch have to fit in buf_.
  template <class Header>
  nlmsghdr* Begin(uint16_t type, const Header& h) {
    nlmsghdr* n = mnl_nlmsg_put_header(buf_.data() + used_);
    n->nlmsg_type = type;
    std::memcpy(mnl_nlmsg_put_extra_header(n, sizeof(Header)), &h, sizeof(Header));
    return n;
  }
  // Steps past the message, rounded up to 4 bytes. The first test's link message takes 16 + 16
  // bytes of headers, 12 for the name, 8 for the MTU and 12 for the hardware address, so used_
  // becomes 64.
  void End(nlmsghdr* n) { used_ += MNL_ALIGN(n->nlmsg_len); }
  void Done() {
    nlmsghdr* n = mnl_nlmsg_put_header(buf_.data() + used_);
    n->nlmsg_type = NLMSG_DONE;
    End(n);
  }
  std::span<const std::byte> Bytes() const {
    return {reinterpret_cast<const std::byte*>(buf_.data()), used_};
  }

 private:
  alignas(4) std::array<char, 4096> buf_{};
  size_t used_ = 0;
};

TEST(Rtnetlink, ReadsLinksAddressesAndDefaultRoutes) {
  Batch b;
  ifinfomsg ifm{};
  ifm.ifi_index = 2;
  ifm.ifi_flags = IFF_UP;
  nlmsghdr* n = b.Begin(RTM_NEWLINK, ifm);
  mnl_attr_put_strz(n, IFLA_IFNAME, "eth0");
  mnl_attr_put_u32(n, IFLA_MTU, 1500);
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  mnl_attr_put(n, IFLA_ADDRESS, sizeof(mac), mac);
  b.End(n);
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 24;
  ifa.ifa_index = 2;
  n = b.Begin(RTM_NEWADDR, ifa);
  const uint8_t ip[4] = {192, 0, 2, 10};
  mnl_attr_put(n, IFA_LOCAL, sizeof(ip), ip);
  b.End(n);
  rtmsg rtm{};
  // rtm_dst_len stays 0 and no destination is added, which is how rtnetlink describes a default
  // route.
  rtm.rtm_family = AF_INET;
  rtm.rtm_type = RTN_UNICAST;
  rtm.rtm_table = RT_TABLE_MAIN;
  n = b.Begin(RTM_NEWROUTE, rtm);
  const uint8_t gw[4] = {192, 0, 2, 1};
  mnl_attr_put(n, RTA_GATEWAY, sizeof(gw), gw);
  mnl_attr_put_u32(n, RTA_OIF, 2);
  mnl_attr_put_u32(n, RTA_PRIORITY, 100);
  b.End(n);
  b.Done();

  RtnetlinkBatch got;
  auto done = ParseRtnetlink(b.Bytes(), 0, 0, got);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  ASSERT_EQ(got.links.size(), 1u);
  EXPECT_EQ(got.links[0].index, 2);
  EXPECT_EQ(got.links[0].name, "eth0");
  EXPECT_EQ(got.links[0].mtu, 1500);
  EXPECT_EQ(got.links[0].hardware_addr, std::vector<uint8_t>(mac, mac + 6));
  ASSERT_EQ(got.addresses.size(), 1u);
  EXPECT_EQ(got.addresses[0].first, 2);
  EXPECT_EQ(got.addresses[0].second.ToString(), "192.0.2.10/24");
  ASSERT_EQ(got.default_routes.size(), 1u);
  EXPECT_EQ(got.default_routes[0], (std::pair<int, uint32_t>(2, 100)));
}

// Messages and attributes shorter than their fields are refused or skipped, never read past.
TEST(Rtnetlink, ShortMessagesAndAttributes) {
  {
    // A link message cut inside its fixed header, at the very end of the data.
    std::array<uint32_t, 6> raw{};
    auto* n = reinterpret_cast<nlmsghdr*>(raw.data());
    // This makes 20 bytes: the 16-byte message header and only 4 of the 16 bytes of ifinfomsg.
    n->nlmsg_len = sizeof(nlmsghdr) + 4;
    n->nlmsg_type = RTM_NEWLINK;
    RtnetlinkBatch got;
    auto r = ParseRtnetlink(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), n->nlmsg_len),
        0, 0, got);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("rtnetlink parse"), std::string::npos);
    EXPECT_TRUE(got.links.empty());
  }
  {
    // A length past the data (and past INT_MAX) ends the batch there.
    std::array<uint32_t, 8> raw{};
    auto* n = reinterpret_cast<nlmsghdr*>(raw.data());
    n->nlmsg_len = 0x80000010u;
    n->nlmsg_type = RTM_NEWLINK;
    RtnetlinkBatch got;
    auto r = ParseRtnetlink(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), sizeof(raw)),
        0, 0, got);
    ASSERT_TRUE(r) << r.error().Message();
    // No NLMSG_DONE was read, so the dump counts as not ended, but the call still succeeds.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(got.links.empty());
  }
  {
    // A name without its terminating zero, a two-byte MTU, a two-byte route interface.
    Batch b;
    ifinfomsg ifm{};
    ifm.ifi_index = 3;
    nlmsghdr* n = b.Begin(RTM_NEWLINK, ifm);
    mnl_attr_put(n, IFLA_IFNAME, 4, "eth1");
    mnl_attr_put_u16(n, IFLA_MTU, 1400);
    b.End(n);
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_type = RTN_UNICAST;
    rtm.rtm_table = RT_TABLE_MAIN;
    n = b.Begin(RTM_NEWROUTE, rtm);
    const uint8_t gw[4] = {192, 0, 2, 1};
    mnl_attr_put(n, RTA_GATEWAY, sizeof(gw), gw);
    mnl_attr_put_u16(n, RTA_OIF, 3);
    b.End(n);
    RtnetlinkBatch got;
    auto done = ParseRtnetlink(b.Bytes(), 0, 0, got);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_FALSE(*done);
    ASSERT_EQ(got.links.size(), 1u);
    EXPECT_EQ(got.links[0].name, "eth1");
    // An MTU of the wrong size is skipped and leaves 0, while the link is kept. The route has no
    // usable interface, so it is dropped whole.
    EXPECT_EQ(got.links[0].mtu, 0);
    EXPECT_TRUE(got.default_routes.empty());
  }
}

TEST(Rtnetlink, KernelErrorsAreErrors) {
  std::array<uint32_t, 16> raw{};
  nlmsghdr* n = mnl_nlmsg_put_header(raw.data());
  n->nlmsg_type = NLMSG_ERROR;
  auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(n, sizeof(nlmsgerr)));
  // The kernel sends errno values negated; the expected text is that of the positive value.
  err->error = -EPERM;
  RtnetlinkBatch got;
  auto r = ParseRtnetlink(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), n->nlmsg_len), 0,
      0, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), std::string("rtnetlink parse: ") + std::strerror(EPERM));
}

}  // namespace
}  // namespace pelorix::route::network
