#include "pelorix/common/mux/multiplex.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/http/h2_stream.h"
#include "kit/mux/smux.h"
#include "kit/mux/yamux.h"
#include "kit/net/addr_wire.h"
#include "kit/net/datagram.h"
#include "kit/net/io.h"
#include "kit/net/wrapper.h"

namespace pelorix::common::mux {

using adapter::ContextPtr;
using adapter::Socksaddr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;

namespace {

constexpr uint8_t kProtocolSmux = 0, kProtocolYamux = 1, kProtocolH2Mux = 2;
// Padded sessions: this many writes each way are framed with padding of 256 to 767 bytes.
constexpr int kPaddedFrames = 16;
constexpr size_t kMaxFrame = 32768;
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kDialTimeout = std::chrono::seconds(5);
// Bytes a stream holds for its reader before the session stops reading.
constexpr size_t kStreamBuffer = 1 << 20;

constexpr uint16_t kFlagUDP = 1, kFlagAddr = 2;
constexpr uint8_t kStatusError = 1;

// Random lengths and filler for padding (no secret rides on them).
uint32_t RandomBelow(uint32_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}
void AppendFiller(std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(RandomBelow(256)));
}

// The session preface: version (1 when padded), the multiplexer; version 1 adds the padding
// flag and, when it is set, a 2-byte length and that many bytes of filler.
std::string Preface(uint8_t protocol, bool padding) {
  std::string out;
  out.push_back(padding ? '\1' : '\0');
  out.push_back(static_cast<char>(protocol));
  if (padding) {
    out.push_back('\1');
    const uint32_t n = 256 + RandomBelow(512);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    AppendFiller(out, n);
  }
  return out;
}

// The padding layer of a padded session: its first writes (up to 65535 bytes each) and its
// first reads go as frames of the data length (2 bytes), the padding length (2 bytes), the data
// and the padding; after kPaddedFrames frames each way the bytes go as they are.
class PaddingConn final : public kit::net::WrapperConn {
 public:
  explicit PaddingConn(ConnPtr inner) : kit::net::WrapperConn(std::move(inner)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (data_left_ > 0) {
        auto n = co_await inner_->Read(buf.first(std::min(buf.size(), data_left_)));
        if (n) data_left_ -= *n;
        co_return n;
      }
      if (pad_left_ > 0) {
        std::array<std::byte, 1024> skip;
        KIT_CO_ASSIGN_OR_RETURN(
            const size_t n,
            co_await inner_->Read(std::span(skip).first(std::min(skip.size(), pad_left_))));
        pad_left_ -= n;
        continue;
      }
      if (frames_read_ >= kPaddedFrames) co_return co_await inner_->Read(buf);
      std::array<std::byte, 4> h;
      KIT_CO_TRY(co_await kit::net::ReadFull(*inner_, h));
      data_left_ = kit::GetU16BE(h.data());
      pad_left_ = kit::GetU16BE(h.data() + 2);
      ++frames_read_;
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (frames_written_ >= kPaddedFrames) co_return co_await inner_->Write(buf);
    std::string out;
    while (!buf.empty() && frames_written_ < kPaddedFrames) {
      const size_t n = std::min<size_t>(buf.size(), 65535);
      const uint32_t pad = 256 + RandomBelow(512);
      std::array<uint8_t, 4> h;
      kit::PutU16BE(h.data(), static_cast<uint16_t>(n));
      kit::PutU16BE(h.data() + 2, static_cast<uint16_t>(pad));
      out.append(reinterpret_cast<const char*>(h.data()), h.size());
      out.append(reinterpret_cast<const char*>(buf.data()), n);
      AppendFiller(out, pad);
      ++frames_written_;
      buf = buf.subspan(n);
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

 private:
  size_t data_left_ = 0, pad_left_ = 0;
  int frames_read_ = 0, frames_written_ = 0;
};

// A stream's request: flags, then the destination in the SOCKS form.
Status AppendStreamRequest(std::string& out, uint16_t flags, const Socksaddr& destination) {
  out.push_back(static_cast<char>(flags >> 8));
  out.push_back(static_cast<char>(flags & 0xff));
  return kit::net::AppendAddress(out, destination, kit::net::kSocksAddress);
}

// The server's answer to a stream's request: status 0, or 1 with a message behind its varint
// length. `read_full` reads exactly the bytes asked for.
Task<Status> ReadStreamStatus(const std::function<Task<Status>(std::span<std::byte>)>& read_full) {
  std::array<std::byte, 1> status;
  KIT_CO_TRY(co_await read_full(status));
  if (static_cast<uint8_t>(status[0]) != kStatusError) co_return kit::Ok();
  size_t n = 0;
  for (int shift = 0; shift < 21; shift += 7) {
    std::array<std::byte, 1> b;
    KIT_CO_TRY(co_await read_full(b));
    n |= size_t{static_cast<uint8_t>(b[0]) & 0x7fu} << shift;
    if (!(static_cast<uint8_t>(b[0]) & 0x80)) break;
  }
  std::string message(std::min<size_t>(n, 4096), '\0');
  KIT_CO_TRY(co_await read_full(std::as_writable_bytes(std::span(message))));
  co_return kit::Fail(kit::Error("remote error: " + message));
}

// A stream inside a session: the request leaves with the first write, the status is read
// before the first bytes are handed out.
class RequestConn final : public kit::net::WrapperConn {
 public:
  RequestConn(ConnPtr stream, Socksaddr destination, uint16_t flags)
      : kit::net::WrapperConn(std::move(stream)),
        destination_(std::move(destination)),
        flags_(flags) {
    caps_.needs_client_first_write = true;
  }
  ~RequestConn() override { inner_->Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (!status_read_) {
      status_read_ = true;
      KIT_CO_TRY(co_await ReadStreamStatus(
          [this](std::span<std::byte> b) { return kit::net::ReadFull(*inner_, b); }));
    }
    co_return co_await inner_->Read(buf);
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (request_sent_) co_return co_await inner_->Write(buf);
    std::string out;
    KIT_CO_TRY(AppendStreamRequest(out, flags_, destination_));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    request_sent_ = true;
    caps_.needs_client_first_write = false;
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return destination_; }
  const kit::net::Capabilities& Caps() const override { return caps_; }

 private:
  Socksaddr destination_;
  uint16_t flags_;
  bool request_sent_ = false;
  bool status_read_ = false;
  kit::net::Capabilities caps_;
};

// What the client asks of a session, whichever the multiplexer. A session lives on the loop
// that opened it; Close may come from any thread.
class MuxSession {
 public:
  explicit MuxSession(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~MuxSession() = default;
  virtual bool Dead() const = 0;
  virtual size_t Streams() const = 0;
  virtual void Close() = 0;
  // A raw stream of the session; the caller adds the stream request.
  virtual Task<Result<ConnPtr>> Open() = 0;

  // A stream to `destination` (flags as in the stream request).
  Task<Result<ConnPtr>> OpenStream(Socksaddr destination, uint16_t flags) {
    KIT_CO_ASSIGN_OR_RETURN(auto stream, co_await Open());
    co_return ConnPtr(
        std::make_shared<RequestConn>(std::move(stream), std::move(destination), flags));
  }
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
};

// A yamux session: the stream is announced at once, its request goes with the first write.
class YamuxSession final : public MuxSession {
 public:
  YamuxSession(ConnPtr conn, boost::asio::any_io_executor ex)
      : MuxSession(ex), s_(kit::mux::Session::Client(std::move(conn), Settings(), ex)) {}
  bool Dead() const override { return s_->IsClosed(); }
  size_t Streams() const override { return s_->NumStreams(); }
  void Close() override { s_->Close(); }
  Task<Result<ConnPtr>> Open() override { return s_->Open(); }

 private:
  static kit::mux::Config Settings() {
    kit::mux::Config c;
    c.keepalive_interval = kKeepAlive;
    return c;
  }
  kit::mux::SessionPtr s_;
};

// An smux session.
class SmuxSession final : public MuxSession {
 public:
  SmuxSession(ConnPtr conn, boost::asio::any_io_executor ex)
      : MuxSession(ex), s_(kit::mux::smux::Session::Client(std::move(conn), Settings(), ex)) {}
  bool Dead() const override { return s_->IsClosed(); }
  size_t Streams() const override { return s_->NumStreams(); }
  void Close() override { s_->Close(); }
  Task<Result<ConnPtr>> Open() override { return s_->Open(); }

 private:
  static kit::mux::smux::Config Settings() {
    kit::mux::smux::Config c;
    c.keepalive_interval = kKeepAlive;
    c.max_frame = kMaxFrame;
    c.stream_buffer = kStreamBuffer;
    return c;
  }
  kit::mux::smux::SessionPtr s_;
};

// An h2mux session: HTTP/2 over the protocol stream, each multiplexed stream one CONNECT
// request to "localhost" answered 200, its bodies carrying the stream's bytes.
class H2MuxSession final : public MuxSession {
 public:
  H2MuxSession(kit::http::H2SessionPtr h2, boost::asio::any_io_executor ex)
      : MuxSession(std::move(ex)), h2_(std::move(h2)) {}
  bool Dead() const override { return h2_->Dead(); }
  size_t Streams() const override { return h2_->Streams(); }
  void Close() override { h2_->Close(); }
  Task<Result<ConnPtr>> Open() override {
    kit::http::H2StreamRequest req;
    req.method = "CONNECT";
    req.authority = "localhost";
    co_return h2_->Open(std::move(req));
  }

 private:
  kit::http::H2SessionPtr h2_;
};

// Datagrams over a UDP stream: a 2-byte length and the payload, behind the address when every
// packet names its own.
class MuxPacketConn final : public kit::net::PacketConn {
 public:
  MuxPacketConn(ConnPtr stream, Socksaddr destination, bool addressed)
      : stream_(std::move(stream)),
        reader_(*stream_),
        destination_(std::move(destination)),
        addressed_(addressed) {}

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    Socksaddr from = destination_;
    if (addressed_) {
      KIT_CO_ASSIGN_OR_RETURN(from,
                              co_await kit::net::ReadAddress(reader_, kit::net::kSocksAddress));
    }
    std::array<std::byte, 2> len;
    KIT_CO_TRY(co_await reader_.ReadFull(len));
    const size_t n = kit::GetU16BE(len.data());
    KIT_CO_ASSIGN_OR_RETURN(const size_t keep, co_await kit::net::ReadDatagram(reader_, n, buf));
    co_return kit::net::Packet{keep, std::move(from)};
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    if (buf.size() > 0xffff) co_return kit::Fail("datagram too long");
    std::string out;
    if (addressed_) KIT_CO_TRY(kit::net::AppendAddress(out, to, kit::net::kSocksAddress));
    out.push_back(static_cast<char>(buf.size() >> 8));
    out.push_back(static_cast<char>(buf.size() & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return co_await stream_->Write(std::as_bytes(std::span(out)));
  }

  void Close() override { stream_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { stream_->SetWriteDeadline(t); }

 private:
  ConnPtr stream_;
  kit::net::BufferedReader reader_;
  Socksaddr destination_;
  bool addressed_;
};

// The dialer the sessions go through: each dial gets a copy of the routing metadata, so that
// what the dialers below change in it stays within that dial and never reaches the stream that
// caused it.
class ClientDialer final : public adapter::Dialer {
 public:
  explicit ClientDialer(adapter::DialerPtr inner) : inner_(std::move(inner)) {}
  Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                    Socksaddr destination) override {
    return inner_->DialContext(adapter::OverrideContext(ctx), std::move(network),
                               std::move(destination));
  }
  Task<Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                     Socksaddr destination) override {
    return inner_->ListenPacket(adapter::OverrideContext(ctx), std::move(destination));
  }

 private:
  adapter::DialerPtr inner_;
};

class MuxClient final : public MultiplexClient {
 public:
  MuxClient(adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
            const option::OutboundMultiplexOptions& o)
      : dialer_(std::make_shared<ClientDialer>(std::move(dialer))),
        logger_(std::move(logger)),
        options_(o),
        protocol_(o.protocol == "smux"    ? kProtocolSmux
                  : o.protocol == "yamux" ? kProtocolYamux
                                          : kProtocolH2Mux) {
    if (options_.max_connections == 0 && options_.max_streams == 0) options_.min_streams = 8;
  }

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, Socksaddr destination) override {
    co_return co_await OpenStream(ctx, destination, 0);
  }

  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination,
                                                          bool addressed) override {
    const uint16_t flags = addressed ? kFlagUDP | kFlagAddr : kFlagUDP;
    KIT_CO_ASSIGN_OR_RETURN(auto stream, co_await OpenStream(ctx, destination, flags));
    co_return std::make_shared<MuxPacketConn>(std::move(stream), std::move(destination), addressed);
  }

  void Reset() override {
    std::map<void*, std::vector<std::shared_ptr<MuxSession>>> old;
    {
      std::lock_guard lock(mu_);
      old.swap(sessions_);
    }
    // Closed here and now (a session's Close takes any thread): a close handed to the
    // session's loop may never run when the loops stop next, leaving its tasks parked.
    for (auto& [loop, list] : old) {
      for (auto& s : list) s->Close();
    }
  }
  Status Close() override {
    Reset();
    return kit::Ok();
  }

 private:
  Task<kit::Result<ConnPtr>> OpenStream(ContextPtr ctx, Socksaddr destination, uint16_t flags) {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto session, co_await SessionFor(ctx, ex));
    co_return co_await session->OpenStream(std::move(destination), flags);
  }

  // A session of this loop with room for one more stream, or a new one.
  Task<kit::Result<std::shared_ptr<MuxSession>>> SessionFor(ContextPtr ctx,
                                                            boost::asio::any_io_executor ex) {
    void* loop = &boost::asio::query(ex, boost::asio::execution::context);
    {
      std::lock_guard lock(mu_);
      auto& list = sessions_[loop];
      std::erase_if(list, [](const auto& s) { return s->Dead(); });
      std::shared_ptr<MuxSession> best;
      for (const auto& s : list) {
        if (!best || s->Streams() < best->Streams()) best = s;
      }
      const size_t limit =
          options_.max_streams > 0 ? size_t(options_.max_streams) : size_t(options_.min_streams);
      const bool full =
          options_.max_connections > 0 && list.size() >= size_t(options_.max_connections);
      if (best && (best->Streams() < limit || (options_.max_streams == 0 && full))) {
        co_return best;
      }
    }
    auto dial_ctx =
        kit::async::WithTimeout(ctx ? ctx : kit::async::Context::Background(), kDialTimeout);
    auto conn = co_await dialer_->DialContext(
        dial_ctx, "tcp", Socksaddr::FromFqdn(std::string(kMuxDestination), kMuxPort));
    if (!conn) co_return kit::Fail(conn.error());
    // The preface goes alone, so that the stream beneath opens while its dial's context lives.
    const std::string preface = Preface(protocol_, options_.padding);
    auto sent = co_await (*conn)->Write(std::as_bytes(std::span(preface)));
    dial_ctx->Cancel();
    if (!sent) {
      (*conn)->Close();
      co_return kit::Fail(sent.error());
    }
    ConnPtr wire = std::move(*conn);
    if (options_.padding) wire = std::make_shared<PaddingConn>(std::move(wire));
    std::shared_ptr<MuxSession> session;
    if (protocol_ == kProtocolH2Mux) {
      KIT_CO_ASSIGN_OR_RETURN(auto h2, co_await kit::http::NewH2Session(std::move(wire)));
      session = std::make_shared<H2MuxSession>(std::move(h2), ex);
    } else if (protocol_ == kProtocolYamux) {
      session = std::make_shared<YamuxSession>(std::move(wire), ex);
    } else {
      session = std::make_shared<SmuxSession>(std::move(wire), ex);
    }
    std::lock_guard lock(mu_);
    sessions_[loop].push_back(session);
    co_return session;
  }

  adapter::DialerPtr dialer_;
  log::ContextLoggerPtr logger_;
  option::OutboundMultiplexOptions options_;
  uint8_t protocol_;
  std::mutex mu_;
  // Sessions by the loop they live on.
  std::map<void*, std::vector<std::shared_ptr<MuxSession>>> sessions_;
};

}  // namespace

kit::Result<std::shared_ptr<MultiplexClient>> NewMultiplexClientWithOptions(
    adapter::DialerPtr dialer, log::ContextLoggerPtr logger,
    const option::OutboundMultiplexOptions& options) {
  if (!options.enabled) return std::shared_ptr<MultiplexClient>();
  if (options.brutal && options.brutal->enabled) {
    if (int64_t{options.brutal->up_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid upload speed");
    }
    if (int64_t{options.brutal->down_mbps} * kBytesPerMbps < kBrutalMinSpeed) {
      return kit::Fail("brutal: invalid download speed");
    }
  }
  const std::string protocol = options.protocol.empty() ? "h2mux" : options.protocol;
  if (protocol != "smux" && protocol != "yamux" && protocol != "h2mux") {
    return kit::Fail(kit::Errorf("unknown protocol: {}", options.protocol));
  }
  // Brutal's congestion control is a kernel module that stock kernels lack.
  if (options.brutal && options.brutal->enabled) {
    return kit::Fail("multiplex: brutal is not supported by this build");
  }
  return std::shared_ptr<MultiplexClient>(
      std::make_shared<MuxClient>(std::move(dialer), std::move(logger), options));
}

}  // namespace pelorix::common::mux
