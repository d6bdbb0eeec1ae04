/*
 * Plays the server end of a stream multiplexer and relays each stream to a real TCP target or UDP
 * socket. Serve reads the preface, then turns smux, yamux or h2mux input into one set of commands
 * and acts on them. ToClient and UdpToClient carry the replies back through Session::Send, which
 * frames them for the protocol in use. These tasks share one Session by shared_ptr; when Serve's
 * loop ends, it marks the session over, wakes the waiting senders and closes the sockets so that
 * they can finish.
 */
#include "tests/support/mux_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/addr_wire.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "kit/net/wrapper.h"
#include "pelorix/common/mux/mux_destination.h"
#include "tests/support/serial_writer.h"

namespace qv::testing {

// Connection tasks share these counters by shared_ptr, so they can still count after the MuxServer
// itself is gone.
struct MuxServer::Counts {
  std::atomic<int> sessions{0};
  std::atomic<int> streams{0};
  std::atomic<int> padded{0};
};

namespace {

// The padding layer: the first 16 writes each way are frames of data length (2 bytes), padding
// length (2 bytes), the data and the padding; later bytes go as they are. Reads start with the
// bytes the preface reader had already taken.
class PaddedConn final : public kit::net::WrapperConn {
 public:
  PaddedConn(kit::net::ConnPtr inner, std::string early)
      : kit::net::WrapperConn(std::move(inner)), early_(std::move(early)) {}

  // Each pass of the loop is in one of three states: data of the current frame, its padding, or
  // the next header. The header 00 05 01 00 lets 5 bytes through to the caller, then drops 256
  // before another header is read.
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      if (data_left_ > 0) {
        auto n = co_await Raw(buf.first(std::min(buf.size(), data_left_)));
        if (n) data_left_ -= *n;
        co_return n;
      }
      // Padding is skipped when the next read comes, not together with the data, so data already
      // here is returned without waiting for the padding behind it.
      if (pad_left_ > 0) {
        std::array<std::byte, 1024> skip;
        auto n = co_await Raw(std::span(skip).first(std::min(skip.size(), pad_left_)));
        if (!n) co_return n;
        pad_left_ -= *n;
        continue;
      }
      // The count goes up when a header is read, but the branches above come first, so the data
      // and padding of the 16th frame are still used up before reads go straight through.
      if (frames_read_ >= 16) co_return co_await Raw(buf);
      std::array<std::byte, 4> h;
      // A header may arrive in pieces, even split between the early bytes and the connection.
      for (size_t got = 0; got < h.size();) {
        auto n = co_await Raw(std::span(h).subspan(got));
        if (!n) co_return n;
        got += *n;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      data_left_ = kit::GetU16BE(p);
      pad_left_ = kit::GetU16BE(p + 2);
      ++frames_read_;
    }
  }

  kit::async::Task<kit::Status> Write(std::span<const std::byte> buf) override {
    while (frames_written_ < 16 && !buf.empty()) {
      // The length field has two bytes, so 70000 bytes go out as frames of 65535 and 4465, each
      // counting towards the 16.
      const size_t n = std::min<size_t>(buf.size(), 65535);
      // The padding varies by frame but is the same in every run: 256 bytes for the first frame,
      // 293 for the second, 737 at most.
      const size_t pad = 256 + (frames_written_ * 37) % 512;
      std::string out;
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
      out.push_back(static_cast<char>(pad >> 8));
      out.push_back(static_cast<char>(pad & 0xff));
      out.append(reinterpret_cast<const char*>(buf.data()), n);
      out.append(pad, '\x5a');
      ++frames_written_;
      buf = buf.subspan(n);
      KIT_CO_TRY(co_await inner_->Write(std::as_bytes(std::span(out))));
    }
    // Either the frames took everything, or the 16 are used up and the rest goes unframed.
    if (buf.empty()) co_return kit::Ok();
    co_return co_await inner_->Write(buf);
  }

 private:
  kit::async::Task<kit::Result<size_t>> Raw(std::span<std::byte> buf) {
    // These bytes came off the wire before anything the inner connection still holds, so they must
    // be handed out first.
    if (!early_.empty()) {
      const size_t n = std::min(buf.size(), early_.size());
      std::memcpy(buf.data(), early_.data(), n);
      early_.erase(0, n);
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }

  std::string early_;
  size_t data_left_ = 0, pad_left_ = 0;
  int frames_read_ = 0, frames_written_ = 0;
};

// h2mux: each stream is a CONNECT request answered 200, whose bodies carry the stream's bytes.
// The nghttp2 session lives on the session's loop; its callbacks turn frames into events that
// the session loop then handles like smux frames.
struct H2 {
  struct Event {
    uint8_t cmd;  // 0 open, 1 end, 2 data
    uint32_t id;
    std::string data;
  };
  // What the server still has to send on one stream. An entry exists from the accepted CONNECT
  // until the stream closes; Open, Queue and Queued take a missing entry for a closed stream.
  struct Out {
    std::string data;
    bool end = false;
    bool deferred = false;
  };
  nghttp2_session* session = nullptr;
  std::vector<Event> events;
  std::map<int32_t, Out> out;
  std::string bad;  // a request that is not the h2mux CONNECT
  kit::async::Notify sent;
  // Something may be ready to send.
  kit::async::Notify kick;
  ~H2() {
    if (session) nghttp2_session_del(session);
  }

  // Supplies response body bytes when H2Writer asks nghttp2 for output. `end` alone does not
  // finish the stream: the queue must be empty too, so data queued before the end still goes out.
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* h = static_cast<H2*>(user);
    Out& o = h->out[id];
    const size_t n = std::min(len, o.data.size());
    std::memcpy(buf, o.data.data(), n);
    o.data.erase(0, n);
    // The queue may have shrunk, so a Send waiting at its limit can check again.
    h->sent.Wake();
    if (o.data.empty() && o.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      o.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* user) {
    auto* h = static_cast<H2*>(user);
    const std::string_view n(reinterpret_cast<const char*>(name), nl);
    const std::string_view v(reinterpret_cast<const char*>(value), vl);
    if (n == ":method" && v != "CONNECT") h->bad = "method " + std::string(v);
    (void)f;
    return 0;
  }
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* h = static_cast<H2*>(user);
    const int32_t id = f->hd.stream_id;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (!h->bad.empty()) {
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      nghttp2_nv nva[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
      nghttp2_data_provider dp{};
      dp.read_callback = &ReadBody;
      // The entry must be there before the response is submitted, since ReadBody and Send both
      // look the stream up.
      h->out[id];
      nghttp2_submit_response(s, id, nva, 1, &dp);
      // nghttp2 callbacks are plain functions and cannot await a dial or a write, so they note
      // what happened and Serve acts on it afterwards.
      h->events.push_back({0, uint32_t(id), {}});
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      h->events.push_back({1, uint32_t(id), {}});
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* user) {
    auto* h = static_cast<H2*>(user);
    // The chunk is nghttp2's own buffer and is valid during the callback alone, hence the copy.
    h->events.push_back({2, uint32_t(id), std::string(reinterpret_cast<const char*>(d), n)});
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* h = static_cast<H2*>(user);
    // Removing the entry makes Open false; the wake lets a Send that waits on this stream notice
    // and fail.
    h->out.erase(id);
    h->sent.Wake();
    return 0;
  }

  void Queue(uint32_t id, std::string_view data, bool end) {
    auto it = out.find(int32_t(id));
    if (it == out.end()) return;
    it->second.data.append(data);
    if (end) it->second.end = true;
    // nghttp2 passes over a deferred stream until it is resumed, so this has to happen before the
    // writer is kicked.
    if (it->second.deferred) {
      it->second.deferred = false;
      nghttp2_session_resume_data(session, int32_t(id));
    }
    kick.Wake();
  }
  size_t Queued(uint32_t id) const {
    auto it = out.find(int32_t(id));
    return it == out.end() ? 0 : it->second.data.size();
  }
  bool Open(uint32_t id) const { return !dead && out.count(int32_t(id)) > 0; }
  bool dead = false;
};

// One session: the frames go out one whole write at a time.
struct Session {
  kit::net::ConnPtr conn;
  bool yamux = false;
  std::shared_ptr<H2> h2;
  SerialWriter writer;
  // A stream sits in `pending` while its opening request is incomplete, then moves to `targets`
  // for TCP or to `udp` for datagrams.
  std::map<uint32_t, kit::net::ConnPtr> targets;
  std::map<uint32_t, std::string> pending;
  // UDP streams: the socket, whether packets carry addresses, bytes of a partial packet.
  struct Udp {
    kit::net::PacketConnPtr socket;
    kit::net::Socksaddr destination;
    bool addressed = false;
    std::string partial;
  };
  std::map<uint32_t, Udp> udp;
  // yamux: what the client lets each stream send (256 KiB at the start), moved by its window
  // updates; `ended` once the session is over.
  std::map<uint32_t, uint32_t> window;
  kit::async::Notify window_moved;
  bool ended = false;

  // The entry is made on first use with the full starting window, so an update that arrives before
  // anything was sent adds to 256 KiB.
  uint32_t& Window(uint32_t id) { return window.try_emplace(id, 256 * 1024).first->second; }

  // A yamux frame with no body.
  kit::async::Task<kit::Status> SendYamuxHeader(uint8_t type, uint16_t flags, uint32_t id,
                                                uint32_t len) {
    std::array<uint8_t, 12> h{};
    h[1] = type;
    kit::PutU16BE(h.data() + 2, flags);
    kit::PutU32BE(h.data() + 4, id);
    kit::PutU32BE(h.data() + 8, len);
    co_return co_await writer.Write(
        conn, std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  }

  // Sends one command for a stream: 1 ends it, 2 carries data, 3 is a yamux window update. yamux
  // data waits for window, h2mux data goes into the stream's queue for H2Writer, and the rest is
  // framed and written here.
  kit::async::Task<kit::Status> Send(uint8_t cmd, uint32_t id, std::string_view data) {
    if (yamux && cmd == 2) {
      // Data frames keep within the client's window for the stream.
      while (!data.empty()) {
        // Checked again after each wait, because the wake also comes when the session ends;
        // without it a stream with no window left would wait on.
        if (ended) co_return kit::Fail(kit::ErrClosed);
        const uint32_t room = Window(id);
        if (room == 0) {
          (void)co_await window_moved.Wait();
          continue;
        }
        // With 40000 bytes of window, 100000 bytes of data go out as frames of 32768 and 7232,
        // then the loop waits for an update.
        const size_t n = std::min<size_t>({data.size(), 32768, room});
        // Taken off before the write suspends, so that another sender on this stream cannot spend
        // the same window.
        Window(id) -= static_cast<uint32_t>(n);
        std::array<uint8_t, 12> h{};
        kit::PutU32BE(h.data() + 4, id);
        kit::PutU32BE(h.data() + 8, static_cast<uint32_t>(n));
        std::string out(reinterpret_cast<const char*>(h.data()), h.size());
        out.append(data.substr(0, n));
        data.remove_prefix(n);
        KIT_CO_TRY(co_await writer.Write(conn, out));
      }
      co_return kit::Ok();
    }
    if (h2) {
      // Data waits while the stream has 1 MiB queued: the client reads at its own pace.
      while (h2->Open(id) && h2->Queued(id) >= (1u << 20)) (void)co_await h2->sent.Wait();
      // The stream may have closed during the wait above.
      if (!h2->Open(id)) co_return kit::Fail(kit::ErrClosed);
      if (cmd == 2 || cmd == 1) h2->Queue(id, data, cmd == 1);
      co_return kit::Ok();
    }
    std::string out;
    // The body runs at least once, so a command without data, such as an end, still produces its
    // one header.
    do {
      const size_t n = std::min<size_t>(data.size(), 32768);
      if (yamux) {
        // PSH: a data frame; FIN: a window update with the FIN flag; 3: a window update
        // whose delta is `data`'s length.
        const uint8_t type = cmd == 2 ? 0 : 1;
        const uint16_t flags = cmd == 1 ? 4 : 0;
        const uint32_t len = cmd == 3 ? static_cast<uint32_t>(data.size()) : uint32_t(n);
        std::array<uint8_t, 12> h = {0,
                                     type,
                                     uint8_t(flags >> 8),
                                     uint8_t(flags),
                                     uint8_t(id >> 24),
                                     uint8_t(id >> 16),
                                     uint8_t(id >> 8),
                                     uint8_t(id),
                                     uint8_t(len >> 24),
                                     uint8_t(len >> 16),
                                     uint8_t(len >> 8),
                                     uint8_t(len)};
        out.append(reinterpret_cast<const char*>(h.data()), 12);
        // The length of `data` has served as the delta; a window update has no body, so the bytes
        // themselves are not sent.
        if (cmd == 3) break;
      } else {
        // smux numbers are little-endian, unlike yamux's: a length of 300 is written 2c 01.
        std::array<uint8_t, 8> h = {1,
                                    cmd,
                                    uint8_t(n & 0xff),
                                    uint8_t(n >> 8),
                                    uint8_t(id),
                                    uint8_t(id >> 8),
                                    uint8_t(id >> 16),
                                    uint8_t(id >> 24)};
        out.append(reinterpret_cast<const char*>(h.data()), 8);
      }
      out.append(data.substr(0, n));
      data.remove_prefix(n);
    } while (!data.empty());
    co_return co_await writer.Write(conn, out);
  }
};

// Relays a target's bytes until its read ends or fails, then ends the stream towards the client.
// When a send fails, the session or the stream is already gone, so no end is sent.
kit::async::Task<void> ToClient(std::shared_ptr<Session> s, uint32_t id, kit::net::ConnPtr target) {
  std::array<std::byte, 32768> buf;
  for (;;) {
    auto n = co_await target->Read(buf);
    if (!n) break;
    auto st = co_await s->Send(2, id, std::string_view(reinterpret_cast<char*>(buf.data()), *n));
    if (!st) co_return;
  }
  (void)co_await s->Send(1, id, {});
}

// Datagrams from the destinations, framed back on the stream.
kit::async::Task<void> UdpToClient(std::shared_ptr<Session> s, uint32_t id,
                                   kit::net::PacketConnPtr socket, bool addressed) {
  std::array<std::byte, 65535> buf;
  for (;;) {
    auto p = co_await socket->ReadFrom(buf);
    if (!p) co_return;
    std::string out;
    if (addressed) (void)kit::net::AppendAddress(out, p->from, kit::net::kSocksAddress);
    out.push_back(static_cast<char>(p->size >> 8));
    out.push_back(static_cast<char>(p->size & 0xff));
    out.append(reinterpret_cast<const char*>(buf.data()), p->size);
    if (!co_await s->Send(2, id, out)) co_return;
  }
}

// Sends the whole datagrams `data` completes.
kit::async::Task<void> UdpFromClient(Session::Udp& u, std::string_view data) {
  // A datagram may be split over several data frames, or share one with others. Without addresses,
  // 00 04 "pin" is 5 of the 6 bytes needed and stays here; a later "g" completes it, "ping" is
  // sent and all 6 are dropped.
  u.partial.append(data);
  for (;;) {
    kit::net::Socksaddr to = u.destination;
    size_t at = 0;
    if (u.addressed) {
      auto n =
          kit::net::ParseAddress(std::as_bytes(std::span(u.partial)), kit::net::kSocksAddress, to);
      // A result of 0 is taken as an address not yet complete: the bytes stay in `partial` for the
      // next call.
      if (!n || *n == 0) co_return;
      at = *n;
    }
    if (u.partial.size() < at + 2) co_return;
    const size_t len = kit::GetU16BE(reinterpret_cast<const uint8_t*>(u.partial.data()) + at);
    if (u.partial.size() < at + 2 + len) co_return;
    (void)co_await u.socket->WriteTo(std::as_bytes(std::span(u.partial).subspan(at + 2, len)), to);
    u.partial.erase(0, at + 2 + len);
  }
}

// Sends what the h2mux session has to send, whenever it is kicked, until the session ends.
kit::async::Task<void> H2Writer(std::shared_ptr<Session> s) {
  while (!s->h2->dead) {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(s->h2->session, &data);
      if (n < 0) {
        s->conn->Close();
        co_return;
      }
      if (n == 0) break;
      // While the write is suspended, Serve may feed the same session more input, so the output is
      // copied out of nghttp2's buffer first.
      const std::string copy(reinterpret_cast<const char*>(data), size_t(n));
      if (!co_await s->conn->Write(std::as_bytes(std::span(copy)))) co_return;
    }
    // Serve may have ended the session during a write and given its last kick already, so this is
    // checked before waiting for another.
    if (s->h2->dead) co_return;
    (void)co_await s->h2->kick.Wait();
  }
}

}  // namespace

MuxServer::MuxServer(bool trojan) : trojan_(trojan), counts_(std::make_shared<Counts>()) {}

MuxServer::~MuxServer() { Stop(); }

kit::Status MuxServer::Start(boost::asio::any_io_executor ex) {
  // The handler captures copies and not `this`, as a connection may outlive the server object.
  return loop_.Start(ex, [c = counts_, t = trojan_](kit::net::ConnPtr conn) {
    return Serve(std::move(conn), c, t);
  });
}

void MuxServer::Stop() { loop_.Stop(); }

uint16_t MuxServer::Port() const { return loop_.Port(); }

int MuxServer::Sessions() const { return counts_->sessions; }

int MuxServer::Streams() const { return counts_->streams; }

int MuxServer::Padded() const { return counts_->padded; }

kit::async::Task<void> MuxServer::Serve(kit::net::ConnPtr conn, std::shared_ptr<Counts> counts,
                                        bool trojan) {
  auto s = std::make_shared<Session>();
  s->conn = conn;
  // This reader takes more from the connection than it is asked for, so bytes behind the preface
  // may already be in its buffer. From here on they must be read through it or taken out of it.
  kit::net::BufferedReader first(*conn, 64 * 1024);
  if (trojan) {
    // Trojan: key, CRLF, command, address, CRLF.
    std::array<std::byte, 60> head;
    // The 59 bytes are 56 of key, two of CRLF and the command. The buffer is used again for the
    // CRLF behind the address.
    if (!co_await first.ReadFull(std::span(head).first(59))) co_return;
    auto dest = co_await kit::net::ReadAddress(first, kit::net::kSocksAddress);
    if (!dest || !co_await first.ReadFull(std::span(head).first(2))) co_return;
    if (dest->Fqdn() != pelorix::common::mux::kMuxDestination ||
        dest->Port() != pelorix::common::mux::kMuxPort)
      co_return;
  }
  // Preface: version, protocol (0 smux, 1 yamux, 2 h2mux); version 1 adds the padding flag
  // and, when it is set, a 2-byte length and that many bytes to skip.
  std::array<std::byte, 3> preface;
  if (!co_await first.ReadFull(std::span(preface).first(2)) || preface[0] > std::byte{1} ||
      preface[1] > std::byte{2}) {
    co_return;
  }
  bool padding = false;
  // Version 0 has no padding flag. Reading a third byte there would swallow the first byte of the
  // multiplexer's own data.
  if (preface[0] == std::byte{1}) {
    if (!co_await first.ReadFull(std::span(preface).subspan(2))) co_return;
    padding = preface[2] != std::byte{0};
    if (padding) {
      std::array<std::byte, 2> len;
      if (!co_await first.ReadFull(len)) co_return;
      if (!co_await first.Discard(kit::GetU16BE(reinterpret_cast<const uint8_t*>(len.data())))) {
        co_return;
      }
    }
  }
  if (padding) {
    // Taken after the preface padding is discarded, so what is left is the start of the framed
    // data. PaddedConn has to see it before anything read from `conn`.
    const auto early = first.Peek();
    s->conn = std::make_shared<PaddedConn>(
        conn, std::string(reinterpret_cast<const char*>(early.data()), early.size()));
    ++counts->padded;
  }
  s->yamux = preface[1] == std::byte{1};
  auto ex = co_await boost::asio::this_coro::executor;
  if (preface[1] == std::byte{2}) {
    s->h2 = std::make_shared<H2>();
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2::OnClose);
    nghttp2_session_server_new(&s->h2->session, cbs, s->h2.get());
    nghttp2_session_callbacks_del(cbs);
    // The setting raises the window of each stream to 4 MiB. HTTP/2 settings do not reach the
    // connection's window, so the call below raises that to 16 MiB, under stream id 0.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4u << 20}};
    nghttp2_submit_settings(s->h2->session, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(s->h2->session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    kit::async::Spawn(ex, H2Writer(s));
  }
  // The bytes already read behind the preface stay in `first` unless padding took them.
  std::optional<kit::net::BufferedReader> rest;
  // Padded sessions need a new reader over the PaddedConn, because `first` reads the raw
  // connection and would return frame headers and padding as data.
  if (padding) rest.emplace(*s->conn, 64 * 1024);
  kit::net::BufferedReader& r = padding ? *rest : first;
  ++counts->sessions;
  std::string payload;
  std::vector<H2::Event> events;
  for (;;) {
    // Frames in smux terms: command (0 SYN, 1 FIN, 2 PSH, 3 none), stream id, payload.
    uint8_t cmd = 3;
    uint32_t id = 0;
    if (s->h2) {
      // One read can yield several events or none. They are handled one per pass, and nothing more
      // is read until the list is empty.
      if (events.empty()) {
        std::array<std::byte, 32768> buf;
        auto n = co_await r.Read(buf);
        if (!n) break;
        if (nghttp2_session_mem_recv(s->h2->session, reinterpret_cast<const uint8_t*>(buf.data()),
                                     *n) < 0) {
          break;
        }
        // The input may have made nghttp2 queue output of its own, such as acknowledgements and
        // window updates, which H2Writer has to send.
        s->h2->kick.Wake();
        events = std::move(s->h2->events);
        s->h2->events.clear();
        // Reversed so that pop_back below takes the oldest event first.
        std::reverse(events.begin(), events.end());
        continue;
      }
      cmd = events.back().cmd;
      id = events.back().id;
      payload = std::move(events.back().data);
      events.pop_back();
    } else if (s->yamux) {
      std::array<std::byte, 12> h;
      if (!co_await r.ReadFull(h)) break;
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const uint16_t flags = kit::GetU16BE(p + 2);
      id = kit::GetU32BE(p + 4);
      const uint32_t len = kit::GetU32BE(p + 8);
      payload.clear();
      if (p[1] == 2) {
        // A ping asks for its answer (ACK) with the same value.
        if (flags & 1) (void)co_await s->SendYamuxHeader(2, 2, 0, len);
        continue;
      }
      if (p[1] == 1 && len > 0) {
        // The delta is added to what is left: a stream with 1000 bytes of window and an update of
        // 5000 may send 6000. Senders blocked at zero are then woken.
        s->Window(id) += len;
        s->window_moved.Wake();
      }
      if (p[1] == 0) {
        payload.resize(len);
        if (!co_await r.ReadFull(std::as_writable_bytes(std::span(payload)))) break;
        // The client may send this much more.
        if (len > 0) (void)co_await s->Send(3, id, std::string(len, '\0'));
      }
      // A SYN can come on a data frame as well as on a window update, so the stream is registered
      // before the payload is dispatched below.
      if (flags & 1) {
        s->pending[id];
        // The stream is accepted.
        (void)co_await s->SendYamuxHeader(1, 2, id, 0);
      }
      if (!payload.empty()) {
        cmd = 2;
      } else if (flags & 4) {
        cmd = 1;
      } else {
        continue;
      }
    } else {
      std::array<std::byte, 8> h;
      if (!co_await r.ReadFull(h)) break;
      const auto* p = reinterpret_cast<const uint8_t*>(h.data());
      const size_t len = p[2] | size_t{p[3]} << 8;
      id = p[4] | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      cmd = p[1];
      payload.resize(len);
      if (!co_await r.ReadFull(std::as_writable_bytes(std::span(payload)))) break;
    }
    // From here the three protocols are handled alike. A stream's data goes to its UDP socket or
    // its TCP target if it has one, and otherwise counts as part of its opening request.
    if (cmd == 0) {
      s->pending[id];
    } else if (cmd == 2 && s->udp.count(id)) {
      co_await UdpFromClient(s->udp[id], payload);
    } else if (cmd == 2 && s->targets.count(id)) {
      (void)co_await s->targets[id]->Write(std::as_bytes(std::span(payload)));
    } else if (cmd == 2 && s->pending.count(id)) {
      // The request is two bytes of flags and an address, and may arrive over several frames. It
      // gathers here until the address parses; bytes behind it are already the stream's data.
      std::string& req = s->pending[id];
      req += payload;
      kit::net::Socksaddr to;
      auto used = req.size() < 2 ? kit::Result<size_t>(0)
                                 : kit::net::ParseAddress(std::as_bytes(std::span(req)).subspan(2),
                                                          kit::net::kSocksAddress, to);
      if (!used || *used == 0) continue;
      ++counts->streams;
      const uint16_t flags = kit::GetU16BE(reinterpret_cast<const uint8_t*>(req.data()));
      // Flag bit 1 asks for UDP, and bit 2 says that each packet carries its own address. Flags of
      // 3 therefore mean addressed datagrams, flags of 1 a fixed destination.
      if (flags & 1) {
        auto socket =
            kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
        if (!socket) break;
        (void)co_await s->Send(2, id, std::string_view("\0", 1));
        Session::Udp& u = s->udp[id];
        u.socket = *socket;
        u.destination = to;
        u.addressed = flags & 2;
        // Copied before the erase, because `req` refers into the entry that is removed.
        const std::string rest = req.substr(2 + *used);
        s->pending.erase(id);
        // Started after the zero status byte has been sent, so replies cannot get ahead of it on
        // the stream.
        kit::async::Spawn(ex, UdpToClient(s, id, *socket, u.addressed));
        co_await UdpFromClient(u, rest);
        continue;
      }
      // The dial is awaited in the read loop, so no further frame is handled until it ends, and
      // later data for this stream finds its target in place.
      auto target = co_await kit::net::DialTcp(kit::async::Context::Background(), to);
      // A failed dial is reported on the stream itself: status 1, the message length 5 and
      // "error", seven bytes in all, followed by the end of the stream.
      if (!target) {
        (void)co_await s->Send(2, id,
                               std::string("\x01\x05"
                                           "error",
                                           7));
        (void)co_await s->Send(1, id, {});
        s->pending.erase(id);
        continue;
      }
      (void)co_await s->Send(2, id, std::string_view("\0", 1));
      const std::string rest = req.substr(2 + *used);
      s->pending.erase(id);
      s->targets[id] = *target;
      // Data that came with the request is written before the next frame is read, which keeps the
      // stream's bytes in order.
      if (!rest.empty()) (void)co_await (*target)->Write(std::as_bytes(std::span(rest)));
      kit::async::Spawn(ex, ToClient(s, id, *target));
    } else if (cmd == 1 && s->targets.count(id)) {
      (void)s->targets[id]->CloseWrite();
    }
  }
  // The flag is set before the wake, so a sender blocked on its window finds the session over and
  // returns an error.
  s->ended = true;
  s->window_moved.Wake();
  // ToClient and UdpToClient sit in reads on these sockets; closing them lets those tasks end and
  // give up their hold on the session.
  for (auto& [id, t] : s->targets) t->Close();
  for (auto& [id, u] : s->udp) u.socket->Close();
  s->writer.Close();
  if (s->h2) {
    // Set before both wakes: Open turns false for senders waiting on a full queue, and H2Writer
    // leaves its loop.
    s->h2->dead = true;
    s->h2->sent.Wake();
    s->h2->kick.Wake();
  }
  s->conn->Close();
}

}  // namespace qv::testing
