// Process lookup: which program on this computer owns the local end of a connection, so that
// routing rules can match on the process. On Linux the socket comes from the kernel's socket
// diagnostics (netlink), its owner from /proc; the macOS socket-list records are read by pure
// functions kept beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "pelorix/adapter/process_searcher.h"

namespace pelorix::common::process {

// "process not found"
extern const kit::Error& ErrProcessNotFound;

struct SocketOwner {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// The socket whose local address and port are `source` ("tcp" or "udp"; any other network is
// the invalid-argument error). UDP falls back to a socket bound to the unspecified address on
// that port. Where several sockets share that address, a live one comes before one closed and
// lingering, and one connected to `peer` (when it is an address) before both.
kit::Result<SocketOwner> FindSocket(const std::string& network, const kit::net::Socksaddr& source,
                                    const kit::net::Socksaddr& peer = {});
// The process holding a descriptor of the socket with `inode`.
kit::Result<uint32_t> FindPid(uint64_t inode);
// /proc/<pid>/exe.
kit::Result<std::string> ExecPath(uint32_t pid);

// The searcher the router uses.
adapter::ProcessSearcherPtr NewSearcher();

// ---- macOS socket lists (net.inet.tcp.pcblist_n, net.inet.udp.pcblist_n) ----

// The record size for a kernel release text ("23.1.0"): 408 from release 22 on, else 384
// (also when unreadable); TCP records are 208 bytes longer.
size_t DarwinRecordSize(std::string_view kern_osrelease, bool tcp);

// The process number of the record whose local address and port are the given ones; for UDP,
// the last record bound to the unspecified address on the port otherwise. None: not found.
std::optional<uint32_t> FindDarwinPcb(std::span<const uint8_t> list, size_t record_size,
                                      bool udp, const kit::net::IpAddr& addr, uint16_t port);

}  // namespace pelorix::common::process
