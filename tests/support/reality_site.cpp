/*
 * Runs a small TLS site on loopback and prepares the server options that point REALITY at it.
 * Start makes the key pair and the site's TLS configuration, opens the listener and spawns Serve,
 * which gives each accepted connection its own Visit. The options then take the listener's actual
 * port and the private key, while the public key is kept for clients. Close closes the listener,
 * which ends the accept loop; visits under way last until their client leaves.
 */
#include "tests/support/reality_site.h"

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/crypto/hpke.h"
#include "pelorix/common/tls/server.h"
#include "tests/support/generated.h"

namespace qv::testing {

namespace {

// One connection to the site: the handshake, then whatever comes is read and dropped until
// the client leaves.
kit::async::Task<void> Visit(kit::net::ConnPtr raw, pelorix::common::tls::ServerConfigPtr tls) {
  auto t =
      co_await pelorix::common::tls::ServerHandshake(kit::async::Context::Background(), raw, tls);
  if (!t) {
    // Without a TLS connection there is nothing else to close, so the raw one is closed directly.
    raw->Close();
    co_return;
  }
  std::byte buf[4096];
  while (co_await (*t)->Read(buf)) {
  }
  (*t)->Close();
}

kit::async::Task<void> Serve(kit::net::TcpListenerPtr ln,
                             pelorix::common::tls::ServerConfigPtr tls) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    // Each visit runs by itself, so a client that is slow in its handshake does not hold up the
    // next accept.
    kit::async::Spawn(co_await boost::asio::this_coro::executor, Visit(*c, tls));
  }
}

}  // namespace

kit::Result<std::unique_ptr<RealitySite>> RealitySite::Start(boost::asio::any_io_executor ex,
                                                             const std::string& server_name,
                                                             const std::string& short_id) {
  KIT_ASSIGN_OR_RETURN(auto keys, kit::crypto::hpke::GenerateKeyPair());
  pelorix::option::InboundTLSOptions site_tls;
  site_tls.enabled = true;
  site_tls.insecure = true;  // a certificate made for the site
  KIT_ASSIGN_OR_RETURN(auto tls, pelorix::common::tls::NewServer(kit::async::Context::Background(),
                                                                 nullptr, site_tls));
  // Port 0 means the system picks one; the options below read it back from the listener, which
  // must therefore exist first.
  KIT_ASSIGN_OR_RETURN(
      auto ln, kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0)));
  std::unique_ptr<RealitySite> out(new RealitySite());
  // The listener is shared with the Serve coroutine, and this handle is what lets Close stop it.
  out->site_ = ln;
  kit::async::Spawn(ex, Serve(ln, tls));
  out->options_.enabled = true;
  out->options_.server_name = server_name;
  out->options_.reality = pelorix::option::InboundRealityOptions{};
  out->options_.reality->enabled = true;
  // This and `public_key_` must come from the same pair, or a client using PublicKey() would not
  // be recognised.
  out->options_.reality->private_key = Base64Url(keys.private_key);
  out->options_.reality->handshake.server.server = "127.0.0.1";
  out->options_.reality->handshake.server.server_port = ln->Addr().Port();
  out->options_.reality->short_id = {short_id};
  out->public_key_ = Base64Url(keys.public_key);
  return out;
}

RealitySite::~RealitySite() { Close(); }

void RealitySite::Close() {
  if (site_) site_->Close();
}

}  // namespace qv::testing
