/*
 * Creates the tunnel's TUN device and then sends the kernel one rtnetlink request per route that
 * points at it. The device is opened first because each route names it by interface index. The
 * first failing step ends the sequence and its error is returned instead of the device.
 */
#include "kit/wireguard/system.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <filesystem>

#include "kit/os/netlink.h"

namespace kit::wireguard {
namespace {

Status AddRoute(os::netlink::Socket& nl, int index, const net::Prefix& p) {
  return nl.Request([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWROUTE;
    // Create with replace, and no exclusive flag, lets a prefix listed twice, say by two peers,
    // succeed instead of failing as already existing.
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = p.Addr().Is4() ? AF_INET : AF_INET6;
    rt->rtm_dst_len = static_cast<uint8_t>(p.Bits());
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_BOOT;
    // Link scope fits a route that has no gateway, only an output interface.
    rt->rtm_scope = RT_SCOPE_LINK;
    rt->rtm_type = RTN_UNICAST;
    if (p.Addr().Is4()) {
      auto b = p.Addr().Asio().to_v4().to_bytes();
      mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
    } else {
      auto b = p.Addr().Asio().to_v6().to_bytes();
      mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
    }
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(index));
  });
}

}  // namespace

std::string FreeInterfaceName(const std::string& prefix) {
  for (int i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    std::error_code ec;
    if (!std::filesystem::exists("/sys/class/net/" + name, ec)) return name;
  }
}

Result<std::unique_ptr<os::TunDevice>> OpenSystemInterface(
    const std::string& name, const std::vector<net::Prefix>& addresses, uint32_t mtu,
    const std::vector<net::Prefix>& routes) {
  os::TunOptions o;
  o.name = name.empty() ? FreeInterfaceName("wg") : name;
  for (const net::Prefix& p : addresses)
    (p.Addr().Is4() ? o.inet4_address : o.inet6_address).push_back(p);
  o.mtu = mtu;
  KIT_ASSIGN_OR_RETURN(auto dev, os::TunDevice::Open(o));
  KIT_ASSIGN_OR_RETURN(auto nl, os::netlink::Socket::Open(NETLINK_ROUTE));
  for (const net::Prefix& raw : routes) {
    net::Prefix p = raw.Masked();
    if (p.Bits() == 0) {
      // The two halves of the family.
      static const char* const kHalves4[] = {"0.0.0.0/1", "128.0.0.0/1"};
      static const char* const kHalves6[] = {"::/1", "8000::/1"};
      // A /1 is more specific than an existing /0, so it wins the lookup without replacing that
      // route.
      for (const char* half : p.Addr().Is4() ? kHalves4 : kHalves6) {
        KIT_TRY(AddRoute(*nl, dev->Index(), *net::Prefix::Parse(half)));
      }
      continue;
    }
    KIT_TRY(AddRoute(*nl, dev->Index(), p));
  }
  return dev;
}

}  // namespace kit::wireguard
