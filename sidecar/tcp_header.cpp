/*
 * Puts an HTTP request head in front of a stream and strips the reply's head from the other
 * direction. The factory given to the registry checks the options once, so that RequestHead can
 * later join them as plain text. For each dial the outbound looks up its detour by tag, dials the
 * unchanged destination through it and wraps the connection together with a freshly drawn head.
 * The wrapper keeps separate state for its two directions: writing uses up the head, while reading
 * searches for the end of the reply's head and holds back the payload that arrived with it.
 */
#include "sidecar/tcp_header.h"

#include <cstring>
#include <random>

#include "kit/net/buffer.h"
#include "kit/net/wrapper.h"
#include "pelorix/adapter/services.h"

namespace pelorix::option {
PELORIX_OPTION_RECORD(sidecar::TCPHeaderOptions, FIELD("detour", detour, kAlways),
                      FIELD("version", version), FIELD("method", method), FIELD("path", path),
                      FIELD("headers", headers))
}  // namespace pelorix::option

namespace sidecar {

namespace adapter = pelorix::adapter;
using adapter::Task;

namespace {

// Text that would end the request line or a header early.
bool Breaks(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

class TCPHeaderConn final : public kit::net::WrapperConn {
 public:
  TCPHeaderConn(kit::net::ConnPtr conn, std::string head)
      : WrapperConn(std::move(conn)), head_(std::move(head)) {}

  Task<kit::Status> Write(std::span<const std::byte> buf) override {
    if (head_.empty()) co_return co_await inner_->Write(buf);
    // The head and the first payload leave in a single inner write. A moved-from string has no
    // specified content, so clear() is what makes head_ empty and sends later writes straight to
    // the inner connection.
    std::string out = std::move(head_);
    head_.clear();
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

  // The response head may arrive in pieces: reads go on until its end is there.
  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    // An empty buffer returns at once, before the response head is waited for.
    if (buf.empty()) co_return 0;
    if (!left_.Empty()) co_return Take(buf);
    if (!in_head_) co_return co_await inner_->Read(buf);
    kit::net::Buffer head = kit::net::Buffer::Get(kMaxResponseHead);
    for (;;) {
      // The limit covers everything gathered so far. A head whose blank line ends exactly at byte
      // 16384 still passes, because the search runs before the room is computed again.
      auto room = head.FreeSpace().first(kMaxResponseHead - head.Len());
      if (room.empty()) co_return kit::Fail(kit::Error("tcp http header: response head too long"));
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await inner_->Read(room));
      head.Commit(n);
      // The search covers the whole text each time, so an end mark split between two reads is
      // found.
      std::string_view text(reinterpret_cast<const char*>(head.Data()), head.Len());
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      in_head_ = false;
      // With 60 bytes read and the mark at offset 40, 44 bytes are dropped and the remaining 16
      // become left_.
      head.Advance(end + 4);
      // When nothing follows the head, the real read below supplies the data, so the caller is not
      // handed a count of 0.
      if (head.Empty()) break;
      left_ = std::move(head);
      co_return Take(buf);
    }
    co_return co_await inner_->Read(buf);
  }

 private:
  size_t Take(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), left_.Len());
    std::memcpy(buf.data(), left_.Data(), n);
    // A small buffer takes only part of left_; the following reads drain the rest before the inner
    // connection is read again.
    left_.Advance(n);
    if (left_.Empty()) left_.Release();
    return n;
  }

  std::string head_;
  kit::net::Buffer left_;
  bool in_head_ = true;
};

class TCPHeader final : public adapter::outbound::Adapter {
 public:
  TCPHeader(adapter::ContextPtr ctx, std::string tag, TCPHeaderOptions options)
      : Adapter(kTCPHeaderType, tag, {"tcp"}, {options.detour}),
        ctx_(std::move(ctx)),
        options_(std::move(options)) {}

  Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx, std::string network,
                                                  adapter::Socksaddr destination) override {
    // The manager is held weakly and the detour is looked up on every dial, so either one missing
    // fails that dial with an error.
    auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
    if (!manager) co_return kit::Fail(kit::Error("tcp http header: no outbound manager"));
    auto [out, found] = manager->Outbound(options_.detour);
    if (!found || !out) {
      co_return kit::Fail(kit::Error("tcp http header: no outbound " + options_.detour));
    }
    KIT_CO_ASSIGN_OR_RETURN(auto conn,
                            co_await out->DialContext(std::move(ctx), network, destination));
    co_return NewTCPHeaderConn(std::move(conn), RequestHead(options_));
  }

  Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ContextPtr,
                                                         adapter::Socksaddr) override {
    co_return kit::Fail(kit::Error("tcp http header: no packets"));
  }

 private:
  adapter::ContextPtr ctx_;
  TCPHeaderOptions options_;
};

}  // namespace

std::string RequestHead(const TCPHeaderOptions& o) {
  // One generator per thread needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // The list must not be empty, since size() - 1 would wrap around; both uses test for that first.
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  std::string head = (o.method.empty() ? "GET" : o.method) + " " +
                     (o.path.empty() ? std::string("/") : pick(o.path)) + " HTTP/" +
                     (o.version.empty() ? "1.1" : o.version) + "\r\n";
  for (const auto& [name, values] : pelorix::option::BuildHeaders(o.headers)) {
    if (values.empty()) continue;
    head += name + ": " + pick(values) + "\r\n";
  }
  // Each header line ends with its own line break, so this one forms the blank line that closes
  // the head, also when there are no headers.
  return head + "\r\n";
}

kit::net::ConnPtr NewTCPHeaderConn(kit::net::ConnPtr conn, std::string head) {
  return std::make_shared<TCPHeaderConn>(std::move(conn), std::move(head));
}

void RegisterTCPHeader(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<TCPHeaderOptions>(
      registry, kTCPHeaderType,
      [](adapter::ContextPtr ctx, adapter::Router*, pelorix::log::ContextLoggerPtr, std::string tag,
         TCPHeaderOptions options) -> kit::Result<std::shared_ptr<TCPHeader>> {
        if (options.detour.empty()) return kit::Fail(kit::Error("tcp http header without detour"));
        // A space in the method or a path would shift the parts of the request line, and a colon
        // in a name would end that name early.
        bool broken = Breaks(options.method) || Breaks(options.version) ||
                      options.method.find(' ') != std::string::npos;
        for (const auto& p : options.path)
          broken = broken || Breaks(p) || p.find(' ') != std::string::npos;
        for (const auto& [name, values] : pelorix::option::BuildHeaders(options.headers)) {
          broken = broken || Breaks(name) || name.find(':') != std::string::npos;
          for (const auto& v : values) broken = broken || Breaks(v);
        }
        if (broken)
          return kit::Fail(kit::Error("tcp http header: a request field breaks the head"));
        return std::make_shared<TCPHeader>(std::move(ctx), std::move(tag), std::move(options));
      });
}

}  // namespace sidecar
