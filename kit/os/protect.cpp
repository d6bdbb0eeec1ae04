/*
 * Holds one process-wide routing mark in an atomic and sets it on sockets with SO_MARK; while the
 * mark is 0, Protect succeeds without touching the socket.
 */
#include "kit/os/protect.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "kit/os/netlink.h"

namespace kit::os {

namespace {
std::atomic<uint32_t> g_mark{0};
}

void SetProtectMark(uint32_t mark) { g_mark.store(mark); }
uint32_t ProtectMark() { return g_mark.load(); }

Status Protect(int fd) {
  // Read once, so the value tested is the value set.
  uint32_t mark = g_mark.load();
  if (mark == 0) return kit::Ok();
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return kit::Fail(netlink::SysError("set routing mark", errno));
  }
  return kit::Ok();
}

}  // namespace kit::os
