// A QRVN-V3 server and a client loop in two network namespaces joined by a veth pair: the
// server's raw ICMP socket in one, the loop's thread in the other, so that a client made on
// Loop() makes its ICMP socket there and reaches the server over the pair only. Backend
// connections of the server, and anything the caller listens on, stay in the caller's own
// namespace. Everything is torn down with the object.
//
//   IcmpOptions o;
//   o.quic.devices = {device};
//   o.quic.backend = backend_address;          // in the caller's namespace
//   auto pair = V3Pair::Start(o, "10.83.0");   // a /24 of the caller's choice
//   cfg.v2.server = (*pair)->ServerAddress();  // "10.83.0.2:<channel>"; pin Server().PublicKey()
//   auto client = qrvn::v3::Client::New(cfg, (*pair)->Loop());
#pragma once

#include <memory>
#include <string>

#include "kit/async/runtime.h"
#include "tests/qrvn-server/icmp_front.h"

namespace qv::qrvnserver {

class V3Pair {
 public:
  // Needs root and network namespaces. `subnet` is the first three octets of the pair's /24:
  // the client end is .1, the server end .2. `options.netns` is filled in here.
  static kit::Result<std::unique_ptr<V3Pair>> Start(IcmpOptions options, const std::string& subnet);
  ~V3Pair();
  V3Pair(const V3Pair&) = delete;
  V3Pair& operator=(const V3Pair&) = delete;

  // The client loop, whose thread runs in the client namespace.
  kit::async::Executor Loop() const;
  // The server as a V3 client names it: its address on the pair and the channel.
  std::string ServerAddress() const;
  V3IcmpServer& Server() { return *server_; }

 private:
  V3Pair() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<V3IcmpServer> server_;
  std::string server_address_;
};

}  // namespace qv::qrvnserver
