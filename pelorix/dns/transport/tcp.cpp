/*
 * Sends DNS queries over TCP, where a two-byte length precedes each message. Exchange dials a new
 * connection for each query, writes one framed message, reads one back and closes the connection.
 * The framing functions and ServerAddress stand apart from the class and work on any connection or
 * remote server options.
 */
#include "pelorix/dns/transport/tcp.h"

#include <cstring>

namespace pelorix::dns::transport {

namespace {

// A stream read may return less than was asked for, so this repeats until the buffer is full: a
// 300-byte body may come as 200 and then 100. An empty buffer succeeds without reading.
Task<kit::Status> ReadFull(kit::net::Conn* conn, std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await conn->Read(buf.subspan(done));
    if (!n) co_return kit::Fail(n.error());
    done += *n;
  }
  co_return kit::Ok();
}

}  // namespace

// The message is taken by value, so setting the id leaves the caller's copy unchanged.
Task<kit::Status> WriteMessage(kit::net::Conn* conn, uint16_t id, kit::dns::Msg message) {
  message.id = id;
  auto packed = message.Pack(true);
  if (!packed) co_return kit::Fail(packed.error());
  std::vector<std::byte> frame(packed->size() + 2);
  // The length goes high byte first and does not count itself: 300 bytes give 1 and 44. Prefix and
  // message share one buffer, so they go out in a single write.
  frame[0] = std::byte(packed->size() >> 8);
  frame[1] = std::byte(packed->size() & 0xff);
  std::memcpy(frame.data() + 2, packed->data(), packed->size());
  co_return co_await conn->Write(frame);
}

Task<kit::Result<kit::dns::Msg>> ReadMessage(kit::net::Conn* conn) {
  std::array<std::byte, 2> head{};
  KIT_CO_TRY(co_await ReadFull(conn, head));
  size_t length = (size_t(head[0]) << 8) | size_t(head[1]);
  // A length below 10 fails before any of the body is read.
  if (length < 10) co_return kit::Fail(kit::dns::ErrShortRead);
  std::vector<std::byte> body(length);
  KIT_CO_TRY(co_await ReadFull(conn, body));
  co_return kit::dns::Msg::Unpack(std::span<const std::byte>(body));
}

// Port 0 selects default_port. Brackets are removed only to try the host as an IP address, so
// "[2001:db8::1]" is accepted.
kit::Result<kit::net::Socksaddr> ServerAddress(const option::RemoteDNSServerOptions& options,
                                              uint16_t default_port) {
  std::string host = options.address.server;
  uint16_t port = options.address.server_port == 0 ? default_port : options.address.server_port;
  std::string inner = host;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  if (auto ip = kit::net::IpAddr::Parse(inner); ip) return kit::net::Socksaddr(*ip, port);
  // A bracketed host that is not an IP address differs from inner here and is refused, even if it
  // would be a valid domain name.
  if (host == inner && kit::net::IsDomainName(host)) {
    return kit::net::Socksaddr::FromFqdn(host, port);
  }
  std::string shown = host.find(':') != std::string::npos && host.front() != '['
                          ? "[" + host + "]"
                          : host;
  return kit::Fail("invalid server address: " + shown + ":" + std::to_string(port));
}

TCPTransport::TCPTransport(AdapterFields fields, DNSDialerPtr dialer, kit::net::Socksaddr server)
    : TransportAdapter(std::move(fields.type), std::move(fields.tag),
                       std::move(fields.dependencies), fields.strategy,
                       std::move(fields.client_subnet)),
      dialer_(std::move(dialer)),
      server_(std::move(server)) {}

kit::Status TCPTransport::Start(StartStage stage) {
  if (stage != StartStage::kStart) return kit::Ok();
  return dialer_->InitializeDetour();
}

// The caller's message is only read. A null ctx becomes the background context, which sets no
// deadline.
Task<kit::Result<DNSMsgPtr>> TCPTransport::Exchange(ContextPtr ctx, DNSMsgPtr message) {
  if (!ctx) ctx = kit::async::Context::Background();
  auto dialed = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!dialed) co_return kit::Fail(dialed.error());
  kit::net::ConnPtr conn = std::move(*dialed);
  // The caller's context bounds the whole exchange: its end closes the connection.
  auto stop = ctx->AfterFunc([conn] { conn->Close(); });
  kit::Result<kit::dns::Msg> reply = kit::Fail(kit::ErrClosed);
  kit::dns::Msg query = *message;
  if (auto st = co_await WriteMessage(conn.get(), 0, query); !st) {
    reply = kit::Fail(st.error());
  } else {
    reply = co_await ReadMessage(conn.get());
  }
  stop.Stop();
  conn->Close();
  // When the context ends, its callback closes the connection and the pending read or write fails;
  // the context's own error is returned instead of that one. A reply already read in full is still
  // returned.
  if (!reply && ctx->Done()) co_return kit::Fail(ctx->Err());
  if (!reply) co_return kit::Fail(reply.error());
  co_return std::make_shared<kit::dns::Msg>(std::move(*reply));
}

// Port 53 applies when the options give none; a bad dialer or address setting fails here, before
// any transport exists.
kit::Result<std::shared_ptr<TCPTransport>> NewTCP(ContextPtr ctx, ContextLoggerPtr,
                                                  std::string tag,
                                                  option::RemoteDNSServerOptions options) {
  KIT_ASSIGN_OR_RETURN(DNSDialerPtr dialer, NewRemoteDialer(ctx, options));
  KIT_ASSIGN_OR_RETURN(kit::net::Socksaddr server, ServerAddress(options, 53));
  return std::make_shared<TCPTransport>(
      NewTransportAdapterWithRemoteOptions("tcp", std::move(tag), options), std::move(dialer),
      std::move(server));
}

}  // namespace pelorix::dns::transport
