/*
 * Serves an HTTP tunnel for tests on a loopback port: requests naming the same session id are
 * joined into one two-way byte stream, which goes to a handler or is relayed to a local TCP port.
 * ServeConn does the optional TLS handshake and picks ServeH2 or ServeH1 from the first bytes;
 * both route parsed heads through Decide, which finds or makes the XhttpSession. The HTTP side
 * fills `up` and drains `down`, the handler uses the session as a Conn, and `changed` wakes
 * whichever side waits. Sessions live on the loop without locks; request records have a mutex.
 */
#include "tests/support/xhttp_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string_view>

#include "kit/async/context.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "pelorix/common/tls/server.h"

namespace qv::testing {

namespace {

using kit::async::Task;
using kit::net::ConnPtr;
using SteadyClock = std::chrono::steady_clock;

// Download bytes a tunnel may queue before its Write waits for the response to take them.
constexpr size_t kDownCap = 1u << 20;
// Upload bytes of a streaming HTTP/1.1 body queued before the server stops reading it (HTTP/2
// holds back window updates instead).
constexpr size_t kUpCap = 1u << 20;
// The largest HTTP/1.1 request head, and the largest piece taken from a queue at a time.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kPiece = 64 * 1024;
// HTTP/2 settings: per-stream and connection receive windows.
constexpr int32_t kStreamWindow = 1 << 20;
// Sixteen stream windows, so one upload that stalls with its own window full still leaves the
// connection room for other streams.
constexpr int32_t kConnWindow = 16 << 20;
// Ended session ids remembered, so that late requests for them are refused, not new sessions.
constexpr size_t kEndedKept = 4096;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Both ends are included, and a range that is upside down shrinks to `lo`: RandomIn(5, 3) gives 5.
// The generator is per thread, so no lock is needed.
int RandomIn(int lo, int hi) {
  thread_local std::mt19937 rng{std::random_device{}()};
  if (hi < lo) hi = lo;
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// The value of `key` in a query string ("a=1&b=2"), or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    const size_t eq = kv.find('=');
    // The first match wins and nothing is percent-decoded. Looking for "b" in "a=1&b=2" skips
    // "a=1" and gives "2"; a key without "=" gives an empty string, which differs from nullopt.
    if (kv.substr(0, eq) == key)
      return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Byte chunks in order, taken from the front.
class ByteQueue {
 public:
  void Push(std::string s) {
    if (s.empty()) return;
    size_ += s.size();
    q_.push_back(std::move(s));
  }
  size_t Size() const { return size_; }
  // Copies across chunk borders and returns how much it copied, 0 when the queue is empty. `off_`
  // counts the used bytes of the front chunk: with "abc" and "de" queued, Take of 4 copies "abcd",
  // drops the first chunk and leaves `off_` at 1 and `size_` at 1.
  size_t Take(uint8_t* out, size_t max) {
    size_t n = 0;
    while (n < max && !q_.empty()) {
      const std::string& f = q_.front();
      const size_t k = std::min(max - n, f.size() - off_);
      std::memcpy(out + n, f.data() + off_, k);
      n += k;
      off_ += k;
      if (off_ == f.size()) {
        q_.pop_front();
        off_ = 0;
      }
    }
    size_ -= n;
    return n;
  }
  std::string TakeString(size_t max) {
    // Cut to what is queued, so that Take fills the string exactly and no zero bytes are left at
    // its end.
    std::string s(std::min(max, size_), '\0');
    Take(reinterpret_cast<uint8_t*>(s.data()), s.size());
    return s;
  }

 private:
  std::deque<std::string> q_;
  size_t off_ = 0;
  size_t size_ = 0;
};

}  // namespace

class XhttpSession;

// State shared by the connection tasks, which hold it by shared_ptr, so it can outlive the
// XhttpServer. Sessions point back to it weakly; a strong pointer would form a cycle with
// `sessions`. The session maps and `conns` are used on the loop without a lock.
struct XhttpServer::Core : std::enable_shared_from_this<Core> {
  XhttpServerOptions o;
  std::string path;  // normalised: starts and ends with "/"
  kit::async::Executor ex;
  kit::net::TcpListenerPtr ln;
  pelorix::common::tls::ServerConfigPtr tls;
  std::map<std::string, std::shared_ptr<XhttpSession>> sessions;
  // Ids of sessions that ended, the newest kEndedKept of them: requests naming one are refused.
  std::set<std::string> ended;
  // The same ids as `ended`, oldest first, because the set cannot tell their age. The two must
  // change together.
  std::deque<std::string> ended_order;
  // Weak, so that the list does not keep a finished connection alive.
  std::vector<std::weak_ptr<kit::net::Conn>> conns;
  uint64_t stream_one_count = 0;
  bool stopped = false;

  mutable std::mutex mu;
  std::vector<XhttpRequest> records;
  // Atomic because the test's thread reads the two counts while the loop changes them.
  std::atomic<int> made{0};
  std::atomic<int> open{0};

  void Record(const XhttpRequest& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  void Track(const ConnPtr& c) {
    // Dead entries are dropped whenever a connection is added, so the list does not grow with all
    // the connections ever served.
    std::erase_if(conns, [](const auto& w) { return w.expired(); });
    conns.push_back(c);
  }
  std::shared_ptr<XhttpSession> Upsert(const std::string& id);
  void Forget(const std::string& id);
  void StopOnLoop();
};

using Core = XhttpServer::Core;

// One tunnelled byte stream: the handler's side is the Conn; the HTTP side fills `up` and
// drains `down`. Lives on the server's loop.
class XhttpSession final : public kit::net::Conn,
                           public std::enable_shared_from_this<XhttpSession> {
 public:
  XhttpSession(std::weak_ptr<Core> core, std::string id, kit::async::Executor ex)
      : id(std::move(id)), core_(std::move(core)), ex_(std::move(ex)) {}

  const std::string id;
  // The upload in order; `pending` holds packets that came early.
  ByteQueue up;
  // The request body ended properly. Read still hands out what is left in `up` before it reports
  // the end.
  bool up_eof = false;
  // Between calls of Deliver the keys here are all above `next_seq`, and the map's order lets
  // Deliver drain them from the front.
  std::map<uint64_t, std::string> pending;
  uint64_t next_seq = 0;
  // Called with the count of upload bytes the handler took (HTTP/2 returns window for them).
  std::function<void(size_t)> on_up_consumed;
  ByteQueue down;
  // The handler will write no more; bytes already in `down` still go out first.
  bool down_eof = false;
  // The server ended the session (its download ended, or its client went away).
  bool ended = false;
  // The handler closed the tunnel.
  bool closed = false;
  // Set by Decide and not cleared again: a second GET for the session is refused, and Reap leaves
  // the session alone.
  bool has_download = false;
  bool has_stream_upload = false;
  // With `has_stream_upload` it keeps the two ways of uploading apart: once one is in use, the
  // other is refused for this session.
  bool has_packets = false;
  // HTTP/2 connections serving the session, woken on every change.
  std::vector<std::function<void()>> watchers;
  kit::async::Notify changed;

  void Changed() {
    // Wakes the tasks that wait on the session itself. An HTTP/2 connection sleeps on its own
    // `wake`, since it serves many sessions at once, and is reached through `watchers`.
    changed.Wake();
    for (auto& w : watchers) w();
  }

  // The download has nothing more to take.
  bool DownDone() const { return down.Size() == 0 && (down_eof || closed || ended); }

  // Ends the session from the HTTP side; later calls do nothing. The flag is set before the wake
  // so that woken tasks see it, and Forget then takes the id out of the map.
  void End() {
    if (ended) return;
    ended = true;
    Changed();
    if (auto c = core_.lock()) c->Forget(id);
  }

  // Queues packet `seq`; the status of its POST.
  int Deliver(uint64_t seq, std::string body, size_t max_buffered) {
    if (ended || closed || has_stream_upload) return 500;
    // A sequence number already passed or already waiting is a repeat, and taking it would put its
    // bytes into the stream twice.
    if (seq < next_seq || pending.count(seq)) return 500;
    has_packets = true;
    if (seq != next_seq) {
      // With this many early packets waiting, the gap is taken as lost and the whole session ends,
      // because the stream cannot go on without the missing packet.
      if (pending.size() >= max_buffered) {
        End();
        return 500;
      }
      pending.emplace(seq, std::move(body));
      return 200;
    }
    up.Push(std::move(body));
    ++next_seq;
    // Moves on through packets that came early. With `next_seq` 3 and packets 4, 5 and 7 pending,
    // the arrival of 3 queues 3, 4 and 5, leaves `next_seq` at 6 and keeps 7 waiting.
    for (auto it = pending.begin(); it != pending.end() && it->first == next_seq;
         it = pending.erase(it)) {
      up.Push(std::move(it->second));
      ++next_seq;
    }
    Changed();
    return 200;
  }

  // The order of the tests matters: a closed tunnel fails even with bytes queued, but queued bytes
  // are delivered before the end of the stream is reported.
  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (closed) co_return kit::Fail(kit::ErrClosed);
      if (up.Size() > 0) {
        const size_t n = up.Take(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
        if (on_up_consumed) on_up_consumed(n);
        // An HTTP/1.1 upload may be waiting in H1Upload for `up` to fall below its cap.
        Changed();
        co_return n;
      }
      if (up_eof || ended) co_return kit::Fail(kit::ErrEOF);
      // The notice is shared by readers, writers and the HTTP side, so a wake does not mean that
      // bytes came; the loop looks again. False means that the deadline passed.
      const bool woken = co_await changed.Wait(read_deadline_);
      if (!woken) co_return kit::Fail(kit::ErrTimeout);
    }
  }

  Task<kit::Status> Write(std::span<const std::byte> buf) override {
    size_t off = 0;
    while (off < buf.size()) {
      if (closed || ended || down_eof) co_return kit::Fail(kit::ErrClosed);
      // The cap is tested before a piece is queued, so `down` can pass it by less than one piece:
      // at one byte under 1 MiB another 64 KiB still goes in.
      if (down.Size() >= kDownCap) {
        const bool woken = co_await changed.Wait(write_deadline_);
        if (!woken) co_return kit::Fail(kit::ErrTimeout);
        continue;
      }
      const size_t n = std::min(buf.size() - off, kPiece);
      down.Push(std::string(reinterpret_cast<const char*>(buf.data()) + off, n));
      off += n;
      Changed();
    }
    co_return kit::Ok();
  }

  kit::Status CloseWrite() override {
    down_eof = true;
    Changed();
    return kit::Ok();
  }

  void Close() override {
    // The state has no lock, so a call from another thread is sent to the loop; the captured
    // pointer keeps the session alive until then. Closing does not unregister the session, which
    // stays in Core's map until something calls End.
    if (!kit::async::OnLoop(ex_)) {
      boost::asio::post(ex_, [self = shared_from_this()] { self->Close(); });
      return;
    }
    if (closed) return;
    closed = true;
    Changed();
  }

  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint t) override {
    read_deadline_ = t;
    // A Read that is already waiting wakes, finds nothing to do and waits again with the new
    // deadline. SetWriteDeadline does the same for Write.
    changed.Wake();
  }
  void SetWriteDeadline(kit::net::TimePoint t) override {
    write_deadline_ = t;
    changed.Wake();
  }

 private:
  std::weak_ptr<Core> core_;
  kit::async::Executor ex_;
  kit::net::TimePoint read_deadline_ = kit::net::kNoDeadline;
  kit::net::TimePoint write_deadline_ = kit::net::kNoDeadline;
};

namespace {

Task<void> RelayTo(ConnPtr tunnel, uint16_t port) {
  auto target = co_await kit::net::DialTcp(
      kit::async::Context::Background(), kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), port));
  if (!target) {
    // Without this the client's download would hang: closing makes DownDone true, and the response
    // ends.
    tunnel->Close();
    co_return;
  }
  (void)co_await kit::net::Relay(tunnel, *target);
}

// Drops a session that got no download in time.
Task<void> Reap(std::weak_ptr<XhttpSession> weak, std::chrono::milliseconds after) {
  (void)co_await kit::async::Sleep(kit::async::Context::Background(), after);
  // The weak pointer keeps this timer from holding the session. One that has only had uploads when
  // the time is up is ended.
  if (auto s = weak.lock(); s && !s->has_download) s->End();
}

}  // namespace

// The GET and the POSTs of a session may come in any order, so whichever is first makes it. The
// handler or relay starts at once, before there is any upload to read.
std::shared_ptr<XhttpSession> Core::Upsert(const std::string& id) {
  if (auto it = sessions.find(id); it != sessions.end()) return it->second;
  auto s = std::make_shared<XhttpSession>(weak_from_this(), id, ex);
  sessions.emplace(id, s);
  ++made;
  ++open;
  if (o.handler) {
    kit::async::Spawn(ex, o.handler(s, id));
  } else {
    kit::async::Spawn(ex, RelayTo(s, o.target_port));
  }
  kit::async::Spawn(ex, Reap(s, o.session_timeout));
  return s;
}

void Core::Forget(const std::string& id) {
  // The result of the erase guards the count: an id that is already gone must not lower `open`
  // again.
  if (!sessions.erase(id)) return;
  --open;
  // These ids come from a counter in Decide, so they are not kept among the ended ones.
  if (id.rfind("stream-one-", 0) == 0) return;
  ended.insert(id);
  ended_order.push_back(id);
  // The 4097th id pushes out the oldest, which bounds the memory used; a request naming that id
  // would then open a new session.
  if (ended_order.size() > kEndedKept) {
    ended.erase(ended_order.front());
    ended_order.pop_front();
  }
}

void Core::StopOnLoop() {
  if (stopped) return;
  stopped = true;
  if (ln) ln->Close();
  // End calls Forget, which erases from `sessions`, so the loop has to walk a copy.
  auto all = sessions;
  for (auto& [id, s] : all) s->End();
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Close();
  }
  conns.clear();
}

namespace {

// What a request asks for, decided from its head alone.
struct Route {
  std::string kind;  // "download", "packet", "stream-up", "stream-one", "" (refused)
  int status = 200;
  std::shared_ptr<XhttpSession> session;
  uint64_t seq = 0;
};

// A fixed mode allows its own kind of upload. Downloads go with "packet-up" and "stream-up",
// whereas in "stream-one" the single POST carries both directions, so a GET is refused.
bool ModeAllows(const std::string& mode, const std::string& kind) {
  if (mode == "auto" || mode.empty()) return true;
  if (kind == "packet") return mode == "packet-up";
  if (kind == "stream-up") return mode == "stream-up";
  if (kind == "stream-one") return mode == "stream-one";
  return mode == "packet-up" || mode == "stream-up";  // a download
}

// Drops the port and the case: "Example.com:8080" gives "example.com". A bracketed IPv6 address is
// cut after its bracket, "[::1]:8080" giving "[::1]", since its first colon is part of the
// address.
std::string HostOnly(const std::string& host) {
  if (!host.empty() && host.front() == '[') return Lower(host.substr(0, host.find(']') + 1));
  return Lower(host.substr(0, host.find(':')));
}

// Sorts a request by what follows the base path: nothing is stream-one, "id" is a download for GET
// or a stream-up for POST, and a POST to "id/seq" is a packet. A new session is made only after
// the checks that could refuse it, so a refused request leaves none behind. It also fills in
// `req.session` for the record.
Route Decide(Core& c, XhttpRequest& req) {
  Route r;
  auto refuse = [&](int status) {
    // The empty kind is what tells the callers that the request was refused.
    r.kind.clear();
    r.status = status;
    r.session.reset();
    return r;
  };
  if (req.method != "GET" && req.method != "POST") return refuse(405);
  if (!c.o.host.empty() && HostOnly(req.host) != HostOnly(c.o.host)) return refuse(404);
  // The base path ends with "/", so with "/t/" neither "/t" nor "/tx/id" matches.
  if (req.path.rfind(c.path, 0) != 0) return refuse(404);
  // Only the length of the padding is tested. A Referer that is not empty decides alone, even if
  // it has no query; otherwise the request's own query is used. Missing padding has length 0.
  if (c.o.check_request_padding) {
    size_t len = 0;
    auto ref = req.headers.find("referer");
    if (ref != req.headers.end() && !ref->second.empty()) {
      const size_t q = ref->second.find('?');
      if (q != std::string::npos) {
        std::string_view query(ref->second);
        query.remove_prefix(q + 1);
        query = query.substr(0, query.find('#'));
        len = QueryValue(query, "x_padding").value_or("").size();
      }
    } else {
      len = QueryValue(req.query, "x_padding").value_or("").size();
    }
    // Negative limits are raised to 0 first, since the cast to size_t would turn them into huge
    // numbers.
    if (len < static_cast<size_t>(std::max(0, c.o.padding_min)) ||
        len > static_cast<size_t>(std::max(0, c.o.padding_max))) {
      return refuse(400);
    }
  }
  std::string rest = req.path.substr(c.path.size());
  // With base "/t/", the path "/t/ab12/7" leaves "ab12/7", which splits into session "ab12" and
  // seq "7".
  std::string session = rest.substr(0, rest.find('/'));
  std::string seq;
  if (rest.find('/') != std::string::npos) {
    seq = rest.substr(rest.find('/') + 1);
    // One closing slash is ignored, so a POST to "ab12/" has no seq and counts as a streaming
    // upload.
    if (!seq.empty() && seq.back() == '/') seq.pop_back();
    if (seq.find('/') != std::string::npos) return refuse(404);
  }
  req.session = session;
  if (session.empty()) {
    if (req.method != "POST") return refuse(400);
    if (!ModeAllows(c.o.mode, "stream-one")) return refuse(400);
    const std::string id = "stream-one-" + std::to_string(++c.stream_one_count);
    r.kind = "stream-one";
    r.session = c.Upsert(id);
    // The exchange takes both directions, so both flags are set: other uploads or downloads for
    // this id are then refused and Reap does not end it.
    r.session->has_download = true;
    r.session->has_stream_upload = true;
    req.session = id;
    return r;
  }
  // Tested before Upsert below, which would otherwise open a new session under the ended id.
  const bool gone = c.ended.count(session) > 0;
  if (req.method == "GET") {
    if (!ModeAllows(c.o.mode, "download")) return refuse(400);
    if (gone) return refuse(409);
    r.session = c.Upsert(session);
    if (r.session->has_download) return refuse(409);
    r.session->has_download = true;
    r.kind = "download";
    return r;
  }
  if (seq.empty()) {
    if (!ModeAllows(c.o.mode, "stream-up")) return refuse(400);
    if (gone) return refuse(409);
    r.session = c.Upsert(session);
    // A session just made has none of these set, so this can refuse only when the session existed
    // before.
    if (r.session->has_stream_upload || r.session->has_packets || r.session->ended) {
      return refuse(409);
    }
    r.session->has_stream_upload = true;
    r.kind = "stream-up";
    return r;
  }
  if (!ModeAllows(c.o.mode, "packet")) return refuse(400);
  // At most 19 digits, because the largest such number, 9999999999999999999, still fits in 64
  // bits; std::stoull can then neither overflow nor meet a character it rejects.
  if (seq.size() > 19 ||
      !std::all_of(seq.begin(), seq.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return refuse(500);
  }
  if (gone) return refuse(500);
  r.seq = std::stoull(seq);
  r.session = c.Upsert(session);
  r.kind = "packet";
  return r;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList ResponseHeaders(const Core& c, const std::string& kind, int status) {
  HeaderList h = {{"x-padding", std::string(RandomIn(c.o.padding_min, c.o.padding_max), 'X')},
                  {"access-control-allow-origin", "*"},
                  {"access-control-allow-methods", "GET, POST"}};
  // The extra headers belong to responses that stream. The event-stream type is left off
  // stream-up, whose response carries filler and no tunnel data.
  if (status == 200 && (kind == "download" || kind == "stream-up" || kind == "stream-one")) {
    h.push_back({"x-accel-buffering", "no"});
    h.push_back({"cache-control", "no-store"});
    if (kind != "stream-up" && !c.o.no_sse_header)
      h.push_back({"content-type", "text/event-stream"});
  }
  return h;
}

SteadyClock::time_point NextFiller(const Core& c) {
  return SteadyClock::now() +
         std::chrono::milliseconds(RandomIn(static_cast<int>(c.o.stream_up_filler_min.count()),
                                            static_cast<int>(c.o.stream_up_filler_max.count())));
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    // Stands for 500, the remaining status that Decide and Deliver give.
    default:
      return "Internal Server Error";
  }
}

// A connection's bytes with what the request parser has read ahead.
struct H1Conn {
  ConnPtr conn;
  std::string buf;
  // Bytes before `pos` are used up; those after it were read ahead and belong to whatever is
  // parsed next, a body or another request.
  size_t pos = 0;

  size_t Buffered() const { return buf.size() - pos; }
  Task<kit::Status> Fill() {
    // Makes room before reading more. A used-up buffer is simply emptied, while a used front is
    // cut off only past 64 KiB, so that bytes are not moved on each read.
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kMaxHead) {
      buf.erase(0, pos);
      pos = 0;
    }
    std::array<std::byte, 64 * 1024> tmp;
    auto n = co_await conn->Read(tmp);
    if (!n) co_return kit::Fail(n.error());
    buf.append(reinterpret_cast<const char*>(tmp.data()), *n);
    co_return kit::Ok();
  }
  // Through the next CRLF (not included); fails past `limit` bytes.
  Task<kit::Result<std::string>> Line(size_t limit) {
    for (;;) {
      const size_t at = buf.find("\r\n", pos);
      if (at != std::string::npos) {
        std::string line = buf.substr(pos, at - pos);
        pos = at + 2;
        co_return line;
      }
      if (Buffered() > limit) co_return kit::Fail(kit::Error("line too long"));
      KIT_CO_TRY(co_await Fill());
    }
  }
  Task<kit::Result<std::string>> Head() {
    for (;;) {
      const size_t at = buf.find("\r\n\r\n", pos);
      if (at != std::string::npos) {
        // Keeps the CRLF of the last header line but not the empty line, so that the loop in
        // ServeH1 finds a line end after each header. `pos` skips all four bytes.
        std::string head = buf.substr(pos, at + 2 - pos);
        pos = at + 4;
        co_return head;
      }
      if (Buffered() > kMaxHead) co_return kit::Fail(kit::Error("request head too long"));
      KIT_CO_TRY(co_await Fill());
    }
  }
  // At least one byte, at most `max`.
  Task<kit::Result<std::string>> Some(size_t max) {
    // Reads from the network only when nothing is buffered, so bytes that came along with the head
    // are handed out without waiting.
    if (Buffered() == 0) KIT_CO_TRY(co_await Fill());
    const size_t n = std::min(max, Buffered());
    std::string s = buf.substr(pos, n);
    pos += n;
    co_return s;
  }
  // Taking the string by value keeps it in the coroutine's frame, and so alive, until the write is
  // finished.
  Task<kit::Status> Write(std::string s) {
    co_return co_await conn->Write(std::as_bytes(std::span(s)));
  }
};

// A request body: Content-Length or chunked.
struct H1Body {
  // Not owned; the body lives in ServeH1's frame, beside the shared pointer to the connection.
  H1Conn* c;
  bool chunked = false;
  uint64_t left = 0;  // in the body, or in the current chunk
  bool done = false;

  // The next piece; "" once the body has ended.
  Task<kit::Result<std::string>> Next() {
    if (done) co_return std::string();
    if (!chunked) {
      if (left == 0) {
        done = true;
        co_return std::string();
      }
      KIT_CO_ASSIGN_OR_RETURN(auto s, co_await c->Some(std::min<uint64_t>(left, kPiece)));
      left -= s.size();
      if (left == 0) done = true;
      co_return s;
    }
    if (left == 0) {
      KIT_CO_ASSIGN_OR_RETURN(auto line, co_await c->Line(1024));
      // A chunk's size may be followed by extensions: "1a;x=y" is cut to "1a", which is 26 bytes.
      line = line.substr(0, line.find(';'));
      line = Trim(line);
      // Fifteen hex digits stay below 2^60, so std::stoull cannot overflow.
      if (line.empty() || line.size() > 15 ||
          line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        co_return kit::Fail(kit::Error("bad chunk size"));
      }
      left = std::stoull(line, nullptr, 16);
      if (left == 0) {
        // Trailer lines are read and dropped up to the empty one, which leaves the connection at
        // the start of the next request.
        for (;;) {  // trailers
          KIT_CO_ASSIGN_OR_RETURN(auto t, co_await c->Line(kMaxHead));
          if (t.empty()) break;
        }
        done = true;
        co_return std::string();
      }
    }
    KIT_CO_ASSIGN_OR_RETURN(auto s, co_await c->Some(std::min<uint64_t>(left, kPiece)));
    left -= s.size();
    // A CRLF follows the chunk's data, so the line read here must be empty; anything else means
    // that the size was wrong.
    if (left == 0) {
      KIT_CO_ASSIGN_OR_RETURN(auto crlf, co_await c->Line(2));
      if (!crlf.empty()) co_return kit::Fail(kit::Error("bad chunk end"));
    }
    co_return s;
  }
};

std::string H1Head(const HeaderList& h, int status, bool chunked, bool close) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : h) {
    std::string name = k;  // canonical case: "X-Accel-Buffering"
    for (size_t i = 0; i < name.size(); ++i) {
      if (i == 0 || name[i - 1] == '-') name[i] = static_cast<char>(std::toupper(name[i]));
    }
    s += name + ": " + v + "\r\n";
  }
  // The responses either stream or have no body at all, so no other length is needed.
  s += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 0\r\n";
  if (close) s += "Connection: close\r\n";
  return s + "\r\n";
}

// The size is written in hex: 26 bytes of data come out as "1a", CRLF, the data, CRLF.
std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Writes the session's download as chunks until it ends; false when the client went away.
Task<bool> H1Download(H1Conn& c, std::shared_ptr<XhttpSession> s) {
  for (;;) {
    if (s->down.Size() > 0) {
      std::string piece = s->down.TakeString(kPiece);
      // Told before the network write, so a handler blocked on a full `down` can refill it while
      // this piece is being sent.
      s->Changed();
      const kit::Status sent = co_await c.Write(Chunk(piece));
      if (!sent) co_return false;
      continue;
    }
    if (s->DownDone()) {
      const kit::Status sent = co_await c.Write("0\r\n\r\n");
      co_return static_cast<bool>(sent);
    }
    co_await s->changed.Wait();
  }
}

// Feeds the request body to the session's upload; false when the body broke off.
Task<bool> H1Upload(H1Body& body, std::shared_ptr<XhttpSession> s) {
  for (;;) {
    while (s->up.Size() >= kUpCap && !s->ended && !s->closed) co_await s->changed.Wait();
    // A body is read only while `up` is below its cap, so a slow handler leaves bytes unread on
    // the connection and TCP in turn holds the client back.
    auto piece = co_await body.Next();
    if (!piece) co_return false;
    if (piece->empty()) {
      s->up_eof = true;
      s->Changed();
      co_return true;
    }
    // Once the session is over the rest of the body is read and thrown away, so the request can
    // still reach its end.
    if (!s->ended && !s->closed) {
      s->up.Push(std::move(*piece));
      s->Changed();
    }
  }
}

// The shared state of a task writing beside the connection's main task.
struct SideTask {
  bool stop = false;  // asked to stop
  bool done = false;  // stopped
  // ServeH1 waits for this before it writes again or returns, so that two tasks do not write to
  // the connection at the same time.
  kit::async::Notify finished;
};

Task<void> H1DownloadSide(std::shared_ptr<H1Conn> c, std::shared_ptr<XhttpSession> s,
                          std::shared_ptr<SideTask> t) {
  const bool ok = co_await H1Download(*c, s);
  // A client that no longer takes the download ends the session, which also ends the handler's
  // reads.
  if (!ok) s->End();
  t->done = true;
  t->finished.Wake();
}

// Watches a connection whose response streams while nothing more is expected from the client:
// its end means the client went away.
Task<void> H1Watch(std::shared_ptr<H1Conn> c, std::shared_ptr<XhttpSession> s) {
  std::array<std::byte, 1024> tmp;
  for (;;) {
    auto n = co_await c->conn->Read(tmp);
    if (!n) break;
  }
  s->End();
}

// Sends runs of "X" at random intervals on the otherwise empty response of a stream-up, until
// asked to stop or until a write fails.
Task<void> H1StreamUpFiller(std::shared_ptr<Core> core, std::shared_ptr<H1Conn> c,
                            std::shared_ptr<XhttpSession> s, std::shared_ptr<SideTask> t) {
  auto next = NextFiller(*core);
  while (!t->stop) {
    if (SteadyClock::now() >= next) {
      const std::string x(RandomIn(core->o.padding_min, core->o.padding_max), 'X');
      const kit::Status sent = co_await c->Write(Chunk(x));
      if (!sent) break;
      next = NextFiller(*core);
      continue;
    }
    // Wakes at the time of the next filler or on any change of the session. Whoever sets `stop`
    // must therefore call Changed on the session, or this sleeps on until `next`.
    co_await s->changed.Wait(next);
  }
  t->done = true;
  t->finished.Wake();
}

// Serves requests one after another on a connection. Refused requests and packets are answered and
// the loop goes on, unless a body was left unread; the streaming kinds take the connection over
// and return when they end. `first` holds the bytes that ServeConn read to tell the protocols
// apart.
Task<void> ServeH1(std::shared_ptr<Core> core, ConnPtr conn, std::string first) {
  auto c = std::make_shared<H1Conn>();
  c->conn = conn;
  c->buf = std::move(first);
  for (;;) {
    auto head = co_await c->Head();
    if (!head) co_return;
    XhttpRequest req;
    req.version = "HTTP/1.1";
    const size_t eol = head->find("\r\n");
    const std::string line = head->substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      (void)co_await c->Write(H1Head(HeaderList{}, 400, false, true));
      co_return;
    }
    req.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const size_t q = target.find('?'); q != std::string::npos) {
      req.query = target.substr(q + 1);
      target.resize(q);
    }
    req.path = target;
    size_t at = eol + 2;
    while (at < head->size()) {
      const size_t end = head->find("\r\n", at);
      const std::string h = head->substr(at, end - at);
      at = end + 2;
      const size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      // Names are lowered so that later lookups need one spelling; when a header is repeated, the
      // last value stays.
      req.headers[Lower(Trim(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
    }
    req.host = req.headers.count("host") ? req.headers["host"] : "";
    H1Body body{c.get()};
    if (auto te = req.headers.find("transfer-encoding");
        te != req.headers.end() && Lower(te->second).find("chunked") != std::string::npos) {
      body.chunked = true;
    } else if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
      // Eighteen digits fit in 64 bits, so the conversion below cannot overflow.
      if (cl->second.empty() || cl->second.size() > 18 ||
          cl->second.find_first_not_of("0123456789") != std::string::npos) {
        (void)co_await c->Write(H1Head(HeaderList{}, 400, false, true));
        co_return;
      }
      body.left = std::stoull(cl->second);
    }
    // A request without a body counts as read from the start, so refusing it need not close the
    // connection.
    if (!body.chunked && body.left == 0) body.done = true;

    Route r = Decide(*core, req);
    req.kind = r.kind;
    // A client that waits for leave to send its body gets it for every body the server reads.
    bool go_on = false;
    if (!r.kind.empty() && !body.done) {
      auto expect = req.headers.find("expect");
      go_on = expect != req.headers.end() && Lower(expect->second) == "100-continue";
    }
    if (go_on) {
      const kit::Status sent = co_await c->Write("HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) co_return;
    }
    if (r.kind.empty() || r.kind == "packet") {
      int status = r.status;
      bool close = false;
      if (r.kind == "packet") {
        std::string payload;
        for (;;) {
          auto piece = co_await body.Next();
          if (!piece) co_return;
          if (piece->empty()) break;
          payload += *piece;
          if (payload.size() > core->o.max_each_post_bytes) break;
        }
        // The limit itself is allowed: with 1000, a body of 1000 bytes is delivered and one of
        // 1001 gets 413. The rest of a body that is too big stays unread and would be parsed as
        // the next request, hence the close.
        if (payload.size() > core->o.max_each_post_bytes) {
          status = 413;
          close = true;
        } else {
          status = r.session->Deliver(r.seq, std::move(payload), core->o.max_buffered_posts);
        }
      } else if (!body.done) {
        close = true;  // the refused body is not read
      }
      req.status = status;
      // Recorded before the answer is written, so a test that has its answer also finds the
      // request in Requests().
      core->Record(req);
      const std::string out = H1Head(ResponseHeaders(*core, r.kind, status), status, false, close);
      const kit::Status sent = co_await c->Write(out);
      if (!sent) co_return;
      if (close) co_return;
      continue;
    }

    req.status = 200;
    core->Record(req);
    auto s = r.session;
    // Streaming responses close the connection when they end.
    const std::string out = H1Head(ResponseHeaders(*core, r.kind, 200), 200, true, true);
    const kit::Status sent = co_await c->Write(out);
    if (!sent) {
      s->End();
      co_return;
    }
    if (r.kind == "download") {
      // H1Download writes only when there is data, so on a quiet tunnel it would not notice that
      // the client left; this task reads beside it and ends the session.
      kit::async::Spawn(core->ex, H1Watch(c, s));
      (void)co_await H1Download(*c, s);
      s->End();
      co_return;
    }
    if (r.kind == "stream-up") {
      auto t = std::make_shared<SideTask>();
      kit::async::Spawn(core->ex, H1StreamUpFiller(core, c, s, t));
      const bool ok = co_await H1Upload(body, s);
      // The order matters: the flag, then the wake that makes the filler look at it, then the wait
      // for `done`, and only then the closing chunk, which must be the last thing written.
      t->stop = true;
      s->Changed();
      if (!ok) {
        s->End();
        co_return;
      }
      while (!t->done) co_await t->finished.Wait();
      (void)co_await c->Write("0\r\n\r\n");
      // The session is not ended here, since its download runs on another connection and may still
      // have bytes to carry.
      co_return;
    }
    // stream-one: the download goes out beside the upload.
    auto t = std::make_shared<SideTask>();
    kit::async::Spawn(core->ex, H1DownloadSide(c, s, t));
    const bool ok = co_await H1Upload(body, s);
    if (!ok) s->End();
    while (!t->done) co_await t->finished.Wait();
    // With both directions finished nothing else can reach this session, so it is ended whichever
    // side stopped first.
    s->End();
    co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP/2

struct H2Stream {
  XhttpRequest req;
  Route route;
  // Trailers arrive as a second HEADERS frame, which must not be routed again.
  bool routed = false;
  std::string body;
  bool body_end = false;
  // The 413 has been sent; further data is dropped and the end of the body delivers nothing.
  bool too_big = false;
  // ReadBody had nothing to give, and nghttp2 will not ask for this stream again until ServeH2
  // resumes it.
  bool deferred = false;
  bool finished = false;  // the response body has ended
  // Upload bytes handed to the session that the handler has not read yet: their window is
  // returned as it reads them, or when the stream closes.
  size_t unconsumed = 0;
  std::string filler;
  SteadyClock::time_point next_filler{};
};

// One HTTP/2 connection around an nghttp2 session. H2Reader feeds in received bytes, which runs
// the static callbacks below; sending is left to the loop in ServeH2, and other code just wakes
// it. The callbacks get a raw pointer to this object, so the session must not outlive it and is
// deleted in the destructor.
struct H2Conn : std::enable_shared_from_this<H2Conn> {
  std::shared_ptr<Core> core;
  ConnPtr conn;
  nghttp2_session* s = nullptr;
  std::map<int32_t, H2Stream> streams;
  kit::async::Notify wake;
  bool dead = false;

  ~H2Conn() {
    if (s) nghttp2_session_del(s);
  }

  // Automatic window updates are off, so received bytes must be given back here or the client runs
  // out of window. If the call for the stream fails, the connection's share is still returned.
  void Consume(int32_t id, size_t n) {
    if (dead || n == 0) return;
    if (nghttp2_session_consume(s, id, n) != 0) nghttp2_session_consume_connection(s, n);
  }

  void Respond(int32_t id, int status, const HeaderList& headers, bool body) {
    const std::string st = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    auto nv = [](const std::string& k, const std::string& v) {
      return nghttp2_nv{(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string status_name = ":status";
    nva.push_back(nv(status_name, st));
    for (const auto& [k, v] : headers) nva.push_back(nv(k, v));
    nghttp2_data_provider dp{};
    dp.read_callback = &ReadBody;
    // Without a body the headers also end the stream. With one, nghttp2 pulls the data through
    // ReadBody. The names and values are copied during this call, so the local strings may go
    // afterwards.
    nghttp2_submit_response(s, id, nva.data(), nva.size(), body ? &dp : nullptr);
  }

  void Watch(const std::shared_ptr<XhttpSession>& session) {
    // The session can outlive this connection, for example when its upload and download use
    // different ones, so the watcher holds it weakly.
    session->watchers.push_back([w = weak_from_this()] {
      if (auto c = w.lock()) c->wake.Wake();
    });
  }

  // Whether a deferred response body has something to say.
  static bool Ready(const H2Stream& st) {
    const auto& sess = st.route.session;
    if (!sess) return true;
    // These cases must match those in ReadBody that do not defer. If one were missing here, the
    // response would stay asleep with something to send.
    if (st.route.kind == "stream-up") return !st.filler.empty() || st.body_end || sess->ended;
    return sess->down.Size() > 0 || sess->DownDone();
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end() || !it->second.route.session) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    H2Stream& st = it->second;
    auto& sess = st.route.session;
    if (st.route.kind == "stream-up") {
      if (!st.filler.empty()) {
        const size_t n = std::min(len, st.filler.size());
        std::memcpy(buf, st.filler.data(), n);
        st.filler.erase(0, n);
        return static_cast<ssize_t>(n);
      }
      if (st.body_end || sess->ended) {
        st.finished = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
    } else {
      const size_t n = sess->down.Take(buf, len);
      if (n > 0) {
        // Room was made for a handler waiting in Write. The watchers are not called, since
        // ServeH2's loop, which led here, goes on sending by itself.
        sess->changed.Wake();
        return static_cast<ssize_t>(n);
      }
      if (sess->DownDone()) {
        st.finished = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
    }
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static int OnBegin(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    // An entry is made for a new request only; trailers belong to a stream that is already in the
    // map.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->streams[f->hd.stream_id].req.version = "HTTP/2";
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(f->hd.stream_id);
    if (it == c->streams.end() || it->second.routed) return 0;
    XhttpRequest& req = it->second.req;
    const std::string k((const char*)name, nl);
    const std::string v((const char*)value, vl);
    if (k == ":method") {
      req.method = v;
    } else if (k == ":path") {
      const size_t q = v.find('?');
      req.path = v.substr(0, q);
      if (q != std::string::npos) req.query = v.substr(q + 1);
    } else if (k == ":authority") {
      req.host = v;
    } else if (!k.empty() && k[0] != ':') {
      req.headers[k] = v;
      // The :authority field comes before ordinary headers and wins over "host".
      if (k == "host" && req.host.empty()) req.host = v;
    }
    return 0;
  }

  // The status depends on the sequence number and the state of the session, so a packet is
  // answered once its whole body is here.
  void FinishPacket(int32_t id, H2Stream& st) {
    const int status =
        st.route.session->Deliver(st.route.seq, std::move(st.body), core->o.max_buffered_posts);
    st.req.status = status;
    core->Record(st.req);
    Respond(id, status, ResponseHeaders(*core, "packet", status), false);
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    const int32_t id = f->hd.stream_id;
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    H2Stream& st = it->second;
    const bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // The header block is complete here and no body has been handled yet, so DATA frames that
    // follow already find their route.
    if (f->hd.type == NGHTTP2_HEADERS && !st.routed) {
      st.routed = true;
      st.route = Decide(*c->core, st.req);
      st.req.kind = st.route.kind;
      const std::string& kind = st.route.kind;
      if (kind.empty()) {
        st.req.status = st.route.status;
        c->core->Record(st.req);
        c->Respond(id, st.route.status, ResponseHeaders(*c->core, kind, st.route.status), false);
      } else if (kind != "packet") {
        st.req.status = 200;
        c->core->Record(st.req);
        auto& sess = st.route.session;
        c->Watch(sess);
        if (kind == "stream-up" || kind == "stream-one") {
          std::weak_ptr<H2Conn> w = c->weak_from_this();
          sess->on_up_consumed = [w, id](size_t n) {
            auto conn = w.lock();
            if (!conn) return;
            auto it = conn->streams.find(id);
            if (it == conn->streams.end()) return;
            // Limited to what this stream still owes, so that no more window is returned than the
            // client used. The wake below lets ServeH2 send the update.
            n = std::min(n, it->second.unconsumed);
            it->second.unconsumed -= n;
            conn->Consume(id, n);
            conn->wake.Wake();
          };
        }
        if (kind == "stream-up") st.next_filler = NextFiller(*c->core);
        c->Respond(id, 200, ResponseHeaders(*c->core, kind, 200), true);
      }
    }
    // Runs after the routing above, so a request whose HEADERS frame also ends the stream is
    // routed and then finished in the same call.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && end && !st.body_end) {
      st.body_end = true;
      const std::string& kind = st.route.kind;
      if (kind == "packet" && !st.too_big) {
        c->FinishPacket(id, st);
      } else if ((kind == "stream-up" || kind == "stream-one") && st.route.session) {
        st.route.session->up_eof = true;
        st.route.session->Changed();
      }
      c->wake.Wake();
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) {
      // Data for a stream that is no longer known still used up the connection's window.
      c->Consume(id, n);
      return 0;
    }
    H2Stream& st = it->second;
    const std::string& kind = st.route.kind;
    if ((kind == "stream-up" || kind == "stream-one") && st.route.session &&
        !st.route.session->ended && !st.route.session->closed) {
      st.route.session->up.Push(std::string((const char*)d, n));
      // The window is held back until the handler reads, so a client whose handler stalls can send
      // at most the stream window of 1 MiB. Packet bodies, further down, are credited at once
      // because max_each_post_bytes bounds them.
      st.unconsumed += n;
      st.route.session->Changed();
      return 0;
    }
    c->Consume(id, n);
    if (kind == "packet" && !st.too_big) {
      st.body.append((const char*)d, n);
      if (st.body.size() > c->core->o.max_each_post_bytes) {
        st.too_big = true;
        st.body.clear();
        st.req.status = 413;
        c->core->Record(st.req);
        c->Respond(id, 413, ResponseHeaders(*c->core, "packet", 413), false);
      }
    }
    return 0;
  }

  // The stream is gone: its session ends with it when it carried the download, or when its
  // upload broke off.
  void Closed(H2Stream& st) {
    // The stream's own window no longer matters, but the connection's share must go back, or the
    // other streams would lose it for good.
    if (st.unconsumed > 0 && !dead) nghttp2_session_consume_connection(s, st.unconsumed);
    st.unconsumed = 0;
    auto& sess = st.route.session;
    if (!sess) return;
    const std::string& kind = st.route.kind;
    if (kind == "download" || kind == "stream-one") sess->End();
    if (kind == "stream-up" || kind == "stream-one") {
      // An upload that ended properly leaves the session to its download.
      if (!st.body_end) sess->End();
      sess->on_up_consumed = nullptr;
    }
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    c->Closed(it->second);
    c->streams.erase(it);
    return 0;
  }
};

Task<void> H2Reader(std::shared_ptr<H2Conn> c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->conn->Read(buf);
    // The read may have waited a long time, and ServeH2 may have shut the connection down
    // meanwhile.
    if (!n || c->dead) break;
    if (nghttp2_session_mem_recv(c->s, (const uint8_t*)buf.data(), *n) < 0) break;
    c->wake.Wake();
  }
  // Cleaning up is left to ServeH2, which the wake brings to its check of `dead`.
  c->dead = true;
  c->wake.Wake();
}

// Sets up the nghttp2 session and then runs the connection's sending side. Each round queues due
// filler, resumes responses that have data again, sends all that nghttp2 has ready and sleeps
// until woken or until the next filler is due.
Task<void> ServeH2(std::shared_ptr<Core> core, ConnPtr conn, std::string first) {
  auto c = std::make_shared<H2Conn>();
  c->core = core;
  c->conn = conn;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::OnBegin);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::OnClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Lets Consume decide when window is returned, so that slow handlers hold their clients back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&c->s, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(c->s, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(c->s, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  // These bytes begin with the client preface, which nghttp2 checks itself. They go in before
  // H2Reader starts, which keeps the input in order.
  if (nghttp2_session_mem_recv(c->s, (const uint8_t*)first.data(), first.size()) < 0) co_return;
  kit::async::Spawn(core->ex, H2Reader(c));
  for (;;) {
    SteadyClock::time_point wake_at{};
    for (auto& [id, st] : c->streams) {
      if (st.route.kind == "stream-up" && st.route.session && !st.body_end) {
        if (SteadyClock::now() >= st.next_filler) {
          st.filler += std::string(RandomIn(core->o.padding_min, core->o.padding_max), 'X');
          st.next_filler = NextFiller(*core);
        }
        // Keeps the earliest filler time among the open uploads; the default value stands for none
        // yet.
        if (wake_at == SteadyClock::time_point{} || st.next_filler < wake_at)
          wake_at = st.next_filler;
      }
      if (st.deferred && H2Conn::Ready(st)) {
        st.deferred = false;
        nghttp2_session_resume_data(c->s, id);
      }
    }
    bool failed = false;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->s, &data);
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      // nghttp2 owns `data`, and H2Reader may run the session while the write below waits, so the
      // bytes are copied first.
      std::vector<std::byte> copy((const std::byte*)data, (const std::byte*)data + n);
      const kit::Status sent = co_await conn->Write(copy);
      if (!sent) {
        failed = true;
        break;
      }
    }
    if (failed || c->dead) break;
    if (!nghttp2_session_want_read(c->s) && !nghttp2_session_want_write(c->s)) break;
    co_await c->wake.Wait(wake_at);
  }
  // Set before the streams are closed, so that Closed leaves the nghttp2 windows alone. Closing
  // the connection also lets H2Reader's pending read finish.
  c->dead = true;
  conn->Close();
  for (auto& [id, st] : c->streams) c->Closed(st);
  c->streams.clear();
}

// ---------------------------------------------------------------------------------------------

Task<void> ServeConn(std::shared_ptr<Core> core, ConnPtr conn, bool with_tls) {
  core->Track(conn);
  if (with_tls && core->tls) {
    auto t = co_await pelorix::common::tls::ServerHandshake(kit::async::Context::Background(), conn,
                                                            core->tls);
    if (!t) {
      conn->Close();
      co_return;
    }
    conn = *t;
    // The TLS connection is a new object, tracked as well so that StopOnLoop can close it.
    core->Track(conn);
  }
  std::string first;
  std::array<std::byte, 4096> tmp;
  // Reads on only while what has come could still be the HTTP/2 preface. "GET " differs at its
  // first byte and stops at once, while a lone "P" may yet become "POST" or "PRI".
  while (first.size() < kPreface.size() &&
         kPreface.substr(0, first.size()) == std::string_view(first)) {
    auto n = co_await conn->Read(tmp);
    if (!n) {
      conn->Close();
      co_return;
    }
    first.append(reinterpret_cast<const char*>(tmp.data()), *n);
  }
  if (std::string_view(first).substr(0, kPreface.size()) == kPreface) {
    co_await ServeH2(core, conn, std::move(first));
  } else {
    co_await ServeH1(core, conn, std::move(first));
  }
  conn->Close();
}

Task<void> AcceptLoop(std::shared_ptr<Core> core, kit::net::TcpListenerPtr ln) {
  for (;;) {
    auto c = co_await ln->Accept();
    // Closing the listener makes Accept fail, which is how this loop ends.
    if (!c) co_return;
    kit::async::Spawn(core->ex, ServeConn(core, *c, true));
  }
}

}  // namespace

XhttpServer::XhttpServer(XhttpServerOptions options) : core_(std::make_shared<Core>()) {
  core_->o = std::move(options);
  std::string p = core_->o.path;
  // Gives the form that Decide relies on: an empty path becomes "/", and "t" becomes "/t/".
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  core_->path = p;
}

XhttpServer::~XhttpServer() { Stop(); }

// Must be called before Serve, which needs the executor stored here. The TLS settings are built
// first, so a bad configuration fails before a port is opened.
kit::Status XhttpServer::Start(boost::asio::any_io_executor ex) {
  core_->ex = ex;
  if (core_->o.tls) {
    auto tls =
        pelorix::common::tls::NewServer(kit::async::Context::Background(), nullptr, *core_->o.tls);
    if (!tls) return kit::Fail(tls.error());
    core_->tls = *tls;
  }
  // Port 0 lets the system choose a free port, which Port() then reports.
  auto ln = kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  if (!ln) return kit::Fail(ln.error());
  core_->ln = *ln;
  kit::async::Spawn(ex, AcceptLoop(core_, core_->ln));
  return kit::Ok();
}

void XhttpServer::Stop() {
  if (!core_->ex) return;
  if (core_->ln) core_->ln->Close();
  // The sessions belong to the loop, so ending them is posted there. The copy of `core` keeps the
  // state alive after the server object is gone; this call does not wait for the work.
  boost::asio::post(core_->ex, [core = core_] { core->StopOnLoop(); });
}

uint16_t XhttpServer::Port() const { return core_->ln ? core_->ln->Addr().Port() : 0; }

void XhttpServer::Serve(kit::net::ConnPtr conn) {
  // Skips the TLS handshake even when the options ask for TLS, so the connection must already
  // carry plain HTTP bytes.
  kit::async::Spawn(core_->ex, ServeConn(core_, std::move(conn), false));
}

std::vector<XhttpRequest> XhttpServer::Requests() const {
  std::lock_guard lock(core_->mu);
  return core_->records;
}

int XhttpServer::SessionsMade() const { return core_->made; }
int XhttpServer::SessionsOpen() const { return core_->open; }

}  // namespace qv::testing
