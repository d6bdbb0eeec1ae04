/*
 * Decides whether an address is this host's by asking the kernel which route it would use.
 * Loopback and unspecified addresses are answered without a query. For others one RTM_GETROUTE
 * request goes out, and the type of the returned route decides. Errors that mean the address
 * cannot be routed become false, while other errors reach the caller.
 */
#include "kit/os/local_address.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "kit/os/netlink.h"

namespace kit::os {

Result<bool> IsLocalAddress(const net::IpAddr& address) {
  // An IPv4-mapped IPv6 address is looked up as the IPv4 address inside it.
  const net::IpAddr a = address.Unmap();
  if (!a.IsValid()) return false;
  // A connection to the unspecified address reaches this host too.
  if (a.IsLoopback() || a.IsUnspecified()) return true;
  KIT_ASSIGN_OR_RETURN(auto nl, netlink::Socket::Open(NETLINK_ROUTE));
  bool local = false;
  auto st = nl->Query(
      [&](nlmsghdr* nlh) {
        nlh->nlmsg_type = RTM_GETROUTE;
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = a.Is4() ? AF_INET : AF_INET6;
        if (a.Is4()) {
          auto b = a.Asio().to_v4().to_bytes();
          // The full length, 32 bits here and 128 for IPv6, asks about one address and not a
          // network.
          rt->rtm_dst_len = 32;
          mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
        } else {
          auto b = a.Asio().to_v6().to_bytes();
          rt->rtm_dst_len = 128;
          mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
        }
      },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) {
          return;
        }
        const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
        local = rt->rtm_type == RTN_LOCAL;
      });
  // No route at all (unreachable, or a family without one): not this host's.
  if (!st) {
    // A route that prohibits the destination answers with permission denied, which is also a clear
    // no.
    for (auto code : {std::errc::network_unreachable, std::errc::host_unreachable,
                      std::errc::permission_denied, std::errc::address_family_not_supported}) {
      if (IsCode(st.error(), code)) return false;
    }
    return Fail(Error::Wrap(st.error(), "look up route of " + a.ToString()));
  }
  return local;
}

}  // namespace kit::os
