// A small rtnetlink request helper over libmnl: one request, waiting for the kernel's answer.
#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/base/error.h"

namespace kit::os::netlink {

kit::Error SysError(const char* op, int err);

// An mnl_attr_parse callback: stores each attribute under its type in `data`, an array of N
// attribute pointers; types beyond it are skipped.
template <size_t N>
int CollectAttr(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (type >= 0 && static_cast<size_t>(type) < N) tb[type] = attr;
  return MNL_CB_OK;
}

class Socket {
 public:
  static Result<std::unique_ptr<Socket>> Open(int protocol);
  ~Socket();
  // Fills a request with `build` (its header type and flags are set by the caller) and sends
  // it with NLM_F_ACK; the kernel's error comes back as the result.
  Status Request(const std::function<void(nlmsghdr*)>& build);
  // Request, calling `each` for every answer message before the acknowledgement (a get).
  Status Query(const std::function<void(nlmsghdr*)>& build,
               const std::function<void(const nlmsghdr*)>& each);
  // Sends a dump request and calls `each` for every answer message.
  Status Dump(const std::function<void(nlmsghdr*)>& build,
              const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit Socket(mnl_socket* s) : s_(s) {}
  Status Exchange(const std::function<void(nlmsghdr*)>& build, uint16_t flags,
                  const std::function<void(const nlmsghdr*)>* each);
  mnl_socket* s_;
  uint32_t seq_ = 0;
  std::vector<char> buf_ = std::vector<char>(65536);
};

}  // namespace kit::os::netlink
