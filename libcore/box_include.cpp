// The protocol types of this build, registered afresh for every instance.
#include "libcore/box.h"
#include "pelorix/protocol/anytls/anytls.h"
#include "pelorix/protocol/block/block.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/direct/inbound.h"
#include "pelorix/protocol/dns/dns.h"
#include "pelorix/protocol/group/selector.h"
#include "pelorix/protocol/http/http.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/redirect/redirect.h"
#include "pelorix/protocol/shadowsocks/shadowsocks.h"
#include "pelorix/protocol/shadowtls/shadowtls.h"
#include "pelorix/protocol/socks/socks.h"
#include "pelorix/protocol/ssh/ssh.h"
#include "pelorix/protocol/tor/tor.h"
#include "pelorix/protocol/trojan/trojan.h"
#include "pelorix/protocol/tun/tun.h"
#include "pelorix/protocol/vless/vless.h"
#include "pelorix/protocol/vmess/vmess.h"
#include "pelorix/protocol/wireguard/wireguard.h"

namespace libcore {

// Builds a new registry on each call, so instances share no registration state through it.
// NewPelorixInstance puts the result into the context it uses both to decode the configuration and
// to create the box, so a new protocol's registration belongs here, before the return.
std::shared_ptr<pelorix::adapter::inbound::Registry> InboundRegistry() {
  auto r = std::make_shared<pelorix::adapter::inbound::Registry>();
  pelorix::protocol::mixed::RegisterInbound(*r);
  pelorix::protocol::socks::RegisterInbound(*r);
  pelorix::protocol::http::RegisterInbound(*r);
  pelorix::protocol::tun::RegisterInbound(*r);
  pelorix::protocol::direct::RegisterInbound(*r);
  pelorix::protocol::redirect::RegisterInbound(*r);
  return r;
}

// Filled separately from the inbound registry: direct, socks and http are registered in both,
// because registering one side does not add the other. A protocol that works both ways needs a
// call in each function.
std::shared_ptr<pelorix::adapter::outbound::Registry> OutboundRegistry() {
  auto r = std::make_shared<pelorix::adapter::outbound::Registry>();
  pelorix::protocol::direct::RegisterOutbound(*r);
  pelorix::protocol::block::RegisterOutbound(*r);
  pelorix::protocol::dns::RegisterOutbound(*r);
  pelorix::protocol::socks::RegisterOutbound(*r);
  pelorix::protocol::http::RegisterOutbound(*r);
  pelorix::protocol::shadowsocks::RegisterOutbound(*r);
  pelorix::protocol::shadowtls::RegisterOutbound(*r);
  pelorix::protocol::trojan::RegisterOutbound(*r);
  pelorix::protocol::vless::RegisterOutbound(*r);
  pelorix::protocol::vmess::RegisterOutbound(*r);
  pelorix::protocol::anytls::RegisterOutbound(*r);
  pelorix::protocol::ssh::RegisterOutbound(*r);
  pelorix::protocol::tor::RegisterOutbound(*r);
  // WireGuard is registered here as an outbound and again in EndpointRegistry as an endpoint; a
  // change to one registration leaves the other as it was.
  pelorix::protocol::wireguard::RegisterOutbound(*r);
  pelorix::protocol::group::RegisterOutbounds(*r);
  return r;
}

// WireGuard is the one endpoint type registered here.
std::shared_ptr<pelorix::adapter::endpoint::Registry> EndpointRegistry() {
  auto r = std::make_shared<pelorix::adapter::endpoint::Registry>();
  pelorix::protocol::wireguard::RegisterEndpoint(*r);
  return r;
}

// Unlike the other three, this list is not kept here: the platform's own factory supplies the
// registry, so DNS transports are not added by a line in this function's style of registration
// calls.
std::shared_ptr<pelorix::adapter::DNSTransportRegistry> DNSTransportRegistry() {
  return pelorix::box::NewDNSTransportRegistry();
}

}  // namespace libcore
