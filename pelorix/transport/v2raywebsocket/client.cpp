/*
 * Opens WebSocket connections and checks the server's handshake answer before any frame is
 * exchanged. Without early data a dial performs the handshake at once; with it, the dial returns a
 * placeholder and the first write makes the connection, carrying its first bytes inside the
 * request. Readers and other writers of the placeholder wait on one event, which is set after
 * either the connection or the error has been stored. Both routes go through the same Open, which
 * hands a checked connection to the framing layer.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>

#include "kit/async/event.h"
#include "kit/http/header.h"
#include "kit/text/base64.h"
#include "pelorix/transport/v2raywebsocket/websocket.h"
#include "pelorix/transport/wire/wire.h"

namespace pelorix::transport::v2raywebsocket {

using adapter::ContextPtr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::TimePoint;

namespace {

// Covers writing the request and reading the answer head; the dial before it is not included.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
// A constant fixed by the WebSocket protocol. Changing it makes every handshake check fail.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

using Headers = std::map<std::string, std::vector<std::string>>;

// Computes the answer a WebSocket server must give for this key: SHA-1 over key and constant, in
// base64. The 20-byte digest becomes 28 characters.
std::string Accept(const std::string& key) {
  const std::string in = key + std::string(kAcceptGUID);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return kit::text::base64::Std.Encode(
      std::string_view(reinterpret_cast<const char*>(md), len));
}

// Looks for a token in a comma-separated header value, ignoring case and surrounding blanks. For
// "keep-alive, Upgrade" the first piece differs, and the second, trimmed to "Upgrade", matches
// "upgrade".
bool HasToken(const std::string& value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string t = value.substr(start, end - start);
    // A piece of blanks only is erased whole here; the next line then finds npos, and npos + 1
    // wraps to 0, which is valid on an empty string.
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t") + 1);
    if (t.size() == token.size() &&
        std::equal(t.begin(), t.end(), token.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
    // After the last piece this is size + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

// Has to be owned by a shared_ptr, because a dial with early data hands shared ownership to the
// connection, which may use the client long afterwards.
class Client final : public adapter::V2RayClientTransport,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(adapter::DialerPtr dialer, Socksaddr server, common::tls::ConfigPtr tls, std::string host,
         std::string path, Headers headers, uint32_t max_early, std::string early_header)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        host_(std::move(host)),
        path_(std::move(path)),
        headers_(std::move(headers)),
        max_early_(max_early),
        early_header_(std::move(early_header)) {}

  Status Close() override { return kit::Ok(); }
  Task<Result<ConnPtr>> DialContext(ContextPtr ctx) override;

  // Opens one WebSocket with this path and header set.
  Task<Result<ConnPtr>> Open(ContextPtr ctx, std::string path, Headers headers) const {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await wire::DialTLS(ctx, *dialer_, server_, tls_));
    conn->SetDeadline(kit::net::Clock::now() + kHandshakeTimeout);
    auto head = co_await Handshake(*conn, path, std::move(headers));
    conn->SetDeadline(kit::net::kNoDeadline);
    if (!head) {
      conn->Close();
      co_return kit::Fail(head.error());
    }
    // The current executor goes along because closing a WebSocket is a plain call that still has
    // to send a close frame, and it needs a loop to run that on. Bytes behind the answer head may
    // already be frames, so they are put back first.
    co_return NewConn(wire::WithRest(std::move(conn), std::move(*head)),
                      co_await boost::asio::this_coro::executor);
  }

  uint32_t MaxEarly() const { return max_early_; }
  const std::string& EarlyHeader() const { return early_header_; }
  const std::string& Path() const { return path_; }
  const Headers& HeaderSet() const { return headers_; }

 private:
  // Writes the upgrade request and checks the answer; returns the bytes read past its head.
  Task<Result<kit::net::Buffer>> Handshake(kit::net::Conn& conn, const std::string& path,
                                           Headers headers) const {
    // A new nonce for each handshake ties the answer to this request: the accept value checked
    // below depends on it. The 16 bytes encode to 24 characters.
    std::array<uint8_t, 16> nonce;
    RAND_bytes(nonce.data(), nonce.size());
    const std::string key = kit::text::base64::Std.Encode(
        std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    std::string protocol;
    // The sub-protocol header is looked up in its canonical spelling, joined into one line and
    // sent with the protocol's own spelling. Erasing it keeps the loop below from sending it a
    // second time.
    if (auto it = headers.find("Sec-Websocket-Protocol"); it != headers.end()) {
      for (const auto& v : it->second) protocol += (protocol.empty() ? "" : ", ") + v;
      headers.erase(it);
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host_ +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocol.empty()) req += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    for (const auto& [name, values] : headers) {
      for (const auto& v : values) req += name + ": " + v + "\r\n";
    }
    req += "\r\n";
    KIT_CO_TRY(co_await conn.Write(std::as_bytes(std::span(req))));
    KIT_CO_ASSIGN_OR_RETURN(auto head, co_await wire::ReadResponseHead(conn));
    // The status alone is not enough. Both upgrade headers must carry their token, and the accept
    // value must fit the key sent above.
    if (head.status != 101 || !HasToken(head.header.Get("Upgrade"), "websocket") ||
        !HasToken(head.header.Get("Connection"), "upgrade") ||
        head.header.Get("Sec-Websocket-Accept") != Accept(key)) {
      co_return kit::Fail(kit::Errorf("websocket: bad handshake (status {})", head.StatusText()));
    }
    co_return std::move(head.rest);
  }

  adapter::DialerPtr dialer_;
  Socksaddr server_;
  common::tls::ConfigPtr tls_;
  std::string host_;
  std::string path_;
  Headers headers_;
  uint32_t max_early_;
  std::string early_header_;
};

// A WebSocket made by the first write, which may carry the stream's first bytes in the
// handshake.
class EarlyConn final : public kit::net::Conn {
 public:
  // The context is kept because the dial it belongs to happens only at the first write.
  EarlyConn(std::shared_ptr<const Client> client, ContextPtr ctx)
      : client_(std::move(client)), ctx_(std::move(ctx)) {
    caps_.needs_client_first_write = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!conn_) {
      // There is nothing to read from until a write has made the connection, so a reader waits
      // here. Once woken it must test the error first, since conn_ stays null on failure.
      KIT_CO_TRY(co_await created_.Wait());
      if (!err_.Empty()) co_return kit::Fail(err_);
    }
    co_return co_await conn_->Read(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (conn_) co_return co_await conn_->Write(buf);
    // A failed first write, or a close before it, is final: later writes get the same error and no
    // new dial is tried.
    if (!err_.Empty()) co_return kit::Fail(err_);
    if (started_) {
      // Another writer is making the connection.
      KIT_CO_TRY(co_await created_.Wait());
      if (!err_.Empty()) co_return kit::Fail(err_);
      co_return co_await conn_->Write(buf);
    }
    // Set before the first suspension, so that a second writer arriving during the dial waits
    // instead of opening another connection.
    started_ = true;
    // With a limit of 2048, a 3000-byte write puts 2048 bytes in the handshake and sends the other
    // 952 as the first frame. A write within the limit needs no frame at all.
    const size_t early = std::min<size_t>(buf.size(), client_->MaxEarly());
    std::string path = client_->Path();
    Headers headers = client_->HeaderSet();
    if (early > 0) {
      // The URL alphabet without padding can stand in a path as it is. With path "/ws", the bytes
      // "hi" give "/wsaGk".
      const std::string encoded = kit::text::base64::RawUrl.Encode(buf.first(early));
      if (client_->EarlyHeader().empty()) {
        path += encoded;
      } else {
        // The canonical spelling matters: it replaces a configured header of that name, and it
        // lets the handshake recognise the sub-protocol header.
        headers[kit::http::CanonicalHeaderKey(client_->EarlyHeader())] = {encoded};
      }
    }
    auto made = co_await client_->Open(ctx_, std::move(path), std::move(headers));
    Status st;
    if (made) {
      if (early < buf.size()) st = co_await (*made)->Write(buf.subspan(early));
      // The handshake worked but the remaining bytes could not be sent. The connection is closed
      // here because it is not stored in conn_ in that case.
      if (!st) (*made)->Close();
    } else {
      st = kit::Fail(made.error());
    }
    // Close may run while the dial is under way. It then only sets the flag, and this step closes
    // the new connection instead of publishing it.
    if (st && closed_) {
      (*made)->Close();
      st = kit::Fail(kit::ErrClosed);
    }
    if (st) {
      conn_ = std::move(*made);
      caps_.upstream = conn_.get();
      caps_.needs_client_first_write = false;
    } else {
      err_ = st.error();
    }
    // Comes after conn_ or err_ has been set, because waiters read both as soon as they wake.
    created_.Set();
    co_return st;
  }

  void Close() override {
    closed_ = true;
    if (conn_) {
      // Three cases: a finished connection is closed directly, an unstarted one is marked closed
      // and its waiting readers are woken, and one still being made is left to the writer making
      // it.
      conn_->Close();
    } else if (!started_) {
      if (err_.Empty()) err_ = kit::ErrClosed;
      created_.Set();
    }
  }
  Socksaddr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : Socksaddr(); }
  Socksaddr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : Socksaddr(); }
  void SetReadDeadline(TimePoint t) override {
    if (conn_) conn_->SetReadDeadline(t);
  }
  void SetWriteDeadline(TimePoint t) override {
    if (conn_) conn_->SetWriteDeadline(t);
  }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  std::shared_ptr<const Client> client_;
  ContextPtr ctx_;
  ConnPtr conn_;
  kit::Error err_;
  bool started_ = false;
  std::atomic<bool> closed_{false};
  kit::async::Event created_;
  kit::net::Capabilities caps_;
};

Task<Result<ConnPtr>> Client::DialContext(ContextPtr ctx) {
  // With early data the dial succeeds without touching the network, so connection and handshake
  // errors show up at the first write.
  if (max_early_ > 0) co_return std::make_shared<EarlyConn>(shared_from_this(), std::move(ctx));
  co_return co_await Open(std::move(ctx), path_, headers_);
}

}  // namespace

Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer, Socksaddr server,
                                                   const option::V2RayWebsocketOptions& options,
                                                   common::tls::ConfigPtr tls) {
  // The handshake is an HTTP/1.1 upgrade, so that protocol is offered when none is configured.
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
  KIT_ASSIGN_OR_RETURN(std::string path, wire::RequestPath(options.path));
  Headers headers;
  for (auto& [name, values] : option::BuildHeaders(options.headers)) {
    for (const auto& v : values) KIT_TRY(wire::CheckHeader(name, v));
    auto& slot = headers[name];
    slot.insert(slot.end(), values.begin(), values.end());
  }
  std::string host = wire::HostPort(server);
  // A configured host replaces the server address. It leaves the map because the handshake writes
  // the host line itself.
  if (auto it = headers.find("Host"); it != headers.end()) {
    if (!it->second.empty()) host = it->second.front();
    headers.erase(it);
  }
  // Tests for the name, not for values: a User-Agent configured without values suppresses the
  // default and sends no such line.
  if (!headers.count("User-Agent")) headers["User-Agent"] = {std::string(wire::kDefaultUserAgent)};
  return std::make_shared<Client>(std::move(dialer), std::move(server), std::move(tls),
                                  std::move(host), std::move(path), std::move(headers),
                                  options.max_early_data, options.early_data_header_name);
}

}  // namespace pelorix::transport::v2raywebsocket
