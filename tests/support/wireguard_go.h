// Debian's wireguard-go as a test and benchmark peer: an interface run by wireguard-go inside a
// network namespace, configured with wg, and nginx sites kept by a thread living in a namespace.
// Everything ends with the objects.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/error.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace qv::testing {

class WireGuardGo {
 public:
  // Starts wireguard-go for interface `ifname` (unique per test) inside `ns`, gives it the
  // private key (standard base64), `listen_port` (0: none), the interface address and brings
  // it up.
  static kit::Result<std::unique_ptr<WireGuardGo>> Start(const NetNs& ns, std::string ifname,
                                                         const std::string& private_key,
                                                         uint16_t listen_port,
                                                         const std::string& address);
  ~WireGuardGo();
  // Runs `wg set <ifname> <args...>`.
  kit::Status Set(const std::vector<std::string>& args) const;
  const std::string& Interface() const { return ifname_; }
  std::string Log() const;
  // The wireguard-go process (for the CPU time it spends).
  pid_t Pid() const { return pid_; }

 private:
  WireGuardGo(const NetNs& ns, std::string ifname, TempDir dir)
      : ns_(ns), ifname_(std::move(ifname)), dir_(std::move(dir)) {}
  const NetNs& ns_;
  std::string ifname_;
  TempDir dir_;
  pid_t pid_ = 0;
};

// wireguard-go as the far end of a tunnel: two fresh namespaces linked by a veth (of the
// /24 `subnet`, such as "10.79.0": ".1" is ours, ".2" the peer's) and wireguard-go in the
// peer's on `ifname`, port 51820, address 10.9.0.1/24, whose one peer is `our_public_key`
// (standard base64) with `peer_args` (the words of `wg set` after the key). Everything ends
// with the object, wireguard-go first.
struct WireGuardGoPeer {
  static kit::Result<std::unique_ptr<WireGuardGoPeer>> Start(
      const std::string& subnet, const std::string& ifname, const std::string& their_private_key,
      const std::string& our_public_key,
      const std::vector<std::string>& peer_args = {"allowed-ips", "10.9.0.2/32"});

  std::unique_ptr<NetNs> ours;
  std::unique_ptr<NetNs> theirs;
  std::unique_ptr<WireGuardGo> go;
};

// nginx on every address of a namespace, serving its folder "www"; it belongs to a thread that
// lives inside the namespace until the keeper is destroyed.
class NsSite {
 public:
  NsSite(const NetNs& ns);
  ~NsSite();
  bool Ok() const { return peer_ != nullptr; }
  uint16_t Port() const { return peer_ ? peer_->Port() : 0; }
  // The folder served, open to nginx's workers.
  std::string Www() const;

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::unique_ptr<Peer> peer_;
};

}  // namespace qv::testing
