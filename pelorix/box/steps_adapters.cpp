// Instance assembly: DNS servers, the configured adapters and the defaults every instance has.
#include "pelorix/adapter/services.h"
#include "pelorix/box/steps.h"
#include "pelorix/dns/router.h"
#include "pelorix/dns/transport/local.h"
#include "pelorix/dns/transport_manager.h"
#include "pelorix/protocol/direct/direct.h"

namespace pelorix::box {

namespace {

// An entry without a tag is named by its zero-based position: the third one becomes "2".
template <class T>
std::string TagOf(const T& o, size_t i) {
  return o.tag.empty() ? std::to_string(i) : o.tag;
}

// Creates one adapter per configuration entry, tagged by its "tag" or its index; the first
// failure is returned as "initialize <kind>[i]: ...".
template <class Entry, class Create>
kit::Status CreateEach(const std::vector<Entry>& entries, std::string_view kind, Create create) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Stops at the first failure and leaves the entries created before it in place. The message
    // uses the position even for a tagged entry, so a failing third outbound reads "initialize
    // outbound[2]: ...".
    if (auto st = create(e, TagOf(e, i)); !st) {
      return kit::Fail(kit::Wrapf(st.error(), "initialize {}[{}]", kind, i));
    }
  }
  return kit::Ok();
}

}  // namespace

// Needs the log factory from MakeLogging and the DNS managers from MakeCore. The servers are
// created before the rules are given to the router, and a server that fails ends the step before
// the rules are looked at.
kit::Status Box::Steps::MakeDNS(Box& b, const option::DNSOptions& dns) {
  auto& f = *b.log_factory_;
  KIT_TRY(CreateEach(dns.raw.servers, "DNS server", [&](const auto& e, const std::string& tag) {
    // The logger name joins type and tag: a first server of type "udp" without a tag logs as
    // "dns/udp[0]".
    return b.dns_transport_->Create(b.ctx_, f.NewLogger("dns/" + e.type + "[" + tag + "]"), tag,
                                    e.type, e.options);
  }));
  if (auto st = b.dns_router_->Initialize(dns.raw.rules); !st) {
    return kit::Fail(kit::Wrapf(st.error(), "initialize dns router"));
  }
  return kit::Ok();
}

// Endpoints, inbounds, outbounds and services, in that order.
kit::Status Box::Steps::MakeAdapters(Box& b, const option::Options& c) {
  auto& f = *b.log_factory_;
  auto name = [](std::string_view kind, const std::string& type, const std::string& tag) {
    return std::string(kind) + "/" + type + "[" + tag + "]";
  };
  KIT_TRY(CreateEach(c.endpoints, "endpoint", [&](const auto& e, const std::string& tag) {
    // Endpoints and outbounds are created with a context extended by their own tag as the
    // outbound. Inbounds and services get the instance's context as it is.
    auto [ectx, md] = adapter::ExtendContext(b.ctx_);
    md->outbound = tag;
    return b.endpoint_->Create(ectx, b.router_.get(), f.NewLogger(name("endpoint", e.type, tag)),
                               tag, e.type, e.options);
  }));
  KIT_TRY(CreateEach(c.inbounds, "inbound", [&](const auto& e, const std::string& tag) {
    return b.inbound_->Create(b.ctx_, b.router_.get(), f.NewLogger(name("inbound", e.type, tag)),
                              tag, e.type, e.options);
  }));
  KIT_TRY(CreateEach(c.outbounds, "outbound", [&](const auto& e, const std::string& tag) {
    auto [ectx, md] = adapter::ExtendContext(b.ctx_);
    md->outbound = tag;
    return b.outbound_->Create(ectx, b.router_.get(), f.NewLogger(name("outbound", e.type, tag)),
                               tag, e.type, e.options);
  }));
  KIT_TRY(CreateEach(c.services, "service", [&](const auto& e, const std::string& tag) {
    return b.service_->Create(b.ctx_, f.NewLogger(name("service", e.type, tag)), tag, e.type,
                              e.options);
  }));
  return kit::Ok();
}

// The local DNS transport and the "direct" outbound every instance has.
kit::Status Box::Steps::MakeDefaults(Box& b) {
  auto& f = *b.log_factory_;
  auto local =
      dns::transport::local::NewFallbackTransport(b.ctx_, f.NewLogger("dns/local"), "local", {});
  if (!local) return kit::Fail(kit::Wrapf(local.error(), "create the local DNS transport"));
  b.dns_transport_->Initialize(*local);
  b.outbound_->Initialize(
      [ctx = b.ctx_, router = b.router_.get(),
       logger = f.NewLogger("outbound/direct")]() -> kit::Result<adapter::OutboundPtr> {
        auto o = protocol::direct::NewOutbound(ctx, router, logger, "direct", {});
        if (!o) return kit::Fail(o.error());
        return adapter::OutboundPtr(*o);
      });
  return kit::Ok();
}

}  // namespace pelorix::box
