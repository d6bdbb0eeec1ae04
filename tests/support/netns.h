// Network namespaces for tests: create them, link them with a veth pair, run commands or code
// inside, and always tear them down. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and `ip`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace qv::testing {

// Empty when namespaces can be made here; otherwise why not (for GTEST_SKIP).
std::string NetNsUnavailableReason();

class NetNs {
 public:
  // A fresh namespace with its loopback interface up.
  static kit::Result<std::unique_ptr<NetNs>> Create();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }
  // Runs a program inside the namespace (`ip netns exec`), failing unless it exits with 0.
  kit::Result<std::string> Run(const std::vector<std::string>& argv) const;
  // Runs `fn` on a new thread that has entered the namespace, and waits for it. Sockets made
  // there belong to the namespace.
  kit::Status RunInside(const std::function<void()>& fn) const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Links two namespaces with a veth pair and gives each end an address ("10.0.0.1/24") and
// brings it up. The pair disappears with either namespace.
kit::Status LinkVeth(const NetNs& a, const std::string& addr_a, const NetNs& b,
                     const std::string& addr_b);

}  // namespace qv::testing
