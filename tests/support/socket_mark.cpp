/*
 * Finds one of this process's sockets by its local address and reads an integer option from it.
 * SocketOptionAt walks the open descriptors and compares each socket's LocalText with the wanted
 * text; SocketMarkAt is that search with SO_MARK. Addresses are compared as strings, so callers
 * must spell them the way inet_ntop does.
 */
#include "tests/support/socket_mark.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace qv::testing {

namespace {

// "ip:port" of a socket's local address, "" when it has none of the IP families.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const std::string port = std::to_string(ntohs(a->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof(ip));
      return std::string(ip) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    return "[" + std::string(ip) + "]:" + port;
  }
  return "";
}

}  // namespace

std::optional<uint32_t> SocketMarkAt(const std::string& local) {
  auto mark = SocketOptionAt(local, SOL_SOCKET, SO_MARK);
  if (!mark) return std::nullopt;
  return static_cast<uint32_t>(*mark);
}

std::optional<int> SocketOptionAt(const std::string& local, int level, int option) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<int> found;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this scan itself opened.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (LocalText(static_cast<int>(fd)) != local) continue;
    int value = 0;
    socklen_t len = sizeof(value);
    // The search ends at the first matching socket, even when reading the option fails; the result
    // is then empty.
    if (::getsockopt(static_cast<int>(fd), level, option, &value, &len) == 0) found = value;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace qv::testing
