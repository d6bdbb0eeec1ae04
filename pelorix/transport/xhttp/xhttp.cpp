/*
 * Opens client connections of a proxy stream that travels inside HTTP requests, over HTTP/1.1 or a
 * shared HTTP/2 pool. NewClient validates the options into a Settings, and Client::DialContext
 * then opens one request, or a download plus an upload joined by SplitConn. An upload is either
 * one streamed request body or a series of sized requests sent by a background task. That task and
 * the callers share flags and gathered bytes without a lock, so these are touched on the session's
 * loop. An upload failure is recorded before the download is closed, so that the reader can report
 * the real cause.
 */
#include "pelorix/transport/xhttp/xhttp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/http/h2_stream.h"
#include "kit/net/wrapper.h"
#include "pelorix/transport/wire/wire.h"

namespace pelorix::transport::xhttp {

using adapter::ContextPtr;
using kit::Result;
using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;
using kit::net::TimePoint;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The longest line of a chunked body (a chunk size with extensions, a trailer field).
constexpr size_t kMaxLine = 4096;
// Bytes asked of the connection at a time while parsing a chunked body.
constexpr size_t kReadBlock = 64 * 1024;

uint64_t Random64() {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  return r;
}

struct Range {
  int64_t lo = 0, hi = 0;
  // Both ends are included: for 100 to 1000 the modulus is 901, the remainder 0 to 900 and the
  // result 100 to 1000. Equal ends give a modulus of 1 and so a fixed value. Needs lo <= hi, which
  // ParseRange checks.
  int64_t Pick() const { return lo + static_cast<int64_t>(Random64() % (hi - lo + 1)); }
};

Result<int64_t> ParseCount(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars is content with a valid prefix, so the end is compared too: "12x" stops before the
  // "x" and is refused. Empty text fails with an error code.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return kit::Fail(kit::Errorf("not a count: \"{}\"", text));
  }
  return v;
}

// "n" or "min-max"; empty gives `fallback`. `least` is the smallest value that makes sense.
Result<Range> ParseRange(std::string_view name, std::string_view text, Range fallback,
                         int64_t least) {
  if (text.empty()) return fallback;
  const size_t dash = text.find('-');
  // Without a dash the length is npos, so the whole text is taken and serves as both ends. "-5"
  // leaves an empty lower end and fails; "5-1" parses but is refused because 1 < 5.
  auto lo = ParseCount(text.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : ParseCount(text.substr(dash + 1));
  if (!lo || !hi || *hi < *lo || *lo < least) {
    return kit::Fail(kit::Errorf("{}: bad range \"{}\"", name, text));
  }
  return Range{*lo, *hi};
}

// A random (version 4) UUID in its text form.
std::string NewSessionID() {
  uint8_t b[16];
  RAND_bytes(b, sizeof(b));
  // The high half of byte 6 holds the version: 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 must be 10: 0xff becomes 0xbf, so the fourth group starts with 8,
  // 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

kit::Error UnexpectedStatus(int status, const std::string& reason) {
  return kit::Errorf("xhttp: unexpected status: {} {}", status, reason);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// How the request body of an HTTP/1.1 request is framed.
enum class Body { kNone, kStream, kSized };

// One HTTP/1.1 request on a connection of its own, its head already sent: writes are the
// request body (chunked when streamed), reads the response body after a 200 head (framed by
// Content-Length, chunks or the end of the connection).
class H1Stream final : public kit::net::WrapperConn {
 public:
  H1Stream(ConnPtr inner, bool chunked, kit::async::Executor loop)
      : WrapperConn(std::move(inner)), chunked_(chunked), loop_(std::move(loop)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Returns before the head is looked at, so an empty read cannot wait for the server.
    if (buf.empty()) co_return 0;
    if (!head_read_) {
      auto head = co_await wire::ReadResponseHead(*inner_);
      if (!head) co_return kit::Fail(kit::Error::Wrap(head.error(), "xhttp: read response"));
      if (head->status != 200) co_return kit::Fail(UnexpectedStatus(head->status, head->reason));
      // Body bytes that arrived together with the head are kept here, and ReadRaw hands them out
      // before it asks the connection for more.
      if (head->rest && !head->rest.Empty()) {
        buf_.assign(reinterpret_cast<const char*>(head->rest.Data()), head->rest.Len());
      }
      std::string te = head->header.Get("Transfer-Encoding");
      std::transform(te.begin(), te.end(), te.begin(), ::tolower);
      // Chunked framing is tested first because HTTP/1.1 lets it override a Content-Length. With
      // neither header, framing_ stays kClose and the body runs to the end of the connection.
      if (te.find("chunked") != std::string::npos) {
        framing_ = Framing::kChunked;
      } else if (std::string cl = head->header.Get("Content-Length"); !cl.empty()) {
        auto n = ParseCount(cl);
        if (!n) co_return kit::Fail(kit::Error::Wrap(n.error(), "xhttp: response length"));
        framing_ = Framing::kLength;
        left_ = static_cast<uint64_t>(*n);
      }
      head_read_ = true;
    }
    switch (framing_) {
      case Framing::kClose:
        co_return co_await ReadRaw(buf);
      case Framing::kLength: {
        // The end is known from the count, so the connection is not read again; a server that
        // keeps it open would otherwise leave the reader waiting.
        if (left_ == 0) co_return kit::Fail(kit::ErrEOF);
        KIT_CO_ASSIGN_OR_RETURN(size_t n,
                                co_await ReadRaw(buf.first(std::min<uint64_t>(buf.size(), left_))));
        left_ -= n;
        co_return n;
      }
      case Framing::kChunked:
        break;
    }
    // Zero means that no chunk is open: either the body is over or a size line comes next.
    if (left_ == 0) {
      if (body_done_) co_return kit::Fail(kit::ErrEOF);
      KIT_CO_ASSIGN_OR_RETURN(std::string line, co_await ReadLine());
      // Cuts chunk extensions: "1a;x=y" becomes "1a", which is 26 bytes. Without a semicolon find
      // gives npos, and min keeps the whole line.
      line.resize(std::min(line.find(';'), line.size()));
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
        co_return kit::Fail(kit::Error("xhttp: malformed chunk size"));
      }
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          KIT_CO_ASSIGN_OR_RETURN(std::string trailer, co_await ReadLine());
          if (trailer.empty()) break;
        }
        // Remembered so that a later Read gives EOF again instead of waiting for another size
        // line.
        body_done_ = true;
        co_return kit::Fail(kit::ErrEOF);
      }
      left_ = size;
    }
    KIT_CO_ASSIGN_OR_RETURN(size_t n,
                            co_await ReadRaw(buf.first(std::min<uint64_t>(buf.size(), left_))));
    left_ -= n;
    // The line end after the chunk's data is consumed at once, so that the next Read starts on a
    // size line. Anything before that line end means the size and the data disagree.
    if (left_ == 0) {
      KIT_CO_ASSIGN_OR_RETURN(std::string crlf, co_await ReadLine());
      if (!crlf.empty()) co_return kit::Fail(kit::Error("xhttp: malformed chunk end"));
    }
    co_return n;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (write_closed_) co_return kit::Fail(kit::ErrClosed);
    // An empty write must not be framed as a chunk: a chunk of size 0 is the end mark of the body.
    // Sized bodies also go out as they are.
    if (!chunked_ || buf.empty()) co_return co_await inner_->Write(buf);
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof(size), buf.size(), 16);
    (void)ec;
    // 1000 bytes go out as "3e8", CRLF, the data, CRLF. Joining them first sends each chunk with a
    // single write, and `out` lives in the coroutine until that write is done.
    std::string out(size, end);
    out += "\r\n";
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    out += "\r\n";
    co_return co_await inner_->Write(std::as_bytes(std::span(out)));
  }

  // Ends a streamed body with its last chunk (written in the background: this call cannot
  // wait); a sized body is complete once written.
  Status CloseWrite() override {
    // A repeated call must not send a second last chunk.
    if (write_closed_) return kit::Ok();
    write_closed_ = true;
    if (chunked_) kit::async::Spawn(loop_, WriteLastChunk(inner_));
    return kit::Ok();
  }

 private:
  enum class Framing { kClose, kLength, kChunked };

  // Static and holding its own reference to the connection, so it can finish after the H1Stream is
  // gone.
  static Task<void> WriteLastChunk(ConnPtr conn) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    (void)co_await conn->Write(std::as_bytes(std::span(kLast)));
  }

  // Buffered bytes first, else straight from the connection.
  Task<Result<size_t>> ReadRaw(std::span<std::byte> buf) {
    // May give fewer bytes than asked for, since buffered and fresh bytes are not mixed in one
    // call; callers go by the returned count.
    if (pos_ < buf_.size()) {
      const size_t n = std::min(buf.size(), buf_.size() - pos_);
      std::memcpy(buf.data(), buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }

  // One line without its CRLF.
  Task<Result<std::string>> ReadLine() {
    for (;;) {
      // A CRLF split across two reads is still found: the lone CR stays in buf_ and the search is
      // repeated once more bytes are appended.
      const size_t eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        std::string line = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        co_return line;
      }
      // Tested after the search has failed, so it counts bytes that are still without a line end
      // and stops the buffer from growing without bound.
      if (buf_.size() - pos_ > kMaxLine) co_return kit::Fail(kit::Error("xhttp: line too long"));
      // Drops the lines and data already handed out before the buffer grows; pos_ must return to 0
      // in the same step.
      buf_.erase(0, pos_);
      pos_ = 0;
      const size_t have = buf_.size();
      buf_.resize(have + kReadBlock);
      auto n = co_await inner_->Read(std::as_writable_bytes(std::span(buf_)).subspan(have));
      // Shrinks the buffer to what really arrived, or to its old size on failure. Otherwise the
      // zero bytes added by resize would be taken for input.
      buf_.resize(have + (n ? *n : 0));
      if (!n) co_return kit::Fail(n.error());
    }
  }

  const bool chunked_;
  kit::async::Executor loop_;
  bool write_closed_ = false;
  bool head_read_ = false;
  bool body_done_ = false;
  Framing framing_ = Framing::kClose;
  // Bytes still to come of the Content-Length body or of the current chunk.
  uint64_t left_ = 0;
  std::string buf_;
  // The first byte of buf_ not yet handed out; everything before it is spent.
  size_t pos_ = 0;
};

struct Settings {
  std::string host;  // Host / ":authority"
  std::string path;  // escaped, starting and ending with "/"
  std::string mode;
  Fields headers;
  // The ranges set here double as the fallbacks that NewClient passes to ParseRange for options
  // left empty.
  Range padding{100, 1000};
  bool no_grpc_header = false;
  Range post_bytes{1000000, 1000000};
  Range post_interval_ms{30, 30};
  bool h2 = false;
};

class Client final : public adapter::V2RayClientTransport,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(adapter::DialerPtr dialer, Socksaddr server, common::tls::ConfigPtr tls, Settings s)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        s_(std::move(s)) {
    // Uses the members, since the parameters have already been moved from. A null pool_ is what
    // makes Open take the HTTP/1.1 path.
    if (s_.h2) pool_ = wire::NewH2Pool(dialer_, server_, tls_, {});
  }

  Status Close() override {
    if (pool_) pool_->Close();
    return kit::Ok();
  }

  Task<Result<ConnPtr>> DialContext(ContextPtr ctx) override;

  // Starts a request for `path`; its response head is checked on the first read.
  Task<Result<ConnPtr>> Open(ContextPtr ctx, std::string method, std::string path, Body body,
                             size_t length) const {
    // The padding length is drawn anew for each request: a draw of 150 ends the referer with 150
    // "X".
    const std::string referer =
        std::string(tls_ ? "https://" : "http://") + s_.host + s_.path +
        "?x_padding=" + std::string(static_cast<size_t>(s_.padding.Pick()), 'X');
    const bool grpc = body == Body::kStream && !s_.no_grpc_header;
    if (pool_) {
      kit::http::H2StreamRequest req;
      req.method = std::move(method);
      req.scheme = tls_ ? "https" : "http";
      req.authority = s_.host;
      req.path = std::move(path);
      req.header = s_.headers;
      req.header.emplace_back("referer", referer);
      if (grpc) req.header.emplace_back("content-type", "application/grpc");
      if (body == Body::kSized) req.header.emplace_back("content-length", std::to_string(length));
      // The same test that H1Stream makes on its first read, given to the HTTP/2 stream as a
      // callback so that both paths report a refusal in the same words.
      req.check = [](int status, const std::string& reason, const Fields&) -> Status {
        if (status != 200) return kit::Fail(UnexpectedStatus(status, reason));
        return kit::Ok();
      };
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr stream, co_await pool_->Open(std::move(ctx), std::move(req)));
      // A request without a body ends its sending side at once; on HTTP/1.1 the absence of framing
      // headers says the same.
      if (body == Body::kNone) (void)stream->CloseWrite();
      co_return stream;
    }
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await wire::DialTLS(ctx, *dialer_, server_, tls_));
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + s_.host + "\r\n";
    for (const auto& [n, v] : s_.headers) head += n + ": " + v + "\r\n";
    head += "Referer: " + referer + "\r\n";
    if (grpc) head += "Content-Type: application/grpc\r\n";
    if (body == Body::kStream) head += "Transfer-Encoding: chunked\r\n";
    if (body == Body::kSized) head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    if (auto st = co_await conn->Write(std::as_bytes(std::span(head))); !st) {
      conn->Close();
      co_return kit::Fail(kit::Error::Wrap(st.error(), "xhttp: write request"));
    }
    // The loop is noted now because CloseWrite, a plain function, later needs it to spawn the last
    // chunk. Only streamed bodies are chunked; a sized one must be written with exactly the
    // announced length.
    co_return std::make_shared<H1Stream>(std::move(conn), body == Body::kStream,
                                         kit::async::CurrentLoop());
  }

  const Settings& settings() const { return s_; }

 private:
  adapter::DialerPtr dialer_;
  Socksaddr server_;
  common::tls::ConfigPtr tls_;
  Settings s_;
  std::shared_ptr<kit::http::H2StreamPool> pool_;  // HTTP/2 only
};

// The upload half of a session.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual Task<Status> Write(std::span<const std::byte> buf) = 0;
  virtual Status CloseWrite() = 0;
  virtual void Close() = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Why the upload ended the session, if it did (on the session's loop).
  virtual Status Failure() const { return kit::Ok(); }
};

// "stream-up": one streamed request body. Its response (padding only) is read and dropped; a
// refusal ends the session.
class StreamUpload final : public Upload {
 public:
  StreamUpload(ConnPtr up, ConnPtr down)
      : up_(std::move(up)), failure_(std::make_shared<Status>(kit::Ok())) {
    // Starts in the constructor, so the object has to be created from a coroutine on the session's
    // loop.
    kit::async::Spawn(kit::async::CurrentLoop(), Drain(up_, std::move(down), failure_));
  }
  Task<Status> Write(std::span<const std::byte> buf) override { return up_->Write(buf); }
  Status CloseWrite() override { return up_->CloseWrite(); }
  void Close() override { up_->Close(); }
  void SetWriteDeadline(TimePoint t) override { up_->SetWriteDeadline(t); }
  Status Failure() const override { return *failure_; }

 private:
  // Owns references to both connections and to the failure, not to the StreamUpload, which may be
  // destroyed first. Closing `up` is what ends it then; EOF and a local close are not failures.
  static Task<void> Drain(ConnPtr up, ConnPtr down, std::shared_ptr<Status> failure) {
    std::byte sink[512];
    for (;;) {
      auto n = co_await up->Read(sink);
      if (n) continue;
      if (!kit::Is(n.error(), kit::ErrEOF) && !kit::Is(n.error(), kit::ErrClosed)) {
        *failure = kit::Fail(kit::Error::Wrap(n.error(), "xhttp: upload"));
        down->Close();
      }
      co_return;
    }
  }
  ConnPtr up_;
  std::shared_ptr<Status> failure_;
};

// "packet-up": gathered writes go out as numbered requests, one at a time, from a task of the
// session's loop.
class PacketUpload final : public Upload, public std::enable_shared_from_this<PacketUpload> {
 public:
  PacketUpload(std::shared_ptr<const Client> client, std::string base, ConnPtr down)
      : client_(std::move(client)),
        base_(std::move(base)),
        down_(std::move(down)),
        ctx_(kit::async::WithCancel(kit::async::Context::Background())),
        loop_(kit::async::CurrentLoop()),
        cap_(2 * static_cast<size_t>(client_->settings().post_bytes.hi)) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() { kit::async::Spawn(loop_, Run(shared_from_this())); }

  Task<Status> Write(std::span<const std::byte> buf) override {
    for (;;) {
      // A Status tests false when it holds an error, so this returns the error of a failed packet
      // to the writer.
      if (!failed_) co_return failed_;
      if (closed_ || write_closed_) co_return kit::Fail(kit::ErrClosed);
      // Tested before the append, so one write may pass the cap: with a cap of 6000, 5999 bytes
      // gathered and a write of 32768, 38767 are held. A write succeeds once its bytes are
      // gathered, not once they are sent.
      if (pending_.size() < cap_) break;
      // Named before it is tested: g++ 12 miscompiles an awaited value tested in place.
      auto woke = co_await changed_.Wait(deadline_);
      if (!woke) co_return kit::Fail(kit::ErrTimeout);
    }
    pending_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    changed_.Wake();
    co_return kit::Ok();
  }

  // What is gathered still goes out.
  Status CloseWrite() override {
    write_closed_ = true;
    changed_.Wake();
    return kit::Ok();
  }

  // Any thread: the flags and the wake-up belong to the session's loop.
  void Close() override {
    // Cancelling ends the pause between packets in Run. The posted handler holds a reference, so
    // the object is still there when CloseHere runs on the loop.
    ctx_->Cancel();
    if (kit::async::OnLoop(loop_)) {
      CloseHere();
    } else {
      boost::asio::post(loop_, [self = shared_from_this()] { self->CloseHere(); });
    }
  }

  void SetWriteDeadline(TimePoint t) override {
    deadline_ = t;
    // A waiting writer goes round its loop and waits again, now with the new deadline.
    changed_.Wake();
  }
  Status Failure() const override { return failed_; }

 private:
  // Holds a reference for as long as it runs, so it must leave the loop on close, on failure, or
  // when a finished upload has been sent.
  static Task<void> Run(std::shared_ptr<PacketUpload> self) {
    const Settings& s = self->client_->settings();
    uint64_t seq = 0;
    auto last = std::chrono::steady_clock::time_point{};
    for (;;) {
      while (self->pending_.empty() && !self->closed_ && !self->write_closed_) {
        co_await self->changed_.Wait();
      }
      // Close drops what is gathered, whereas CloseWrite lets the loop go on until pending_ is
      // empty.
      if (self->closed_ || self->pending_.empty()) co_return;
      const auto gap = std::chrono::milliseconds(s.post_interval_ms.Pick());
      // The zero time marks the first packet, which goes out without a pause. Later, with a gap of
      // 30 ms and the previous start at 1000 ms, a packet ready at 1010 ms waits until 1030 ms.
      if (last != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() < last + gap) {
        auto slept = co_await kit::async::SleepUntil(self->ctx_, last + gap);
        if (!slept) co_return;
      }
      // A draw of 2500 with 6000 bytes gathered sends 2500 and leaves 3500; with 800 gathered, all
      // 800 go at once rather than waiting for more.
      const size_t n = std::min(self->pending_.size(), static_cast<size_t>(s.post_bytes.Pick()));
      std::string body;
      if (n == self->pending_.size()) {
        body.swap(self->pending_);
      } else {
        body = self->pending_.substr(0, n);
        self->pending_.erase(0, n);
      }
      // Room was made, so a waiting writer can gather more while this packet is under way.
      self->changed_.Wake();
      // Taken before the request, so the time spent on the server's answer counts towards the gap.
      last = std::chrono::steady_clock::now();
      std::string path = self->base_ + std::to_string(seq);
      ++seq;
      // Waiting for the full response here keeps one request in flight and the packets in order.
      Status st = co_await self->Post(std::move(path), std::move(body));
      if (!st) {
        // After a local close the error is only its consequence and is not recorded. Otherwise
        // failed_ is set before the download closes, because SplitConn::Read asks for it as soon
        // as its read fails.
        if (!self->closed_) {
          self->failed_ = kit::Fail(kit::Error::Wrap(st.error(), "xhttp: upload"));
          self->down_->Close();
        }
        self->changed_.Wake();
        co_return;
      }
    }
  }

  void CloseHere() {
    closed_ = true;
    // Closes the request that Post is busy with, so that a slow server does not hold up the end of
    // Run.
    if (inflight_) inflight_->Close();
    changed_.Wake();
  }

  // One packet: its body, then its response read to the end.
  Task<Status> Post(std::string path, std::string body) {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr req, co_await client_->Open(ctx_, "POST", std::move(path),
                                                                Body::kSized, body.size()));
    // Close may have run while the request was being opened, when inflight_ was still empty, so
    // nothing else would close this one.
    if (closed_) {
      req->Close();
      co_return kit::Fail(kit::ErrClosed);
    }
    inflight_ = req;
    Status st = co_await req->Write(std::as_bytes(std::span(body)));
    if (st) st = req->CloseWrite();
    std::byte sink[512];
    // The first read brings a refused status to light; reading on to EOF then confirms that the
    // response is complete.
    while (st) {
      auto n = co_await req->Read(sink);
      if (!n) {
        if (!kit::Is(n.error(), kit::ErrEOF)) st = kit::Fail(n.error());
        break;
      }
    }
    req->Close();
    inflight_.reset();
    co_return st;
  }

  std::shared_ptr<const Client> client_;
  std::string base_;
  ConnPtr inflight_;
  ConnPtr down_;
  kit::async::ContextPtr ctx_;
  const kit::async::Executor loop_;
  const size_t cap_;
  std::string pending_;
  bool write_closed_ = false;
  bool closed_ = false;
  Status failed_ = kit::Ok();
  // Limits waiting writers only; Run waits for data without a deadline.
  TimePoint deadline_{};
  kit::async::Notify changed_;
};

// A session of two requests: reads from the download, writes to the upload.
class SplitConn final : public kit::net::Conn {
 public:
  SplitConn(ConnPtr down, std::shared_ptr<Upload> up)
      : down_(std::move(down)), up_(std::move(up)) {}
  // The upload's task holds references of its own, so dropping this object would not by itself end
  // the task or close the connections.
  ~SplitConn() override { Close(); }

  // A download cut short because the upload failed reports the upload's error.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto n = co_await down_->Read(buf);
    // A clean end of the download is passed on as it is, even if the upload has failed.
    if (!n && !kit::Is(n.error(), kit::ErrEOF)) {
      if (Status why = up_->Failure(); !why) co_return kit::Fail(why.error());
    }
    co_return n;
  }
  Task<Status> Write(std::span<const std::byte> buf) override { return up_->Write(buf); }
  Status CloseWrite() override { return up_->CloseWrite(); }
  void Close() override {
    up_->Close();
    down_->Close();
  }
  Socksaddr LocalAddr() const override { return down_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return down_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { down_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { up_->SetWriteDeadline(t); }

 private:
  ConnPtr down_;
  std::shared_ptr<Upload> up_;
};

Task<Result<ConnPtr>> Client::DialContext(ContextPtr ctx) {
  if (s_.mode == "stream-one") {
    co_return co_await Open(std::move(ctx), "POST", s_.path, Body::kStream, 0);
  }
  const std::string session = s_.path + NewSessionID();
  // On HTTP/1.1 this returns once the request head is written, so a refused download shows up at
  // the first Read, not here.
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr down, co_await Open(ctx, "GET", session, Body::kNone, 0));
  if (s_.mode == "stream-up") {
    auto up = co_await Open(ctx, "POST", session, Body::kStream, 0);
    if (!up) {
      // No SplitConn owns the download yet, so it has to be closed by hand.
      down->Close();
      co_return kit::Fail(up.error());
    }
    co_return std::make_shared<SplitConn>(down, std::make_shared<StreamUpload>(*up, down));
  }
  // The slash makes Run's paths the session path followed by "/0", "/1" and so on.
  auto up = std::make_shared<PacketUpload>(shared_from_this(), session + "/", down);
  up->Start();
  co_return std::make_shared<SplitConn>(std::move(down), std::move(up));
}

}  // namespace

Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer, Socksaddr server,
                                                   option::V2RayXHTTPOptions options,
                                                   common::tls::ConfigPtr tls) {
  auto fail = [](const kit::Error& e) { return kit::Fail(kit::Error::Wrap(e, "xhttp")); };
  Settings s;
  s.mode = options.mode.empty() || options.mode == "auto" ? "packet-up" : options.mode;
  if (s.mode != "packet-up" && s.mode != "stream-up" && s.mode != "stream-one") {
    return fail(kit::Errorf("unknown mode \"{}\"", options.mode));
  }
  auto path = wire::RequestPath(options.path);
  if (!path) return fail(path.error());
  s.path = std::move(*path);
  if (s.path.back() != '/') s.path += '/';
  s.host = options.host.empty() ? wire::HostPort(server) : options.host;
  // The HTTP/1.1 head is put together as plain text, so a line break within a value would start a
  // new header line.
  if (auto st = wire::CheckHeader("Host", s.host); !st) return fail(st.error());
  for (const auto& [name, values] : option::BuildHeaders(options.headers)) {
    // The Host comes from "host" alone.
    if (EqualsNoCase(name, "Host")) continue;
    for (const auto& v : values) {
      if (auto st = wire::CheckHeader(name, v); !st) return fail(st.error());
    }
    std::string joined;
    // Several values of one name become one field: "a" and "b" give "a, b".
    for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
    s.headers.emplace_back(name, joined);
  }
  auto padding = ParseRange("x_padding_bytes", options.x_padding_bytes, s.padding, 1);
  if (!padding) return fail(padding.error());
  s.padding = *padding;
  // The smallest size is 1, since a draw of 0 would send empty packets and never shrink what is
  // gathered. The interval below may be 0, meaning no pause.
  auto post = ParseRange("sc_max_each_post_bytes", options.sc_max_each_post_bytes, s.post_bytes, 1);
  if (!post) return fail(post.error());
  s.post_bytes = *post;
  auto interval = ParseRange("sc_min_posts_interval_ms", options.sc_min_posts_interval_ms,
                             s.post_interval_ms, 0);
  if (!interval) return fail(interval.error());
  s.post_interval_ms = *interval;
  s.no_grpc_header = options.no_grpc_header;
  if (tls) {
    const auto protos = tls->NextProtos();
    // An empty list or one such as "h2", "http/1.1" selects HTTP/2; only the single entry
    // "http/1.1" does not. An empty list is then set to "h2", so that the handshake offers the
    // protocol the pool speaks.
    s.h2 = !(protos.size() == 1 && protos[0] == "http/1.1");
    if (protos.empty()) tls->SetNextProtos({"h2"});
  }
  // Must be owned by a shared_ptr, because DialContext hands shared_from_this to packet uploads,
  // which can then outlast the caller's reference.
  return std::make_shared<Client>(std::move(dialer), std::move(server), std::move(tls),
                                  std::move(s));
}

}  // namespace pelorix::transport::xhttp
