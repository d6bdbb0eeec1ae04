// The steps that assemble an instance, in the order Box::New takes them. Each step fills parts
// of the instance or fails with the error Box::New returns.
#pragma once

#include "pelorix/box/box.h"

namespace pelorix::box {

struct Box::Steps {
  struct Found {
    std::shared_ptr<adapter::EndpointRegistry> endpoint;
    std::shared_ptr<adapter::InboundRegistry> inbound;
    std::shared_ptr<adapter::OutboundRegistry> outbound;
    std::shared_ptr<adapter::DNSTransportRegistry> dns;
    std::shared_ptr<adapter::ServiceRegistry> service;
  };

  // The registries the decoding context carries.
  static kit::Result<Found> FindRegistries(const Registries& r);

  // The connection tracker every outbound dialer of the instance reports to.
  static void MakeTracker(Box& b);
  // The memory guard over the tracker, when the debug options switch it on.
  static void MakeMemoryGuard(Box& b, const option::DebugOptions& debug);

  static kit::Status MakeLogging(Box& b, const option::Options& c,
                                 std::shared_ptr<log::PlatformWriter> writer,
                                 const log::Writer& log_writer, bool observable);

  // The debug server (a failure is only logged) and the certificate store.
  static kit::Status MakeSupport(Box& b, const option::Options& c,
                                 const option::DebugOptions& debug);

  // The managers, the DNS router, the network and connection managers and the router, each
  // registered as a service of the instance.
  static kit::Status MakeCore(Box& b, const Found& r, const option::RouteOptions& route,
                              const option::DNSOptions& dns);

  static kit::Status MakeDNS(Box& b, const option::DNSOptions& dns);

  // Endpoints, inbounds, outbounds and services, in that order.
  static kit::Status MakeAdapters(Box& b, const option::Options& c);

  // The local DNS transport and the "direct" outbound every instance has.
  static kit::Status MakeDefaults(Box& b);
};

}  // namespace pelorix::box
