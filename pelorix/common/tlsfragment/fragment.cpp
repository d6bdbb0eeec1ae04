/*
 * Wraps a connection so that a TLS ClientHello sent as its first write leaves in two pieces, cut
 * at the server name. Write looks for the name with IndexTLSServerName; if it finds one,
 * WriteFragmented cuts the bytes into TCP segments, TLS records or both, and WriteAndWaitAck paces
 * the segments. Reads, later writes and a first write without a name go straight to the inner
 * connection. The wrapper must therefore be put on before the ClientHello is written.
 */
#include "pelorix/common/tlsfragment/fragment.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <random>
#include <vector>

#include "kit/async/timer.h"
#include "kit/net/wrapper.h"
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::common::tlsfragment {
namespace {

using kit::Result;
using kit::Status;
using kit::async::Task;
using Bytes = std::vector<uint8_t>;

// Reads a big-endian number: bytes 02 05 give 517. There is no bounds check, so callers must know
// that `at + 1` lies within `b`.
uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The kernel socket under `conn`, following wrapped connections.
int TcpHandle(kit::net::Conn* conn) {
  for (kit::net::Conn* c = conn; c; c = c->Caps().upstream) {
    if (auto* n = c->Caps().native) return n->NativeHandle();
  }
  // Without a socket, WriteFragmented spaces the pieces by time instead of by acknowledgement.
  return -1;
}

Status SetNoDelay(int fd, int on) {
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return kit::Fail(kit::Error("set TCP_NODELAY", std::error_code(errno, std::system_category())));
  }
  return kit::Ok();
}

class FragmentConn final : public kit::net::WrapperConn {
 public:
  FragmentConn(kit::net::ConnPtr conn, kit::async::ContextPtr ctx, bool split_packet,
               bool split_record, std::chrono::nanoseconds delay)
      : WrapperConn(std::move(conn)),
        ctx_(ctx ? std::move(ctx) : kit::async::Context::Background()),
        split_packet_(split_packet),
        split_record_(split_record),
        delay_(delay.count() == 0 ? kDefaultFallbackDelay : delay) {
    // Read adds nothing of its own, so the reading side can be bypassed from the start. The
    // writing side can be only after the first write has been seen.
    caps_.reader_replaceable = true;
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Task<Status> Write(std::span<const std::byte> buf) override;

 private:
  Task<Status> WriteFragmented(std::span<const uint8_t> b, const MyServerName& name);
  Task<Status> WriteAndWaitAck(int fd, std::span<const uint8_t> piece);

  kit::async::ContextPtr ctx_;
  bool split_packet_;
  bool split_record_;
  std::chrono::nanoseconds delay_;
  // Set by the first Write whatever it holds, even bytes that are no ClientHello, and never
  // cleared.
  bool first_written_ = false;
};

Task<Status> FragmentConn::Write(std::span<const std::byte> buf) {
  if (first_written_) co_return co_await inner_->Write(buf);
  first_written_ = true;
  caps_.writer_replaceable = true;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  auto name = IndexTLSServerName(b);
  if (!name) co_return co_await inner_->Write(buf);
  co_return co_await WriteFragmented(b, *name);
}

// Waits until the kernel holds none of the piece's bytes (sent and acknowledged); a piece that
// drains within 20 ms is followed by the full fallback delay.
Task<Status> FragmentConn::WriteAndWaitAck(int fd, std::span<const uint8_t> piece) {
  KIT_CO_TRY(co_await inner_->Write(std::as_bytes(piece)));
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The loop has no time limit of its own; a peer that never acknowledges is left when the
    // context ends.
    if (ctx_->Done()) co_return kit::Fail(ctx_->Err());
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
      co_return kit::Fail(
          kit::Error("read send queue", std::error_code(errno, std::system_category())));
    }
    if (queued == 0) {
      // The queue is read at about 0, 10 and 20 ms and so on. A piece found drained at 10 ms is
      // followed by delay_, one found drained at 40 ms by nothing more.
      if (std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(20)) {
        KIT_CO_TRY(co_await kit::async::Sleep(ctx_, delay_));
      }
      co_return kit::Ok();
    }
    KIT_CO_TRY(co_await kit::async::Sleep(ctx_, std::chrono::milliseconds(10)));
  }
}

Task<Status> FragmentConn::WriteFragmented(std::span<const uint8_t> b, const MyServerName& name) {
  // With record splitting alone fd stays -1, so the socket options are left untouched and nothing
  // is waited for.
  const int fd = split_packet_ ? TcpHandle(inner_.get()) : -1;
  int previous_no_delay = 0;
  if (fd >= 0) {
    socklen_t len = sizeof previous_no_delay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &previous_no_delay, &len) != 0) {
      previous_no_delay = 0;
    }
    // With Nagle's algorithm on, the kernel could hold back a small piece and merge it with the
    // next.
    KIT_CO_TRY(SetNoDelay(fd, 1));
  }
  // One cut inside the first label of the name at a random offset. The public-suffix rule
  // leaves exactly one label to cut for every name with a suffix; an empty first label has no
  // place for a cut and the write goes out whole.
  std::vector<size_t> cuts;
  {
    std::string_view sn = name.ServerName;
    size_t label = sn.find('.');
    if (label == std::string_view::npos) label = sn.size();
    if (label > 0) {
      std::random_device rd;
      cuts.push_back(name.Index + std::uniform_int_distribution<size_t>(0, label - 1)(rd));
    }
  }
  std::vector<std::span<const uint8_t>> pieces;
  // The old record header is left out when splitting records, because each piece gets a new one
  // below.
  size_t start = split_record_ ? 5 : 0;
  for (size_t cut : cuts) {
    if (cut > start && cut < b.size()) {
      pieces.push_back(b.subspan(start, cut - start));
      start = cut;
    }
  }
  pieces.push_back(b.subspan(start));

  std::vector<Bytes> owned;
  if (split_record_) {
    for (auto p : pieces) {
      // Type and version are copied from the original header and the length is written anew, high
      // byte first. A 517-byte write cut at 125 gives bodies of 120 and 392 bytes, with lengths 00
      // 78 and 01 88, and 522 bytes in all.
      Bytes r(5 + p.size());
      r[0] = b[0];
      r[1] = b[1];
      r[2] = b[2];
      r[3] = static_cast<uint8_t>(p.size() >> 8);
      r[4] = static_cast<uint8_t>(p.size());
      std::copy(p.begin(), p.end(), r.begin() + 5);
      owned.push_back(std::move(r));
    }
    // Without packet splitting the new records are joined again, so they reach the inner
    // connection in a single write.
    if (!split_packet_) {
      Bytes all;
      for (const auto& r : owned) all.insert(all.end(), r.begin(), r.end());
      owned = {std::move(all)};
    }
  } else {
    for (auto p : pieces) owned.emplace_back(p.begin(), p.end());
  }
  for (size_t i = 0; i < owned.size(); ++i) {
    std::span<const uint8_t> piece = owned[i];
    const bool last = i + 1 == owned.size();
    // The last piece is not waited for, as nothing follows it that has to be kept apart.
    if (fd >= 0 && !last) {
      KIT_CO_TRY(co_await WriteAndWaitAck(fd, piece));
      continue;
    }
    KIT_CO_TRY(co_await inner_->Write(std::as_bytes(piece)));
    if (split_packet_ && fd < 0 && !last) KIT_CO_TRY(co_await kit::async::Sleep(ctx_, delay_));
  }
  // Nagle's algorithm goes back to what the connection had before.
  if (fd >= 0) KIT_CO_TRY(SetNoDelay(fd, previous_no_delay));
  co_return kit::Ok();
}

}  // namespace

// Returns nothing unless `b` holds a whole ClientHello in one buffer; a hello spread over several
// writes is not recognised. Each length is checked before the bytes behind it are read, an order
// that must be kept because U16 and the spans check nothing.
std::optional<MyServerName> IndexTLSServerName(std::span<const uint8_t> b) {
  if (b.size() < 5 || b[0] != 22) return std::nullopt;
  size_t record_len = U16(b, 3);
  if (b.size() < record_len + 5) return std::nullopt;
  std::span<const uint8_t> h = b.subspan(5);
  // 39 bytes are the fixed part: type 1, length 3, version 2, random 32 and the session ID's
  // length 1, which is h[38].
  if (h.size() < 39 || h[0] != 1) return std::nullopt;
  size_t hs_len = static_cast<size_t>(h[1] << 16 | h[2] << 8 | h[3]);
  // The message must end exactly where the buffer ends. WriteFragmented relies on this when it
  // treats everything after the header as one body.
  if (hs_len + 4 != h.size()) return std::nullopt;
  uint16_t version = U16(h, 4);
  if (!((version & 0xfffc) == 0x0300 || version == 0x0304)) return std::nullopt;
  size_t s = h[38];
  if (h.size() < 39 + s + 2) return std::nullopt;
  size_t c = U16(h, 39 + s);
  if (h.size() < 39 + s + c + 3) return std::nullopt;
  size_t m = h[41 + s + c];
  // `e` is where the extensions start: a 32-byte session ID, 32 bytes of suites and 1 compression
  // method give 42 + 32 + 32 + 1 = 107.
  size_t e = 42 + s + c + m;
  if (h.size() < e) return std::nullopt;
  std::span<const uint8_t> x = h.subspan(e);
  if (x.size() < 2 || U16(x, 0) > x.size() - 2) return std::nullopt;
  for (size_t off = 2; x.size() - off >= 4;) {
    uint16_t type = U16(x, off);
    size_t d = U16(x, off + 2);
    // This also keeps `off` within `x`, so the unsigned subtraction in the loop condition cannot
    // wrap.
    if (x.size() - off < d + 4) return std::nullopt;
    if (type == 0) {
      if (d < 5 || x[off + 6] != 0) return std::nullopt;
      MyServerName out;
      // The terms are the record header, the extensions' start, the place in them, and 9 bytes of
      // extension and name headers. With e = 107 and the name in the first extension, off is 2 and
      // Index is 123.
      out.Index = 5 + e + off + 9;
      out.Length = U16(x, off + 7);
      out.ServerName.assign(x.begin() + static_cast<long>(off + 9),
                            x.begin() + static_cast<long>(off + 4 + d));
      return out;
    }
    off += 4 + d;
  }
  return std::nullopt;
}

kit::net::ConnPtr NewConn(kit::net::ConnPtr conn, kit::async::ContextPtr ctx, bool split_packet,
                          bool split_record, std::chrono::nanoseconds fallback_delay) {
  return std::make_shared<FragmentConn>(std::move(conn), std::move(ctx), split_packet, split_record,
                                        fallback_delay);
}

kit::net::ConnPtr ForRoute(kit::net::ConnPtr conn, kit::async::ContextPtr ctx,
                           const adapter::InboundContext& md) {
  // With both options off the caller gets its own connection back, unwrapped.
  if (!md.tls_fragment && !md.tls_record_fragment) return conn;
  return NewConn(std::move(conn), std::move(ctx), md.tls_fragment, md.tls_record_fragment,
                 md.tls_fragment_fallback_delay);
}

}  // namespace pelorix::common::tlsfragment
