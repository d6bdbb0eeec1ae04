/*
 * Creates a Linux TUN interface, brings it up and gives it its addresses. The interface comes from
 * ioctls on /dev/net/tun; its MTU, up state and addresses then go over one rtnetlink socket,
 * addressed by interface index. The interface is not made persistent, so it lasts only while its
 * descriptor is open, and the device object closes that descriptor unless the caller has taken it
 * over.
 */
#include "kit/os/tun.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/os/netlink.h"
#include "kit/os/tun_io.h"

namespace kit::os {

namespace {

Status AddAddress(netlink::Socket& nl, int index, const net::Prefix& p) {
  return nl.Request([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWADDR;
    // With both flags an address already present is updated instead of failing with EEXIST.
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = p.Addr().Is4() ? AF_INET : AF_INET6;
    ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits());
    ifa->ifa_index = static_cast<uint32_t>(index);
    // Without duplicate address detection an IPv6 address is usable at once instead of starting
    // out tentative.
    ifa->ifa_flags = p.Addr().Is6() ? IFA_F_NODAD : 0;
    if (p.Addr().Is4()) {
      auto b = p.Addr().Asio().to_v4().to_bytes();
      mnl_attr_put(nlh, IFA_LOCAL, b.size(), b.data());
      // On a point-to-point link IFA_ADDRESS names the peer; repeating the local address means
      // there is none.
      mnl_attr_put(nlh, IFA_ADDRESS, b.size(), b.data());
    } else {
      auto b = p.Addr().Asio().to_v6().to_bytes();
      mnl_attr_put(nlh, IFA_ADDRESS, b.size(), b.data());
    }
  });
}

// Offers checksum offload and TSO to the kernel on a device with the virtio-net header. Where
// it refuses, packets still carry the header, only without offloads.
void EnableOffload(int fd) {
  int hdr = sizeof(VnetHeader);
  (void)::ioctl(fd, TUNSETVNETHDRSZ, &hdr);
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
}

Status SetLink(netlink::Socket& nl, int index, uint32_t mtu) {
  return nl.Request([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    ifi->ifi_flags = IFF_UP;
    // The change mask limits the request to IFF_UP, so other interface flags stay as they are.
    ifi->ifi_change = IFF_UP;
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  });
}

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const TunOptions& options) {
  // IFNAMSIZ is 16 and counts the terminating NUL, so 15 characters still pass and 16 are refused.
  if (options.name.size() >= IFNAMSIZ) {
    return kit::Fail(kit::Error("bad tun name: " + options.name));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kit::Fail(netlink::SysError("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  // For an empty name the kernel replaces %d with a free number and writes the result back into
  // ifr.
  std::strncpy(ifr.ifr_name, options.name.empty() ? "tun%d" : options.name.c_str(),
               IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return kit::Fail(netlink::SysError("create tun interface", err));
  }
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  // The object owns the descriptor from here, so a later early return closes it and the
  // half-configured interface disappears.
  std::unique_ptr<TunDevice> dev(new TunDevice(fd, name, index));
  if (options.offload) {
    EnableOffload(fd);
    dev->vnet_header_ = true;
  }
  if (index == 0) return kit::Fail(netlink::SysError("find tun interface", errno));
  KIT_ASSIGN_OR_RETURN(auto nl, netlink::Socket::Open(NETLINK_ROUTE));
  if (auto st = SetLink(*nl, index, options.mtu); !st) {
    return kit::Fail(kit::Error::Wrap(st.error(), "set tun mtu"));
  }
  for (const auto* list : {&options.inet4_address, &options.inet6_address}) {
    for (const auto& p : *list) {
      if (auto st = AddAddress(*nl, index, p); !st) {
        return kit::Fail(kit::Error::Wrap(st.error(), "add address " + p.ToString()));
      }
    }
  }
  return dev;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

int TunDevice::Release() {
  // After this the destructor closes nothing, and the interface lives until the caller closes the
  // returned descriptor.
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace kit::os
