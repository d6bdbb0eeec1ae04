/*
 * Finds the program behind a local socket in three steps: the kernel's socket diagnostics give the
 * inode and user, a walk through /proc finds a process with that inode open, and the process's exe
 * link gives the path. LinuxSearcher chains the steps and still returns the user when a later one
 * fails. They are separate looks at a changing system, so a socket or process can vanish in
 * between. Within the first step, one Found collects candidates across the IPv4 and IPv6 dumps, so
 * the best of both wins.
 */
#include "pelorix/common/process/process.h"

#include <dirent.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kit/os/netlink.h"
#include "pelorix/adapter/errors.h"

namespace pelorix::common::process {

// Allocated once and never freed, so the reference stays valid while other static objects are
// destroyed.
const kit::Error& ErrProcessNotFound = *new kit::Error("process not found");

namespace {

// One local address and port can belong to several sockets: connections to other peers, and
// closed ones lingering in TIME_WAIT without an owner (inode 0). The best one wins: a live
// socket over a lingering one, and one connected to the expected peer over both.
struct Candidate {
  SocketOwner owner;
  int rank = -1;
  void Offer(const SocketOwner& o, int r) {
    // Strictly greater, so the first of equal candidates stays. Starting from -1 lets even a
    // lingering socket of rank 0 be taken.
    if (r > rank) owner = o, rank = r;
  }
  std::optional<SocketOwner> Get() const {
    return rank >= 0 ? std::optional<SocketOwner>(owner) : std::nullopt;
  }
};

// Kept apart so that an exact address of any rank comes before a socket bound to the unspecified
// address.
struct Found {
  Candidate exact;
  Candidate unspecified;
};

// The kernel gives addresses in network byte order, so the bytes are copied unchanged; IPv4 uses
// just the first of the four words.
kit::net::IpAddr DiagAddr(uint8_t family, const uint32_t* raw) {
  if (family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), raw, 4);
    return kit::net::IpAddr(boost::asio::ip::address_v4(b));
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), raw, 16);
  return kit::net::IpAddr(boost::asio::ip::address_v6(b));
}

kit::Status Scan(kit::os::netlink::Socket& nl, uint8_t family, uint8_t protocol,
                 const kit::net::IpAddr& want, uint16_t port, const kit::net::Socksaddr& peer,
                 Found& found) {
  return nl.Dump(
      [&](nlmsghdr* nlh) {
        nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
        auto* req = static_cast<inet_diag_req_v2*>(
            mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
        req->sdiag_family = family;
        req->sdiag_protocol = protocol;
        // Every state bit is set, so sockets in TIME_WAIT and unconnected ones are listed too.
        req->idiag_states = ~0u;
      },
      [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
          return;
        }
        const auto* m = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
        if (ntohs(m->id.idiag_sport) != port) return;
        kit::net::IpAddr local = DiagAddr(m->idiag_family, m->id.idiag_src).Unmap();
        SocketOwner owner{m->idiag_inode, m->idiag_uid};
        int rank = owner.inode != 0 ? 1 : 0;
        // A lingering socket stays at rank 0 even when its peer matches, because it has no process
        // to find.
        if (rank && peer.IsIp() && ntohs(m->id.idiag_dport) == peer.Port() &&
            DiagAddr(m->idiag_family, m->id.idiag_dst).Unmap() == peer.Addr().Unmap()) {
          rank = 2;
        }
        if (local == want) {
          found.exact.Offer(owner, rank);
        } else if (local.IsUnspecified()) {
          found.unspecified.Offer(owner, rank);
        }
      });
}

}  // namespace

kit::Result<SocketOwner> FindSocket(const std::string& network, const kit::net::Socksaddr& source,
                                    const kit::net::Socksaddr& peer) {
  uint8_t protocol;
  if (network == "tcp") {
    protocol = IPPROTO_TCP;
  } else if (network == "udp") {
    protocol = IPPROTO_UDP;
  } else {
    return kit::Fail(adapter::ErrInvalidArgument);
  }
  KIT_ASSIGN_OR_RETURN(auto nl, kit::os::netlink::Socket::Open(NETLINK_SOCK_DIAG));
  const kit::net::IpAddr want = source.Addr().Unmap();
  Found found;
  // An IPv4 peer of a dual-stack socket is listed under IPv6 in its mapped form.
  if (want.Is4()) KIT_TRY(Scan(*nl, AF_INET, protocol, want, source.Port(), peer, found));
  // Nothing outranks 2, so a connected match saves the second dump. An IPv6 source arrives here
  // with rank -1 and is always scanned.
  if (found.exact.rank < 2) {
    KIT_TRY(Scan(*nl, AF_INET6, protocol, want, source.Port(), peer, found));
  }
  if (auto exact = found.exact.Get()) return *exact;
  // For TCP a socket on the unspecified address would be a listener, not the connection asked
  // about.
  if (auto any = found.unspecified.Get(); protocol == IPPROTO_UDP && any) return *any;
  return kit::Fail(ErrProcessNotFound);
}

kit::Result<uint32_t> FindPid(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // If /proc cannot be opened, the iterator equals the end and the lookup ends as not found.
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_dir = proc.path().string() + "/fd";
    DIR* d = ::opendir(fd_dir.c_str());
    // The process may have exited, or its descriptors may be closed to this user. Such processes
    // are skipped, so "not found" can also mean "not permitted".
    if (!d) continue;
    bool hit = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
      // readlinkat adds no terminating zero, so the length is compared before the bytes. The
      // longest text is 8 + 20 + 1 = 29 characters, which fits in `link`.
      if (n == static_cast<ssize_t>(want.size()) && std::memcmp(link, want.data(), want.size()) == 0) {
        hit = true;
        break;
      }
    }
    ::closedir(d);
    if (hit) return static_cast<uint32_t>(std::stoul(name));
  }
  return kit::Fail(ErrProcessNotFound);
}

kit::Result<std::string> ExecPath(uint32_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return kit::Fail(kit::Error("read executable path: " + ec.message(), ec));
  return p.string();
}

namespace {

class LinuxSearcher final : public adapter::ProcessSearcher {
 public:
  kit::Result<adapter::ProcessInfo> FindProcessInfo(const adapter::ContextPtr&,
                                                    const std::string& network,
                                                    const kit::net::Socksaddr& source,
                                                    const kit::net::Socksaddr& destination) override {
    KIT_ASSIGN_OR_RETURN(SocketOwner owner, FindSocket(network, source, destination));
    adapter::ProcessInfo info;
    info.user_id = static_cast<int32_t>(owner.uid);
    // A socket without an owning process (closing) still tells its user.
    auto pid = FindPid(owner.inode);
    if (!pid) return info;
    // An unreadable link leaves the path empty and is not an error.
    if (auto path = ExecPath(*pid)) info.process_path = *path;
    return info;
  }
};

}  // namespace

adapter::ProcessSearcherPtr NewSearcher() { return std::make_shared<LinuxSearcher>(); }

}  // namespace pelorix::common::process
