// The interface finder and the default-interface monitor over rtnetlink (libmnl).
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "kit/os/netlink.h"
#include "pelorix/route/network/network.h"

namespace pelorix::route::network {

namespace {

// Reads links, addresses and IPv4 default routes from the kernel and reports changes of the
// default interface. A query is a dump over a netlink socket, whose answers ParseRtnetlink passes
// through OnMessage into a batch; NetlinkFinder builds its interface list from them.
// NetlinkMonitor listens on a socket of its own for change messages, and once they pause its
// thread has the finder read everything again and runs the callbacks if the result differs. The
// list must be updated before DefaultRoute is asked, as that looks the interface up in it.
kit::Error SysError(const char* op) {
  // Reads errno, so it has to be called before anything else can overwrite it.
  return kit::Error(std::string(op) + ": " + std::strerror(errno),
                    std::error_code(errno, std::generic_category()));
}

struct MnlCloser {
  void operator()(mnl_socket* s) const {
    if (s) mnl_socket_close(s);
  }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlCloser>;

// With groups 0 the socket only gets answers to its own requests; a mask subscribes it to change
// messages. On failure MnlCloser closes the socket.
kit::Result<MnlSocket> OpenSocket(unsigned groups) {
  MnlSocket s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!s) return kit::Fail(SysError("open rtnetlink socket"));
  // The kernel picks the port id, so several sockets of one process do not clash. Dump reads it
  // back to check the answers against it.
  if (mnl_socket_bind(s.get(), groups, MNL_SOCKET_AUTOPID) < 0) {
    return kit::Fail(SysError("bind rtnetlink socket"));
  }
  return s;
}

// Sends one dump request and reads every answer into `into`.
kit::Status Dump(mnl_socket* s, uint32_t& seq, uint16_t type, uint8_t family, size_t header,
                 RtnetlinkBatch& into) {
  std::vector<char> buf(32768);  // room for a whole dump batch
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // Each request has its own number, by which the parser tells its answers from those of another
  // request.
  nlh->nlmsg_seq = ++seq;
  // The header argument is the size of the fixed struct that the request type expects. libmnl
  // zeroes it, so the fields after the family filter nothing.
  auto* extra = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(nlh, header));
  extra[0] = family;  // the family is the first byte of rtgenmsg, ifaddrmsg and rtmsg
  if (mnl_socket_sendto(s, nlh, nlh->nlmsg_len) < 0) return kit::Fail(SysError("rtnetlink send"));
  const unsigned portid = mnl_socket_get_portid(s);
  // A dump comes in as many datagrams as the kernel needs; the loop ends at the end-of-dump
  // message or on an error. The request's buffer is reused, since it has been sent.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n < 0) return kit::Fail(SysError("rtnetlink receive"));
    KIT_ASSIGN_OR_RETURN(
        bool done, ParseRtnetlink(std::span<const std::byte>(
                                      reinterpret_cast<const std::byte*>(buf.data()),
                                      static_cast<size_t>(n)),
                                  seq, portid, into));
    if (done) return kit::Ok();
  }
}

using kit::os::netlink::CollectAttr;

// Attribute readers that check the length the message gives.
std::optional<uint32_t> AttrU32(const nlattr* a) {
  // A missing or short attribute gives no value instead of a read past its end.
  if (!a || mnl_attr_get_payload_len(a) < sizeof(uint32_t)) return std::nullopt;
  return mnl_attr_get_u32(a);
}

std::string AttrStr(const nlattr* a) {
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  // The length is bounded by the attribute, as the text need not end in a zero byte. The attribute
  // itself must not be null.
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(a)));
}

// The message's fixed header, or null when the message is too short to hold it.
template <class T>
const T* FixedHeader(const nlmsghdr* nlh) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(T)) return nullptr;
  return static_cast<const T*>(mnl_nlmsg_get_payload(nlh));
}

int BadMessage() {
  // libmnl passes only the negative return on, so the reason has to travel in errno to
  // ParseRtnetlink.
  errno = EBADMSG;
  return MNL_CB_ERROR;
}

int OnLink(const nlmsghdr* nlh, RtnetlinkBatch& d) {
  const auto* ifm = FixedHeader<ifinfomsg>(nlh);
  if (!ifm) return BadMessage();
  // Zeroed so that an attribute the message lacks stays null. The array size must equal the
  // template argument of CollectAttr.
  const nlattr* tb[IFLA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*ifm), CollectAttr<IFLA_MAX + 1>, tb);
  NetworkInterface i;
  i.index = ifm->ifi_index;
  i.flags = ifm->ifi_flags;
  if (tb[IFLA_IFNAME]) i.name = AttrStr(tb[IFLA_IFNAME]);
  if (auto mtu = AttrU32(tb[IFLA_MTU])) i.mtu = static_cast<int>(*mtu);
  if (tb[IFLA_ADDRESS]) {
    const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(tb[IFLA_ADDRESS]));
    // The length comes from the message, as not all link types have six-byte addresses.
    i.hardware_addr.assign(p, p + mnl_attr_get_payload_len(tb[IFLA_ADDRESS]));
  }
  d.links.push_back(std::move(i));
  return MNL_CB_OK;
}

int OnAddr(const nlmsghdr* nlh, RtnetlinkBatch& d) {
  const auto* ifa = FixedHeader<ifaddrmsg>(nlh);
  if (!ifa) return BadMessage();
  const nlattr* tb[IFA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*ifa), CollectAttr<IFA_MAX + 1>, tb);
  // IFA_LOCAL is the interface's own address on point-to-point links.
  const nlattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
  if (!a) return MNL_CB_OK;
  kit::net::IpAddr ip;
  // The length must fit the family before the copy below. A mismatch or another family is passed
  // over and does not fail the dump.
  if (ifa->ifa_family == AF_INET && mnl_attr_get_payload_len(a) == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), mnl_attr_get_payload(a), 4);
    ip = kit::net::IpAddr(boost::asio::ip::address_v4(b));
  } else if (ifa->ifa_family == AF_INET6 && mnl_attr_get_payload_len(a) == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), mnl_attr_get_payload(a), 16);
    ip = kit::net::IpAddr(boost::asio::ip::address_v6(b));
  } else {
    return MNL_CB_OK;
  }
  auto p = kit::net::Prefix::Make(ip, ifa->ifa_prefixlen);
  if (p) d.addresses.emplace_back(static_cast<int>(ifa->ifa_index), *p);
  return MNL_CB_OK;
}

int OnRoute(const nlmsghdr* nlh, RtnetlinkBatch& d) {
  const auto* rtm = FixedHeader<rtmsg>(nlh);
  if (!rtm) return BadMessage();
  // A destination length of 0 marks a default route. Asking for unicast leaves out defaults that
  // drop or refuse traffic.
  if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) {
    return MNL_CB_OK;
  }
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rtm), CollectAttr<RTA_MAX + 1>, tb);
  // The header field has 8 bits, so the 32-bit attribute wins when present; table ids above 255
  // fit only there.
  uint32_t table = AttrU32(tb[RTA_TABLE]).value_or(rtm->rtm_table);
  auto oif = AttrU32(tb[RTA_OIF]);
  // A default route without a gateway of its own, as on many tunnels, is left out, and so is a
  // multipath route, which lists its gateways in a nested attribute.
  if (table != RT_TABLE_MAIN || !tb[RTA_GATEWAY] || !oif) return MNL_CB_OK;
  // A route without a priority has metric 0 and so ranks before the others.
  d.default_routes.emplace_back(static_cast<int>(*oif), AttrU32(tb[RTA_PRIORITY]).value_or(0));
  return MNL_CB_OK;
}

int OnMessage(const nlmsghdr* nlh, void* data) {
  auto& d = *static_cast<RtnetlinkBatch*>(data);
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
      return OnLink(nlh, d);
    case RTM_NEWADDR:
      return OnAddr(nlh, d);
    case RTM_NEWROUTE:
      return OnRoute(nlh, d);
    default:
      return MNL_CB_OK;
  }
}

class NetlinkFinder final : public InterfaceFinder {
 public:
  explicit NetlinkFinder(MnlSocket s) : socket_(std::move(s)) {}

  // Builds the new list from two dumps and swaps it in at the end. Readers take only mu_, so they
  // see the old list meanwhile, and a failed dump leaves it in place. query_mu_ is taken before
  // mu_, and that order must be kept.
  kit::Status Update() override {
    std::lock_guard q(query_mu_);
    RtnetlinkBatch links;
    KIT_TRY(Dump(socket_.get(), seq_, RTM_GETLINK, AF_PACKET, sizeof(rtgenmsg), links));
    RtnetlinkBatch addrs;
    KIT_TRY(Dump(socket_.get(), seq_, RTM_GETADDR, AF_UNSPEC, sizeof(ifaddrmsg), addrs));
    // Addresses are joined to links by index. One whose link was not in the first dump, such as an
    // interface added in between, is dropped until the next update.
    for (auto& [index, prefix] : addrs.addresses) {
      for (auto& i : links.links) {
        if (i.index == index) i.addresses.push_back(prefix);
      }
    }
    // Reads files under /sys, so it runs before mu_ is taken.
    for (auto& i : links.links) i.type = InterfaceKind(i.name);
    std::lock_guard lock(mu_);
    list_ = std::move(links.links);
    return kit::Ok();
  }

  std::vector<NetworkInterface> Interfaces() const override {
    std::lock_guard lock(mu_);
    return list_;
  }

  std::optional<NetworkInterface> ByName(const std::string& name) override {
    // A hit is answered from the list, which may be old. A miss reads everything again in case the
    // interface is new, so asking for a name that does not exist costs two dumps each time.
    if (auto i = Find([&](const NetworkInterface& x) { return x.name == name; })) return i;
    if (!Update()) return std::nullopt;
    return Find([&](const NetworkInterface& x) { return x.name == name; });
  }

  std::optional<NetworkInterface> ByIndex(int index) override {
    if (auto i = Find([&](const NetworkInterface& x) { return x.index == index; })) return i;
    if (!Update()) return std::nullopt;
    return Find([&](const NetworkInterface& x) { return x.index == index; });
  }

  std::optional<NetworkInterface> ByAddr(const kit::net::IpAddr& addr) const override {
    const kit::net::IpAddr ip = addr.Unmap();
    std::lock_guard lock(mu_);
    for (const auto& i : list_) {
      for (const auto& p : i.addresses) {
        if (p.Addr() == ip) return i;
      }
    }
    for (const auto& i : list_) {
      for (const auto& p : i.addresses) {
        if (p.Contains(ip)) return i;
      }
    }
    return std::nullopt;
  }

  // The interface of the first usable IPv4 default route, from a fresh read of the table.
  kit::Result<std::optional<NetworkInterface>> DefaultRoute() {
    RtnetlinkBatch routes;
    {
      std::lock_guard q(query_mu_);
      KIT_TRY(Dump(socket_.get(), seq_, RTM_GETROUTE, AF_INET, sizeof(rtmsg), routes));
    }
    // The lowest metric comes first, and equal ones keep the kernel's order. With wlan0 at 600 and
    // eth0 at 100, eth0 is tried first, and wlan0 is taken if eth0 is down.
    std::stable_sort(routes.default_routes.begin(), routes.default_routes.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& route : routes.default_routes) {
      const int oif = route.first;
      auto i = Find([oif](const NetworkInterface& x) { return x.index == oif; });
      if (i && (i->flags & IFF_UP)) return std::optional<NetworkInterface>(std::move(*i));
    }
    // Having no usable route is a normal result, an empty optional, and not an error.
    return std::optional<NetworkInterface>();
  }

 private:
  template <class Pred>
  std::optional<NetworkInterface> Find(Pred pred) const {
    std::lock_guard lock(mu_);
    for (const auto& i : list_) {
      if (pred(i)) return i;
    }
    return std::nullopt;
  }

  std::mutex query_mu_;  // one request on the socket at a time
  MnlSocket socket_;
  uint32_t seq_ = 0;
  mutable std::mutex mu_;
  std::vector<NetworkInterface> list_;
};

// Owns the wake_ descriptor and the thread that runs Loop. Callbacks run on that thread, except
// those of the first check, which run on the thread that calls Start.
class NetlinkMonitor final : public InterfaceMonitor {
 public:
  NetlinkMonitor(std::shared_ptr<NetlinkFinder> finder, MnlSocket events, int wake,
                 std::chrono::milliseconds settle)
      : finder_(std::move(finder)), events_(std::move(events)), wake_(wake), settle_(settle) {}

  // Close has to come before wake_ is closed, because Loop polls that descriptor.
  ~NetlinkMonitor() override {
    (void)Close();
    ::close(wake_);
  }

  kit::Status Start() override {
    {
      std::lock_guard lock(mu_);
      if (running_ || closed_) return kit::Ok();
      running_ = true;
    }
    // Done before the thread starts, so the default interface is known when Start returns. The
    // event socket is already subscribed, so a change during this check waits there for Loop.
    KIT_TRY(Check(true));
    thread_ = std::thread([this] { Loop(); });
    return kit::Ok();
  }

  kit::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return kit::Ok();
      closed_ = true;
    }
    // An eventfd takes an eight-byte count. Loop never reads it back, so the descriptor stays
    // readable and poll is sure to see it.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    // A callback may call Close on the monitor's own thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return kit::Ok();
  }

  std::optional<NetworkInterface> DefaultInterface() const override {
    std::lock_guard lock(mu_);
    return current_;
  }

  void RegisterCallback(Callback callback) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
  }

 private:
  kit::Status Check(bool first) {
    KIT_TRY(finder_->Update());
    KIT_ASSIGN_OR_RETURN(auto now, finder_->DefaultRoute());
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(mu_);
      // Same means both absent or both present and equal. The test of now comes before Equals, so
      // an empty current_ is not dereferenced.
      bool same = now.has_value() == current_.has_value() && (!now || now->Equals(*current_));
      if (same || (first && !now)) return kit::Ok();
      current_ = now;
      callbacks = callbacks_;
    }
    // Runs on a copy and outside mu_, so a callback can call DefaultInterface or RegisterCallback
    // without a deadlock.
    for (auto& cb : callbacks) cb(now);
    return kit::Ok();
  }

  void Loop() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    const int fd = mnl_socket_get_fd(events_.get());
    bool pending = false;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Each message starts the settle time again. With 500 ms and messages at 0, 200 and 400 ms,
      // one check runs at about 900 ms. With nothing pending, -1 waits without limit.
      int timeout = pending ? static_cast<int>(settle_.count()) : -1;
      int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the events, so a steady run of messages does not put off Close.
      if (fds[1].revents) return;
      if (r == 0) {
        pending = false;
        (void)Check(false);
        continue;
      }
      if (fds[0].revents & POLLIN) {
        // Any routing, address or link message counts as a change; the table is read again
        // once they stop for the settle time. An overrun socket (ENOBUFS) also means changes.
        while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
        }
        pending = true;
      } else if (fds[0].revents) {
        return;
      }
    }
  }

  std::shared_ptr<NetlinkFinder> finder_;
  MnlSocket events_;
  int wake_;
  std::chrono::milliseconds settle_;
  std::thread thread_;
  // Guards the four fields below.
  mutable std::mutex mu_;
  bool running_ = false;
  bool closed_ = false;
  std::optional<NetworkInterface> current_;
  std::vector<Callback> callbacks_;
};

}  // namespace

kit::Result<bool> ParseRtnetlink(std::span<const std::byte> data, uint32_t seq, uint32_t portid,
                                 RtnetlinkBatch& into) {
  // libmnl takes a message length over INT_MAX for a negative one and walks off the data:
  // it gets only the run of messages whose lengths fit.
  size_t fit = 0;
  // Walks the lengths without trusting them. In 36 bytes, a first length of 17 is padded to 20 and
  // leaves 16: a second length of 16 brings fit to 36, while one of 40 ends the walk at 20.
  // Padding is cut off at the end of the data.
  while (data.size() - fit >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data.data() + fit, sizeof(h));
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size() - fit) break;
    fit += std::min<size_t>(MNL_ALIGN(h.nlmsg_len), data.size() - fit);
  }
  // libmnl reads the headers in place: give it an aligned copy.
  std::vector<uint32_t> aligned((fit + 3) / 4);
  if (fit > 0) std::memcpy(aligned.data(), data.data(), fit);
  // Cleared so that a failure that sets no errno is reported as a bad message and not under an
  // older error.
  errno = 0;
  int r = mnl_cb_run(aligned.data(), fit, seq, portid, OnMessage, &into);
  if (r < 0) {
    if (errno == 0) errno = EBADMSG;
    return kit::Fail(SysError("rtnetlink parse"));
  }
  // True when the end of the dump was reached; false tells Dump to receive the next datagram. Data
  // without one whole message also gives false.
  return r == MNL_CB_STOP;
}

kit::Result<InterfaceFinderPtr> NewInterfaceFinder() {
  KIT_ASSIGN_OR_RETURN(auto s, OpenSocket(0));
  return InterfaceFinderPtr(std::make_shared<NetlinkFinder>(std::move(s)));
}

kit::Result<InterfaceMonitorPtr> NewInterfaceMonitor(InterfaceFinderPtr finder,
                                                     std::chrono::milliseconds settle) {
  // The monitor calls DefaultRoute, which NetlinkFinder adds to the interface, so another finder
  // cannot serve.
  auto nf = std::dynamic_pointer_cast<NetlinkFinder>(finder);
  if (!nf) return kit::Fail(kit::Error("interface monitor needs the rtnetlink interface finder"));
  // A socket apart from the finder's, so change messages do not mix with the answers to a dump.
  KIT_ASSIGN_OR_RETURN(auto s, OpenSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                                          RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return kit::Fail(SysError("eventfd"));
  return InterfaceMonitorPtr(
      std::make_shared<NetlinkMonitor>(std::move(nf), std::move(s), wake, settle));
}

uint8_t InterfaceKind(const std::string& name) {
  // The name becomes part of a path, and these names would lead out of the interface's own
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return static_cast<uint8_t>(constant::InterfaceType::kOther);
  }
  const std::string base = "/sys/class/net/" + name;
  // Tested before the type file, since a Wi-Fi interface also reports type 1 there and would pass
  // for ethernet.
  if (::access((base + "/wireless").c_str(), F_OK) == 0 ||
      ::access((base + "/phy80211").c_str(), F_OK) == 0) {
    return static_cast<uint8_t>(constant::InterfaceType::kWIFI);
  }
  std::ifstream type(base + "/type");
  int arp = 0;
  // ARPHRD_ETHER: wired ethernet (and virtual links that look like it).
  if (type >> arp && arp == 1) return static_cast<uint8_t>(constant::InterfaceType::kEthernet);
  return static_cast<uint8_t>(constant::InterfaceType::kOther);
}

}  // namespace pelorix::route::network
