/*
 * Sends DNS queries as HTTPS POST requests, over HTTP/2 where the server agrees to it and over
 * HTTP/1.1 otherwise. NewHTTPS turns the options into a URL, headers, a TLS configuration and a
 * server address. Exchange takes the current wrapper under the lock, and ExchangeHTTPS packs the
 * query, sends it through that wrapper and unpacks the body. The wrapper picks the HTTP version
 * and remembers a server without HTTP/2 in a flag that its clones share. After a timeout Exchange
 * swaps in a clone, so later queries dial anew, while running ones keep the wrapper they hold.
 */
#include "pelorix/dns/transport/https.h"

#include "kit/url/url.h"

namespace pelorix::dns::transport {

// Allocated and never freed, so the reference stays valid while other static objects are destroyed
// at exit.
const kit::Error& ErrFallbackToHTTP1 = *new kit::Error("fallback to HTTP/1.1");

namespace {

// The largest DNS message.
constexpr uint64_t kMaxMessage = 65535;

// The dial function holds its own references to the dialer and the flag, so it does not depend on
// the lifetime of the wrapper that made it.
kit::http::H2TransportPtr NewHTTP2(const std::shared_ptr<common::tls::Dialer>& tls_dialer,
                                   const kit::net::Socksaddr& server,
                                   const std::shared_ptr<std::atomic<bool>>& fallback) {
  kit::http::H2TransportOptions o;
  // The address in the URL is not used: every connection goes to the server address.
  o.dial = [tls_dialer, server, fallback](kit::async::ContextPtr ctx, std::string,
                                          uint16_t) -> Task<kit::Result<kit::net::ConnPtr>> {
    auto conn = co_await tls_dialer->DialTLSContext(ctx, server);
    if (!conn) co_return kit::Fail(conn.error());
    // The TLS handshake decides the protocol. With anything but "h2" the connection is closed
    // rather than handed over, and the HTTP/1.1 client makes its own. The flag is set before the
    // error is returned, so requests that start later skip this attempt.
    if (common::tls::NegotiatedProtocol(**conn) == "h2") co_return std::move(*conn);
    (*conn)->Close();
    fallback->store(true);
    co_return kit::Fail(ErrFallbackToHTTP1);
  };
  return std::make_shared<kit::http::H2Transport>(std::move(o));
}

}  // namespace

HTTPSTransportWrapper::HTTPSTransportWrapper(std::shared_ptr<common::tls::Dialer> tls_dialer,
                                             kit::net::Socksaddr server)
    : tls_dialer_(std::move(tls_dialer)),
      server_(std::move(server)),
      fallback_(std::make_shared<std::atomic<bool>>(false)) {
  http2_ = NewHTTP2(tls_dialer_, server_, fallback_);
  kit::http::ClientOptions o;
  // Like the HTTP/2 dial, this ignores the host and port of the URL and connects to `server`.
  o.dial_tls = [dialer = tls_dialer_, server = server_](
                   kit::async::ContextPtr ctx, std::string,
                   uint16_t) -> Task<kit::Result<kit::net::ConnPtr>> {
    co_return co_await dialer->DialTLSContext(ctx, server);
  };
  // A transport, not a browser: every response comes back as it is.
  o.redirect = kit::http::NoRedirects();
  // Only the TLS settings can make New fail, and none are given.
  http1_ = *kit::http::Client::New(std::move(o));
}

Task<kit::Result<kit::http::Response>> HTTPSTransportWrapper::RoundTrip(ContextPtr ctx,
                                                                        kit::http::Request req) {
  // Nothing here clears the flag: after one fallback, this wrapper and its clones stay with
  // HTTP/1.1.
  if (fallback_->load()) co_return co_await http1_->Do(ctx, std::move(req));
  // Copied beforehand because the HTTP/2 attempt consumes `req`.
  kit::http::Request again = req;
  auto resp = co_await http2_->RoundTrip(ctx, std::move(req));
  // Only the fallback error leads to a second attempt. It comes from the dial, before there is a
  // connection to send on, so the query is not sent twice. Other errors go to the caller as they
  // are.
  if (resp || !kit::Is(resp.error(), ErrFallbackToHTTP1)) co_return resp;
  co_return co_await http1_->Do(ctx, std::move(again));
}

void HTTPSTransportWrapper::CloseIdleConnections() {
  http2_->CloseIdleConnections();
  http1_->CloseIdleConnections();
}

// Makes a new HTTP/2 transport, which has no connections yet, but shares the HTTP/1.1 client and
// the fallback flag. A reset therefore does not forget what was learned about the server.
std::shared_ptr<HTTPSTransportWrapper> HTTPSTransportWrapper::Clone() const {
  std::shared_ptr<HTTPSTransportWrapper> c(new HTTPSTransportWrapper());
  c->tls_dialer_ = tls_dialer_;
  c->server_ = server_;
  c->fallback_ = fallback_;
  c->http1_ = http1_;
  c->http2_ = NewHTTP2(tls_dialer_, server_, fallback_);
  return c;
}

std::shared_ptr<HTTPSTransportWrapper> NewHTTPSTransportWrapper(
    std::shared_ptr<common::tls::Dialer> tls_dialer, kit::net::Socksaddr server) {
  return std::make_shared<HTTPSTransportWrapper>(std::move(tls_dialer), std::move(server));
}

HTTPSTransport::HTTPSTransport(AdapterFields fields, ContextLoggerPtr logger, DNSDialerPtr dialer,
                               std::string destination, kit::http::Header headers,
                               HTTPSTransportWrapperPtr wrapper)
    : TransportAdapter(std::move(fields.type), std::move(fields.tag),
                       std::move(fields.dependencies), fields.strategy,
                       std::move(fields.client_subnet)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      destination_(std::move(destination)),
      headers_(std::move(headers)),
      transport_(std::move(wrapper)) {}

// The detour is set up in the kStart stage alone; the other stages succeed without doing anything.
kit::Status HTTPSTransport::Start(StartStage stage) {
  if (stage != StartStage::kStart) return kit::Ok();
  return dialer_->InitializeDetour();
}

// Leaves a new wrapper in place, so transport_ is never null and an Exchange after Close still
// works. This does not count in Resets.
kit::Status HTTPSTransport::Close() {
  std::lock_guard lock(transport_mu_);
  transport_->CloseIdleConnections();
  transport_ = transport_->Clone();
  return kit::Ok();
}

// Returns a shared reference, so a query can run without the lock and its wrapper lives on when
// another query replaces transport_.
HTTPSTransportWrapperPtr HTTPSTransport::Wrapper() const {
  std::lock_guard lock(transport_mu_);
  return transport_;
}

size_t HTTPSTransport::Resets() const {
  std::lock_guard lock(transport_mu_);
  return resets_;
}

Task<kit::Result<DNSMsgPtr>> HTTPSTransport::Exchange(ContextPtr ctx, DNSMsgPtr message) {
  if (!ctx) ctx = kit::async::Context::Background();
  // Taken before the wrapper is fetched. If a reset happens in between, this query counts as older
  // than it and will not cause another one.
  const auto start = std::chrono::steady_clock::now();
  auto wrapper = Wrapper();
  auto reply = co_await ExchangeHTTPS(ctx, wrapper, message);
  if (reply) co_return reply;
  // Only a timeout hints at a dead connection that still looks open; other errors leave the
  // wrapper alone.
  if (kit::Is(reply.error(), kit::ErrDeadlineExceeded)) {
    // Example: two queries start at 0 s and 1 s, and both time out. The first resets at 5 s; the
    // second finds 5 > 1 and leaves the new wrapper alone. A query that starts at 6 s and times
    // out resets again, since 5 <= 6.
    std::lock_guard lock(transport_mu_);
    // Queries that started before the last reset do not reset again.
    if (transport_reset_at_ <= start) {
      transport_->CloseIdleConnections();
      transport_ = transport_->Clone();
      transport_reset_at_ = std::chrono::steady_clock::now();
      ++resets_;
    }
  }
  co_return reply;
}

Task<kit::Result<DNSMsgPtr>> HTTPSTransport::ExchangeHTTPS(ContextPtr ctx,
                                                           HTTPSTransportWrapperPtr wrapper,
                                                           DNSMsgPtr message) {
  // Works on a copy, as the caller's message is shared and must keep its id. The id 0 makes equal
  // queries equal as HTTP bodies too, which helps HTTP caches.
  kit::dns::Msg query = *message;
  query.id = 0;
  auto packed = query.Pack(true);
  if (!packed) co_return kit::Fail(packed.error());
  kit::http::Request req;
  req.method = "POST";
  req.url = destination_;
  req.header = headers_;
  // Set after the configured headers are copied, so these two values win over configured ones of
  // the same name.
  req.header.Set("Content-Type", "application/dns-message");
  req.header.Set("Accept", "application/dns-message");
  req.body.assign(reinterpret_cast<const char*>(packed->data()), packed->size());
  // Limits the response body to what a DNS message can hold.
  req.max_body = kMaxMessage;
  auto resp = co_await wrapper->RoundTrip(ctx, std::move(req));
  if (!resp) co_return kit::Fail(resp.error());
  // Only 200 carries an answer. Redirects end here as well, because they are not followed; a 503
  // gives "unexpected status: 503 Service Unavailable" when the server sends that reason.
  if (resp->status != 200) {
    std::string text = std::to_string(resp->status);
    if (!resp->reason.empty()) text += " " + resp->reason;
    co_return kit::Fail(kit::Error("unexpected status: " + text));
  }
  auto reply = kit::dns::Msg::Unpack(std::as_bytes(std::span(resp->body)));
  if (!reply) co_return kit::Fail(reply.error());
  co_return std::make_shared<kit::dns::Msg>(std::move(*reply));
}

std::shared_ptr<HTTPSTransport> NewHTTPSRaw(AdapterFields fields, ContextLoggerPtr logger,
                                            DNSDialerPtr dialer, std::string destination,
                                            kit::http::Header headers, kit::net::Socksaddr server,
                                            common::tls::ConfigPtr tls_config) {
  // Copies `dialer`, because the transport takes it as well further down: the TLS dialer connects
  // through it, and Start initializes its detour.
  auto tls_dialer = std::make_shared<common::tls::Dialer>(dialer, std::move(tls_config));
  auto wrapper = NewHTTPSTransportWrapper(std::move(tls_dialer), std::move(server));
  return std::make_shared<HTTPSTransport>(std::move(fields), std::move(logger), std::move(dialer),
                                          std::move(destination), std::move(headers),
                                          std::move(wrapper));
}

kit::Result<std::shared_ptr<HTTPSTransport>> NewHTTPS(ContextPtr ctx, ContextLoggerPtr logger,
                                                      std::string tag,
                                                      option::RemoteHTTPSDNSServerOptions options) {
  const option::RemoteDNSServerOptions& remote = options.remote_tls.remote;
  KIT_ASSIGN_OR_RETURN(DNSDialerPtr dialer, NewRemoteDialer(ctx, remote));
  option::OutboundTLSOptions tls_options =
      options.remote_tls.tls.tls.value_or(option::OutboundTLSOptions{});
  // TLS is used even when the options leave it out or turn it off.
  tls_options.enabled = true;
  KIT_ASSIGN_OR_RETURN(common::tls::ConfigPtr config,
                       common::tls::NewClient(ctx, remote.address.server, tls_options));
  // Offers both versions unless the configuration names its own. Without "h2" in the list the
  // server cannot choose it, and the first request falls back to HTTP/1.1.
  if (config->NextProtos().empty()) config->SetNextProtos({"h2", "http/1.1"});

  kit::http::Header headers;
  std::string host;
  for (auto& [name, values] : option::BuildHeaders(options.headers)) {
    // Host is kept out of the headers and becomes the host of the URL instead; with several values
    // the first counts. It does not change where connections go.
    if (name == "Host") {
      if (!values.empty()) host = values.front();
      continue;
    }
    for (auto& value : values) headers.Add(name, std::move(value));
  }
  // The host comes from the Host header, else the TLS server name, else the server address.
  if (host.empty()) host = config->ServerName();
  if (host.empty()) host = remote.address.server;
  const uint16_t port = remote.address.server_port;
  if (port != 0 && port != 443) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + std::to_string(port);
  }
  std::string path = options.path.empty() ? "/dns-query" : options.path;
  if (path.front() != '/') path = "/" + path;
  std::string destination = "https://" + host + path;
  // Parsed only as a check, so a bad host or path fails when the server is created and not at the
  // first query.
  KIT_ASSIGN_OR_RETURN(kit::url::URL parsed, kit::url::Parse(destination));
  if (parsed.Hostname().empty()) return kit::Fail("invalid server address: " + destination);
  // The address that is really dialed; it comes from the remote options, with 443 as the default
  // port, and not from the URL.
  KIT_ASSIGN_OR_RETURN(kit::net::Socksaddr server, ServerAddress(remote, 443));
  return NewHTTPSRaw(NewTransportAdapterWithRemoteOptions("https", std::move(tag), remote),
                     std::move(logger), std::move(dialer), std::move(destination),
                     std::move(headers), std::move(server), std::move(config));
}

}  // namespace pelorix::dns::transport
