// A platform instance for outbound tests: a mixed inbound on a free loopback port whose route
// ends at the outbound tagged "proxy"; and a DNS query sent through an outbound's packet
// connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/box/box.h"

namespace qv::testing {

class ProxyInstance {
 public:
  // `outbounds`: the JSON objects of the "outbounds" list, comma-separated. `start` false: the
  // instance is only built (its outbounds constructed), not started. `runtime`: the instance's
  // loops (null: loops of its own, which it keeps until it is destroyed).
  static kit::Result<std::unique_ptr<ProxyInstance>> Start(
      const std::string& outbounds, const std::function<pelorix::box::Registries()>& registries,
      bool start = true, std::shared_ptr<kit::async::Runtime> runtime = nullptr);
  ~ProxyInstance();
  uint16_t Port() const { return port_; }
  pelorix::adapter::OutboundPtr Proxy() const;
  pelorix::box::Box& Box() const { return *box_; }

 private:
  ProxyInstance() = default;
  std::shared_ptr<pelorix::box::Box> box_;
  uint16_t port_ = 0;
};

// Registries with the mixed inbound and the direct outbound; callers add their own types.
pelorix::box::Registries BaseRegistries();
// BaseRegistries with the outbound types that `outbounds` register (each protocol's
// RegisterOutbound), for ProxyInstance::Start.
std::function<pelorix::box::Registries()> RegistriesWith(
    std::vector<void (*)(pelorix::adapter::outbound::Registry&)> outbounds);

// A query for a.test.example (type A, id 0x1234) to `dns` through `proxy`; the answer.
kit::Result<std::string> QueryThrough(const pelorix::adapter::OutboundPtr& proxy,
                                      const kit::net::Socksaddr& dns);
// The same query over a connected UDP dial ("udp" DialContext) of `proxy`.
kit::Result<std::string> QueryThroughStream(const pelorix::adapter::OutboundPtr& proxy,
                                            const kit::net::Socksaddr& dns);
// The unbound lines that answer a.test.example with 192.0.2.7.
std::vector<std::string> TestZoneLines();
// True when `answer` answers that query with that address.
bool IsTestAnswer(const std::string& answer);

}  // namespace qv::testing
