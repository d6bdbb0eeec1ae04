/*
 * Opens a tunnel through an HTTP proxy with a CONNECT request. DialContext composes and checks the
 * whole request before it calls the dialer, so bad options fail without a connection. Once
 * connected, it writes the request, parses the response head and either hands over the connection
 * or closes it with an error.
 */
#include "pelorix/common/httpproxy/client.h"

#include "kit/http/header.h"
#include "kit/text/base64.h"
#include "pelorix/common/httpproxy/request.h"
#include "pelorix/common/proxyservice/conn.h"

namespace pelorix::common::httpproxy {

Client::Client(ClientOptions options) : options_(std::move(options)) {}

adapter::Task<kit::Result<kit::net::ConnPtr>> Client::DialContext(ContextPtr ctx,
                                                                  Socksaddr destination) {
  const std::string dest_text = destination.ToString();
  std::string target = dest_text;
  std::string host = dest_text;
  // A host option equal to the destination's own name counts as no override, so a path may still
  // be combined with it.
  const bool override_host =
      !options_.host.empty() && !(destination.IsFqdn() && destination.Fqdn() == options_.host);
  if (override_host) {
    if (!options_.path.empty()) {
      co_return kit::Fail("Host header and path are not allowed at the same time");
    }
    host = options_.host;
  } else if (!options_.path.empty()) {
    const std::string& p = options_.path;
    for (char c : p) {
      // The path goes into the request line as it is, where a space or line break would end the
      // target early. Bytes from 0x80 up pass.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
        co_return kit::Fail(kit::Errorf("parse path {:?}: invalid character", p));
      }
    }
    // The path replaces just the request target; Host keeps the destination.
    target = p;
  }
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, host);
  bool has_agent = false;
  for (const auto& [name, values] : options_.headers) {
    // Compared in canonical form, so "user-agent" also suppresses the default, even if its value
    // list is empty.
    if (kit::http::CanonicalHeaderKey(name) == "User-Agent") has_agent = true;
  }
  if (!has_agent) req += fmt::format("User-Agent: {}\r\n", kit::http::kDefaultUserAgent);
  for (const auto& [name, values] : options_.headers) {
    for (const auto& v : values) {
      if (!kit::http::ValidHeaderName(name) || !kit::http::ValidHeaderValue(v)) {
        co_return kit::Fail(kit::Errorf("invalid header {:?}", name));
      }
      req += kit::http::CanonicalHeaderKey(name) + ": " + v + "\r\n";
    }
  }
  req += "Proxy-Connection: Keep-Alive\r\n";
  // A password without a username is not sent. "u" and "p" are encoded as "u:p", giving "dTpw".
  if (!options_.username.empty()) {
    req += "Proxy-Authorization: Basic " +
           kit::text::base64::Std.Encode(options_.username + ":" + options_.password) + "\r\n";
  }
  req += "\r\n";

  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr raw, co_await options_.dialer(ctx, options_.server));
  // Reading the head can take in tunnel bytes as well, so the buffering wrapper itself becomes the
  // result instead of `raw`.
  auto conn =
      std::make_shared<proxyservice::BufferedConn>(raw, proxyservice::BufferedConn::kDefaultSize);
  // Every error after the dial leaves through here, so the connection is closed before the caller
  // sees the error.
  auto fail = [&](kit::Error err) -> kit::Result<kit::net::ConnPtr> {
    conn->Close();
    return kit::Fail(std::move(err));
  };
  auto st = co_await conn->Write(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(req.data()), req.size()));
  if (!st) co_return fail(st.error());
  ResponseHead resp;
  auto parse = [&resp](std::span<const std::byte> d) { return ParseResponseHead(d, resp); };
  auto got = co_await conn->ReadMessage(parse, kMaxHeadBytes);
  if (!got) co_return fail(got.error());
  switch (resp.status) {
    case 200:
      // Bytes that came after the answer are read first from the returned connection.
      co_return std::static_pointer_cast<kit::net::Conn>(conn);
    case 405:
      co_return fail(kit::Error("method not allowed"));
    case 407:
      co_return fail(kit::Error("authentication required"));
    // Other 2xx answers end here too, as 200 is the one status taken as success.
    default:
      co_return fail(kit::Errorf("unexpected status: {} {}", resp.status, resp.reason));
  }
}

}  // namespace pelorix::common::httpproxy
