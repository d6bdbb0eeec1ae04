/*
 * Carries out one netlink request at a time over libmnl. Request, Query and Dump differ in their
 * flags and in whether answers are passed on; all go through Exchange, which lets the caller fill
 * the message, sends it and reads until the kernel ends the answer. The socket's one buffer serves
 * both request and replies, so a message handed to a callback must be copied if it is to be kept.
 */
#include "kit/os/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kit::os::netlink {

// The error keeps the errno value as its code, so callers can test for a particular one and not
// only print the text.
kit::Error SysError(const char* op, int err) {
  return kit::Error(std::string(op) + ": " + std::strerror(err),
                    std::error_code(err, std::generic_category()));
}

Result<std::unique_ptr<Socket>> Socket::Open(int protocol) {
  mnl_socket* s = mnl_socket_open2(protocol, SOCK_CLOEXEC);
  if (!s) return kit::Fail(SysError("open netlink socket", errno));
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing the socket may overwrite errno.
    int err = errno;
    mnl_socket_close(s);
    return kit::Fail(SysError("bind netlink socket", err));
  }
  return std::unique_ptr<Socket>(new Socket(s));
}

Socket::~Socket() { mnl_socket_close(s_); }

namespace {

struct DumpState {
  const std::function<void(const nlmsghdr*)>* each;
};

int OnMessage(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (st->each && *st->each) (*st->each)(nlh);
  return MNL_CB_OK;
}

}  // namespace

Status Socket::Request(const std::function<void(nlmsghdr*)>& build) {
  return Exchange(build, NLM_F_ACK, nullptr);
}

Status Socket::Query(const std::function<void(nlmsghdr*)>& build,
                     const std::function<void(const nlmsghdr*)>& each) {
  return Exchange(build, NLM_F_ACK, &each);
}

Status Socket::Dump(const std::function<void(nlmsghdr*)>& build,
                    const std::function<void(const nlmsghdr*)>& each) {
  // A dump asks for no acknowledgement: the kernel ends it with a done message.
  return Exchange(build, NLM_F_DUMP, &each);
}

Status Socket::Exchange(const std::function<void(nlmsghdr*)>& build, uint16_t flags,
                        const std::function<void(const nlmsghdr*)>* each) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  build(nlh);
  // Added after build has run, so flags it set, such as NLM_F_CREATE, are kept.
  nlh->nlmsg_flags |= NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(s_, nlh, nlh->nlmsg_len) < 0) {
    return kit::Fail(SysError("netlink send", errno));
  }
  const unsigned portid = mnl_socket_get_portid(s_);
  DumpState st{each};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s_, buf_.data(), buf_.size());
    if (n < 0) return kit::Fail(SysError("netlink receive", errno));
    // Replies must carry this sequence number and port id, or libmnl reports an error. An error
    // sent by the kernel also arrives here as MNL_CB_ERROR with errno set.
    int r = mnl_cb_run(buf_.data(), static_cast<size_t>(n), seq_, portid,
                       each ? OnMessage : nullptr, &st);
    if (r == MNL_CB_ERROR) return kit::Fail(SysError("netlink", errno));
    // The acknowledgement or the end of a dump stops the loop; until then an answer may span
    // several receives.
    if (r == MNL_CB_STOP) return kit::Ok();
  }
}

}  // namespace kit::os::netlink
