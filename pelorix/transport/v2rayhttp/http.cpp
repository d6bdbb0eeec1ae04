/*
 * Opens proxy streams over HTTP in one of two forms, chosen by whether a TLS config is present.
 * NewClient checks the options and flattens the headers once; each dial then either opens a
 * request on the shared HTTP/2 pool or dials a fresh connection and wraps it for HTTP/1.1. In the
 * HTTP/1.1 form the dial sends no HTTP bytes, so a write has to happen before a read can get an
 * answer. Both forms accept status 200 alone and report others with the same error text.
 */
#include "pelorix/transport/v2rayhttp/http.h"

#include <openssl/rand.h>

#include <cstring>

#include "kit/http/h2.h"
#include "kit/http/h2_stream.h"
#include "kit/http/header.h"
#include "kit/net/wrapper.h"
#include "pelorix/transport/wire/wire.h"

namespace pelorix::transport::v2rayhttp {

using adapter::ContextPtr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::TimePoint;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Random index in [0, n). n must not be zero because of the modulo, so callers test for an empty
// list first. With n = 3, r = 7 gives 1.
size_t Pick(size_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  return r % n;
}

kit::Error UnexpectedStatus(int status, const std::string& reason) {
  return kit::Errorf("v2ray-http: unexpected status: {} {}", status, reason);
}

// The HTTP/1.1 form: the request head leaves with the first write, the response head is read
// before the first bytes are handed out.
class HTTPConn final : public kit::net::WrapperConn {
 public:
  // The head must already end with its blank line, because Write puts payload bytes straight after
  // it. The capability flag tells users of the connection that the client has to write first.
  HTTPConn(ConnPtr inner, std::string head)
      : WrapperConn(std::move(inner)), head_(std::move(head)) {
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!response_read_) {
      auto head = co_await wire::ReadResponseHead(*inner_);
      if (!head) co_return kit::Fail(kit::Error::Wrap(head.error(), "read response"));
      if (head->status != 200) co_return kit::Fail(UnexpectedStatus(head->status, head->reason));
      // Bytes that arrived behind the blank line are already stream data. They have to be handed
      // out before the inner connection is read again, or the stream would lose its start.
      cache_ = std::move(head->rest);
      response_read_ = true;
    }
    if (cache_ && !cache_.Empty()) {
      // A small buffer drains the cache over several reads: 10 cached bytes and a 4-byte buffer
      // give 4, 4 and 2.
      const size_t n = std::min(buf.size(), cache_.Len());
      std::memcpy(buf.data(), cache_.Data(), n);
      cache_.Advance(n);
      if (cache_.Empty()) {
        cache_.Release();
        // Reads may bypass this wrapper only from here on; any earlier and the cached bytes would
        // be skipped.
        caps_.reader_replaceable = true;
      }
      co_return n;
    }
    caps_.reader_replaceable = true;
    co_return co_await inner_->Read(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (request_written_) co_return co_await inner_->Write(buf);
    // Head and payload leave in one inner write. An empty first write still sends the request,
    // with the head alone.
    std::string out = head_;
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    auto st = co_await inner_->Write(std::as_bytes(std::span(out)));
    if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write request"));
    request_written_ = true;
    caps_.writer_replaceable = true;
    caps_.needs_client_first_write = false;
    co_return kit::Ok();
  }

 private:
  std::string head_;
  bool request_written_ = false;
  bool response_read_ = false;
  kit::net::Buffer cache_;
};

class Client final : public adapter::V2RayClientTransport {
 public:
  Client(adapter::DialerPtr dialer, Socksaddr server, common::tls::ConfigPtr tls,
         std::vector<std::string> hosts, std::string method, std::string path, Fields headers,
         wire::H2Health health)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        hosts_(std::move(hosts)),
        method_(std::move(method)),
        path_(std::move(path)),
        headers_(std::move(headers)) {
    // The presence of the pool is what DialContext tests to choose the form. The health timeouts
    // are used here alone, so they have no effect without TLS.
    if (tls_) pool_ = wire::NewH2Pool(dialer_, server_, tls_, health);
  }

  // New streams go to a new connection; the old one closes once its streams are done.
  Status Close() override {
    if (pool_) pool_->Close();
    return kit::Ok();
  }

  Task<Result<ConnPtr>> DialContext(ContextPtr ctx) override {
    if (pool_) {
      kit::http::H2StreamRequest req;
      req.method = method_;
      req.scheme = "https";
      // The host is picked anew for each stream, which spreads streams over the configured list.
      req.authority = hosts_.empty() ? std::string(kPlaceholderHost) : hosts_[Pick(hosts_.size())];
      req.path = path_;
      req.header = headers_;
      req.check = [](int status, const std::string& reason, const Fields&) -> Status {
        if (status != 200) return kit::Fail(UnexpectedStatus(status, reason));
        return kit::Ok();
      };
      co_return co_await pool_->Open(std::move(ctx), std::move(req));
    }
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await wire::DialTLS(ctx, *dialer_, server_, tls_));
    // A configured "Host" header wins over the host list.
    std::string host = hosts_.empty() ? server_.Host() : hosts_[Pick(hosts_.size())];
    // Builds, for example, "PUT /p HTTP/1.1", a host line, the configured headers and a blank
    // line. Without a host list the host line names the server itself, not the placeholder used
    // with TLS.
    std::string head = method_ + " " + path_ + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers_) has_host |= n == "Host";
    if (!has_host) head += "Host: " + host + "\r\n";
    for (const auto& [n, v] : headers_) head += n + ": " + v + "\r\n";
    head += "\r\n";
    co_return std::make_shared<HTTPConn>(std::move(conn), std::move(head));
  }

 private:
  adapter::DialerPtr dialer_;
  Socksaddr server_;
  common::tls::ConfigPtr tls_;
  std::vector<std::string> hosts_;
  std::string method_;
  std::string path_;
  Fields headers_;
  std::shared_ptr<kit::http::H2StreamPool> pool_;  // with TLS
};

}  // namespace

Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer, Socksaddr server,
                                                   option::V2RayHTTPOptions options,
                                                   common::tls::ConfigPtr tls) {
  // The pool speaks HTTP/2, so "h2" is offered unless the configuration already names protocols.
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
  if (options.method.empty()) options.method = "PUT";
  KIT_ASSIGN_OR_RETURN(std::string path, wire::RequestPath(options.path));
  Fields headers;
  // Hosts and header values are checked once, here, because the HTTP/1.1 head is later built by
  // plain concatenation with no escaping.
  for (const auto& h : options.host) KIT_TRY(wire::CheckHeader("Host", h));
  for (const auto& [name, values] : option::BuildHeaders(options.headers)) {
    for (const auto& v : values) KIT_TRY(wire::CheckHeader(name, v));
    std::string joined;
    // Several values become one line: "a" and "b" give "a, b". No separator is added while the
    // joined text is still empty, so a leading empty value leaves no stray comma.
    for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
    headers.emplace_back(name, joined);
  }
  return std::make_shared<Client>(
      std::move(dialer), std::move(server), std::move(tls),
      std::vector<std::string>(options.host.begin(), options.host.end()), options.method,
      std::move(path), std::move(headers),
      wire::H2Health{options.idle_timeout, options.ping_timeout});
}

}  // namespace pelorix::transport::v2rayhttp
