// The base record every DNS transport embeds: type, tag, the servers it depends on and the
// strategy and client subnet of a server upgraded from the legacy address form.
#pragma once

#include <string>
#include <vector>

#include "kit/net/addr.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/dns/client.h"
#include "pelorix/option/dns.h"

namespace pelorix::dns::transport {

using adapter::ContextPtr;
using adapter::DNSMsgPtr;
using adapter::StartStage;
using adapter::Task;
using log::ContextLoggerPtr;

class TransportAdapter : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  TransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies,
                   uint8_t strategy = 0, kit::net::Prefix client_subnet = {})
      : type_(std::move(type)),
        tag_(std::move(tag)),
        dependencies_(std::move(dependencies)),
        strategy_(strategy),
        client_subnet_(std::move(client_subnet)) {}

  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  uint8_t LegacyStrategy() const override { return strategy_; }
  kit::net::Prefix LegacyClientSubnet() const override { return client_subnet_; }

 private:
  std::string type_;
  std::string tag_;
  std::vector<std::string> dependencies_;
  uint8_t strategy_;
  kit::net::Prefix client_subnet_;
};

// The parts of the base record, as the three constructors fill them.
struct AdapterFields {
  std::string type;
  std::string tag;
  std::vector<std::string> dependencies;
  uint8_t strategy = 0;
  kit::net::Prefix client_subnet;
};

AdapterFields NewTransportAdapter(std::string type, std::string tag,
                                  std::vector<std::string> dependencies);
// Dependencies: the dial options' domain_resolver server when present and not empty.
AdapterFields NewTransportAdapterWithLocalOptions(std::string type, std::string tag,
                                                  const option::LocalDNSServerOptions& options);
// As above, followed by the legacy address resolver when not empty.
AdapterFields NewTransportAdapterWithRemoteOptions(std::string type, std::string tag,
                                                   const option::RemoteDNSServerOptions& options);

// kit::url <-> kit::net address forms (options records use the former, the adapters the
// latter).
kit::net::IpAddr ToNetAddr(const kit::url::Addr& addr);
kit::url::Addr ToUrlAddr(const kit::net::IpAddr& addr);
kit::net::Prefix ToNetPrefix(const kit::url::Prefix& prefix);
kit::url::Prefix ToUrlPrefix(const kit::net::Prefix& prefix);

}  // namespace pelorix::dns::transport
