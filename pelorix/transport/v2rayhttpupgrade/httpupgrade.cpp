/*
 * Turns a fresh connection into a raw byte stream with a single HTTP/1.1 upgrade exchange.
 * NewClient builds the complete request text once, and each dial sends those same bytes, reads the
 * answer head and gives the connection to the caller. A deadline covers the exchange and is lifted
 * before the connection is handed over. Bytes that arrive behind the answer head are put back in
 * front of the stream.
 */
#include "pelorix/transport/v2rayhttpupgrade/httpupgrade.h"

#include <algorithm>
#include <map>

#include "pelorix/transport/wire/wire.h"

namespace pelorix::transport::v2rayhttpupgrade {

using adapter::ContextPtr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

namespace {

// Compares without regard to case. The size test comes first so that std::equal cannot run past
// the end of b; the casts are needed because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

class Client final : public adapter::V2RayClientTransport {
 public:
  Client(adapter::DialerPtr dialer, Socksaddr server, common::tls::ConfigPtr tls,
         std::string request, kit::net::Clock::duration upgrade_timeout)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        request_(std::move(request)),
        upgrade_timeout_(upgrade_timeout) {}

  // The client keeps no connections of its own; each one belongs to whoever dialed it.
  Status Close() override { return kit::Ok(); }

  Task<Result<ConnPtr>> DialContext(ContextPtr ctx) override {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await wire::DialTLS(ctx, *dialer_, server_, tls_));
    // One absolute deadline covers both the write and the read of the exchange. The context is
    // passed to the dial alone, so this is what bounds the steps after it.
    conn->SetDeadline(kit::net::Clock::now() + upgrade_timeout_);
    auto rest = co_await Upgrade(*conn);
    // Lifted on success and failure alike, before the result is looked at; a deadline left in
    // place would later cut off a working stream.
    conn->SetDeadline(kit::net::kNoDeadline);
    if (!rest) {
      conn->Close();
      co_return kit::Fail(rest.error());
    }
    // The server may send stream data together with its answer, so the bytes read past the head go
    // back in front of the connection.
    co_return wire::WithRest(std::move(conn), std::move(*rest));
  }

 private:
  // Sends the prepared request and returns what was read past the answer head. It leaves closing
  // the connection to DialContext.
  Task<Result<kit::net::Buffer>> Upgrade(kit::net::Conn& conn) const {
    KIT_CO_TRY(co_await conn.Write(std::as_bytes(std::span(request_))));
    KIT_CO_ASSIGN_OR_RETURN(auto head, co_await wire::ReadResponseHead(conn));
    // The whole header value has to match, apart from case: "Upgrade" passes, a list such as
    // "keep-alive, Upgrade" does not.
    if (head.status != 101 || !EqualFold(head.header.Get("Connection"), "upgrade") ||
        !EqualFold(head.header.Get("Upgrade"), "websocket")) {
      co_return kit::Fail("v2ray-http-upgrade: unexpected status: " + head.StatusText());
    }
    co_return std::move(head.rest);
  }

  adapter::DialerPtr dialer_;
  Socksaddr server_;
  common::tls::ConfigPtr tls_;
  std::string request_;
  kit::net::Clock::duration upgrade_timeout_;
};

}  // namespace

Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer, Socksaddr server,
                                                   const option::V2RayHTTPUpgradeOptions& options,
                                                   common::tls::ConfigPtr tls,
                                                   kit::net::Clock::duration upgrade_timeout) {
  // The 101 upgrade exists in HTTP/1.1 and not in HTTP/2, so "http/1.1" is offered when no
  // protocol is configured.
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
  // The host is taken from the option, then the TLS server name, then the server address with its
  // port.
  std::string host = options.host;
  if (host.empty() && tls && !tls->ServerName().empty()) host = tls->ServerName();
  if (host.empty()) host = wire::HostPort(server);
  KIT_ASSIGN_OR_RETURN(std::string path, wire::RequestPath(options.path));
  // Names exactly as configured; "Host" never goes out as a header, the host line takes its
  // place, and the upgrade pair replaces configured values.
  std::map<std::string, std::vector<std::string>> headers;
  std::string agent(wire::kDefaultUserAgent);
  KIT_TRY(wire::CheckHeader("Host", host));
  for (const auto& [name, values] : options.headers) {
    for (const auto& v : values) KIT_TRY(wire::CheckHeader(name, v));
    // Values are checked before this skip, so a bad value fails even under a name that is dropped.
    // The names are matched by exact spelling.
    if (name == "Host" || name == "Connection" || name == "Upgrade") continue;
    if (name == "User-Agent") {
      // Only the first configured value is used. An empty value, or a name without values, removes
      // the User-Agent line altogether.
      agent = values.empty() ? "" : values.front();
      continue;
    }
    auto& slot = headers[name];
    slot.insert(slot.end(), values.begin(), values.end());
  }
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!agent.empty()) req += "User-Agent: " + agent + "\r\n";
  // The map is sorted by name, so equal options give the same request bytes. Several values of one
  // name go out as separate lines.
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  return std::make_shared<Client>(std::move(dialer), std::move(server), std::move(tls),
                                  std::move(req), upgrade_timeout);
}

}  // namespace pelorix::transport::v2rayhttpupgrade
