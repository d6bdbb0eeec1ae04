// The VLESS request header, records and response header as the relay reads them: tables of
// byte layouts, each read from an in-memory connection.
#include "qrvn/quic/udp/vless.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kit/net/test_util.h"

namespace qrvn::quic {
namespace {

using kit::async::Task;

// Reads what it was given, then reports the end of the stream.
class BytesConn final : public kit::net::Conn {
 public:
  explicit BytesConn(Bytes b) : data_(std::move(b)) {}
  Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    // An empty request gives 0 even at the end of the data, so the end is reported just to reads
    // that wanted bytes.
    if (buf.empty()) co_return 0;
    if (pos_ == data_.size()) co_return kit::Fail(kit::ErrEOF);
    // Hands over as much as fits, so a buffered reader can receive the input and its tail in one
    // call.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Writes are accepted and discarded; these tests exercise the reading side.
  Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override {}
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  Bytes data_;
  size_t pos_ = 0;
};

// Joins byte lists in order, which lets a table row be written field by field.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kUser(16, 0xAB);
const Bytes kTail = {0xEE, 0xEE};  // what follows the header on the stream

// In a row with an error, the command, addons and port are placeholders: the loop moves on before
// comparing them.
struct HeaderCase {
  const char* name;
  Bytes header;
  uint8_t command;
  bool addons;
  uint16_t port;
  std::string error;  // empty: read succeeds and equals `header`
};

// Takes the table by value so that the coroutine frame owns it across suspensions.
Task<void> ReadHeaders(std::vector<HeaderCase> cases) {
  for (const auto& c : cases) {
    BytesConn conn(Cat({c.header, kTail}));
    kit::net::BufferedReader r(conn, 4096);
    auto req = co_await ReadVlessHeader(r);
    if (!c.error.empty()) {
      EXPECT_FALSE(req) << c.name;
      if (!req) {
        EXPECT_EQ(req.error().Message(), c.error) << c.name;
      }
      continue;
    }
    if (!req) {
      // The failure is added by hand because gtest's ASSERT macros expand to a plain return, which
      // a coroutine may not contain; the remaining rows still run.
      ADD_FAILURE() << c.name << ": " << req.error().Message();
      continue;
    }
    EXPECT_EQ(req->header, c.header) << c.name;
    EXPECT_EQ(req->command, c.command) << c.name;
    EXPECT_EQ(req->has_addons, c.addons) << c.name;
    EXPECT_EQ(req->port, c.port) << c.name;
    EXPECT_EQ(r.Buffered(), 2u) << c.name;  // the bytes after the header stay unread
  }
}

TEST(VlessHeader, Layouts) {
  // The rows cover the three address types, the two commands that end the header early, and one
  // row for each parse error. In the addons row the length 3 moves the command to index 21, and
  // 0x01 0xBB in the first row is port 443.
  const std::vector<HeaderCase> cases = {
      {"tcp ipv4", Cat({{0}, kUser, {0, 1, 0x01, 0xBB, 1, 10, 0, 0, 1}}), 1, false, 443, ""},
      {"udp domain", Cat({{0}, kUser, {0, 2, 0, 53, 2, 3, 'd', 'n', 's'}}), 2, false, 53, ""},
      {"tcp ipv6", Cat({{0}, kUser, {0, 1, 0, 80, 3}, Bytes(16, 1)}), 1, false, 80, ""},
      {"mux ends at the command", Cat({{0}, kUser, {0, 3}}), 3, false, 0, ""},
      {"reverse ends at the command", Cat({{0}, kUser, {0, 4}}), 4, false, 0, ""},
      {"addons", Cat({{0}, kUser, {3, 'a', 'b', 'c', 2, 0, 53, 1, 8, 8, 8, 8}}), 2, true, 53, ""},
      {"version 1", Cat({{1}, kUser, {0, 1}}), 0, false, 0, "unsupported VLESS version"},
      {"empty domain", Cat({{0}, kUser, {0, 1, 0, 80, 2, 0}}), 0, false, 0, "empty domain"},
      {"address type 4", Cat({{0}, kUser, {0, 1, 0, 80, 4}}), 0, false, 0, "bad VLESS address"},
      {"command 5", Cat({{0}, kUser, {0, 5}}), 0, false, 0, "unsupported VLESS command"},
  };
  kit::net::testing::Loops loops(1);
  loops.Run(0, ReadHeaders(cases));
}

// Big-endian, the order the length and port fields are read in: 8191 becomes 0x1F 0xFF.
Bytes U16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// An XUDP frame: metadata (session, status, option, then `rest`) and, with option bit 0, data.
Bytes Xudp(uint16_t session, uint8_t status, uint8_t option, Bytes rest, size_t data = 0,
           bool with_data = false) {
  // The length prefix is computed from the parts, so rows that need a wrong metadata length build
  // their bytes by hand. With kNewUdp53 the metadata is 4 + 8 = 12 bytes.
  Bytes meta = Cat({U16(session), {status, option}, rest});
  Bytes out = Cat({U16(meta.size()), meta});
  // `with_data` does not set the option bit, so a row must pass an odd option as well for the data
  // to be read as part of the record. A new session with 20 data bytes takes 2 + 12 + 2 + 20 = 36
  // bytes.
  if (with_data) out = Cat({out, U16(data), Bytes(data, 0x55)});
  return out;
}
const Bytes kNewUdp53 = {2, 0, 53, 1, 8, 8, 8, 8};  // network 2, port 53, IPv4

// `error` and `valid` are separate because a record can be well formed, and so read whole, yet be
// refused for relaying.
struct RecordCase {
  const char* name;
  uint8_t command;
  Bytes record;
  std::string error;  // empty: read whole
  bool valid;         // for relaying
};

Task<void> ReadRecords(std::vector<RecordCase> cases) {
  for (const auto& c : cases) {
    BytesConn conn(Cat({c.record, kTail}));
    kit::net::BufferedReader r(conn, 4096);
    auto rec = co_await ReadVlessRecord(r, c.command);
    // The parser gets the record without the tail, the reader with it. Both must give the same
    // error, which holds for rows cut off after a bad length because the bounds are checked before
    // missing bytes matter.
    auto parsed = ParseVlessRecord(c.record, c.command);
    if (!c.error.empty()) {
      EXPECT_FALSE(rec) << c.name;
      if (!rec) {
        EXPECT_EQ(rec.error().Message(), c.error) << c.name;
      }
      EXPECT_FALSE(parsed) << c.name;
      if (!parsed) {
        EXPECT_EQ(parsed.error().Message(), c.error) << c.name;
      }
    } else {
      // The largest rows are 8192 bytes, twice the reader's 4096-byte buffer, so this also covers
      // reads that one full buffer cannot satisfy.
      EXPECT_TRUE(rec && *rec == c.record) << c.name;
      EXPECT_TRUE(parsed && *parsed == c.record.size()) << c.name;
    }
    EXPECT_EQ(ValidUdpRecord(c.record, c.command), c.valid) << c.name;
  }
}

TEST(VlessRecords, LayoutsBoundsAndRelayValidity) {
  // Bounds are tested in pairs: UDP length 8190 passes and 8191 fails; with 4 metadata bytes, 8184
  // data bytes make 8188 and pass, while 8185 make 8189 and fail. Command 1 is refused before its
  // length is looked at, so the 3 in that row does not matter.
  const std::vector<RecordCase> cases = {
      {"udp", 2, Cat({U16(3), {1, 2, 3}}), "", true},
      {"udp largest", 2, Cat({U16(8190), Bytes(8190, 7)}), "", true},
      {"udp too large", 2, U16(8191), "bad VLESS UDP size", false},
      {"udp empty", 2, U16(0), "bad VLESS UDP size", false},
      {"xudp new session", 3, Xudp(0, 1, 1, kNewUdp53, 20, true), "", true},
      {"xudp new session without data", 3, Xudp(0, 1, 0, kNewUdp53), "", false},
      {"xudp new session over tcp", 3, Xudp(0, 1, 1, {1, 0, 53, 1, 8, 8, 8, 8}, 1, true), "",
       false},
      {"xudp keep, bare", 3, Xudp(0, 2, 1, {}, 10, true), "", true},
      {"xudp keep with network 2", 3, Xudp(0, 2, 0, kNewUdp53), "", true},
      {"xudp keep with network 1", 3, Xudp(0, 2, 0, {1, 0, 53}), "", false},
      {"xudp end", 3, Xudp(0, 3, 0, {}), "", true},
      {"xudp keepalive", 3, Xudp(0, 4, 0, {}), "", true},
      {"xudp other session", 3, Xudp(1, 2, 0, {}), "", false},
      {"xudp option 2", 3, Xudp(0, 2, 2, {}), "", false},
      {"xudp status 5", 3, Xudp(0, 5, 0, {}), "", false},
      {"xudp metadata 3", 3, Cat({U16(3), {0, 0, 2}}), "bad XUDP metadata", false},
      {"xudp metadata 513", 3, U16(513), "bad XUDP metadata", false},
      {"xudp largest payload", 3, Xudp(0, 2, 1, {}, 8184, true), "", true},
      {"xudp payload too large", 3, Cat({U16(4), {0, 0, 2, 1}, U16(8185)}), "bad XUDP payload size",
       false},
      {"command 1 has no records", 1, U16(3), "bad XUDP metadata", false},
  };
  kit::net::testing::Loops loops(1);
  loops.Run(0, ReadRecords(cases));
}

// `record` is compared for every road, so rows whose road involves no record read expect 0.
struct RoadCase {
  const char* name;
  Bytes in;  // what the sidecar sent first
  bool reliable_dns;
  LocalRequest::Road road;
  size_t record;  // bytes of the first record read
};

Task<void> Roads(std::vector<RoadCase> cases) {
  for (const auto& c : cases) {
    BytesConn conn(Cat({c.in, kTail}));
    kit::net::BufferedReader r(conn, 4096);
    auto req = co_await ReadLocalRequest(r, c.reliable_dns);
    if (!req) {
      ADD_FAILURE() << c.name << ": " << req.error().Message();
      continue;
    }
    EXPECT_EQ(req->road, c.road) << c.name;
    EXPECT_EQ(req->first_record.size(), c.record) << c.name;
    if (c.road == LocalRequest::Road::kPlain) {
      // Only the first byte was taken; the rest waits in the buffer.
      EXPECT_EQ(req->prefix, Bytes{c.in[0]}) << c.name;
      // For the three-byte input this is 3 - 1 + 2 = 4: two unread input bytes and the two-byte
      // tail.
      EXPECT_EQ(r.Buffered(), c.in.size() - 1 + 2) << c.name;
      continue;
    }
    // Everything read is kept, in order, for the stream road.
    if (c.road == LocalRequest::Road::kStream) {
      EXPECT_EQ(req->prefix, c.in) << c.name;
    }
    // An untouched tail shows that the first record was read to its end and no further.
    EXPECT_EQ(r.Buffered(), 2u) << c.name;
  }
}

TEST(VlessLocalRequest, Roads) {
  using Road = LocalRequest::Road;
  const Bytes udp53 = Cat({{0}, kUser, {0, 2, 0, 53, 1, 8, 8, 8, 8}});
  const Bytes udp443 = Cat({{0}, kUser, {0, 2, 0x01, 0xBB, 1, 8, 8, 8, 8}});
  // A mux header stops at the command, so the first record follows directly after its 19 bytes.
  const Bytes mux = Cat({{0}, kUser, {0, 3}});
  const Bytes dns_session = Xudp(0, 1, 1, kNewUdp53, 4, true);
  const Bytes other_session = Xudp(0, 1, 1, {2, 0x01, 0xBB, 1, 8, 8, 8, 8}, 4, true);
  // Network 1 keeps this from opening a UDP session, so its record is read but the request takes a
  // stream.
  const Bytes tcp_session = Xudp(0, 1, 1, {1, 0, 80, 1, 8, 8, 8, 8}, 4, true);
  const Bytes record = Cat({U16(3), {1, 2, 3}});
  // The DNS inputs appear with the flag off and on, so the road changes through the flag alone;
  // port 443 shows that other UDP stays a flow. The addons row has no record after its header
  // because none is read for it. The expected 5 is a 2-byte prefix and 3 bytes, and the 6 is a
  // prefix and bare metadata.
  const std::vector<RoadCase> cases = {
      {"not VLESS", {0x16, 3, 1}, false, Road::kPlain, 0},
      {"tcp", Cat({{0}, kUser, {0, 1, 0, 80, 1, 1, 1, 1, 1}}), false, Road::kStream, 0},
      {"udp", Cat({udp443, record}), false, Road::kUdpFlow, 5},
      {"udp to 53", Cat({udp53, record}), false, Road::kUdpFlow, 5},
      {"udp to 53, reliable DNS", Cat({udp53, record}), true, Road::kStream, 5},
      {"udp to 443, reliable DNS", Cat({udp443, record}), true, Road::kUdpFlow, 5},
      {"udp with addons", Cat({{0}, kUser, {2, 'x', 'y', 2, 0, 53, 1, 8, 8, 8, 8}}), false,
       Road::kStream, 0},
      {"xudp new UDP session", Cat({mux, other_session}), false, Road::kUdpFlow,
       other_session.size()},
      {"xudp DNS session", Cat({mux, dns_session}), false, Road::kUdpFlow, dns_session.size()},
      {"xudp DNS session, reliable DNS", Cat({mux, dns_session}), true, Road::kStream,
       dns_session.size()},
      {"xudp TCP session", Cat({mux, tcp_session}), false, Road::kStream, tcp_session.size()},
      {"xudp keep", Cat({mux, Xudp(0, 2, 0, {})}), false, Road::kStream, 6},
      {"reverse", Cat({{0}, kUser, {0, 4}}), false, Road::kStream, 0},
  };
  kit::net::testing::Loops loops(1);
  loops.Run(0, Roads(cases));
}

TEST(VlessRecords, SessionOpening) {
  EXPECT_TRUE(OpensUdpSession(Xudp(0, 1, 1, kNewUdp53, 1, true)));
  EXPECT_EQ(ParseXudpMeta(Xudp(0, 1, 1, kNewUdp53, 1, true))->port, 53);
  // Status 2 here and option 0 in the next check each break one of the conditions for opening a
  // session.
  EXPECT_FALSE(OpensUdpSession(Xudp(0, 2, 1, kNewUdp53, 1, true)));
  EXPECT_FALSE(OpensUdpSession(Xudp(0, 1, 0, kNewUdp53)));
  // Three bytes are fewer than the 6 that a prefix and the smallest metadata need, so nothing is
  // parsed.
  EXPECT_FALSE(OpensUdpSession(Bytes{0, 4, 0}));
  // A record followed by more bytes is not one whole record.
  EXPECT_FALSE(ValidUdpRecord(Cat({U16(1), {9}, {0}}), 2));
  // Length 5 is within bounds but one body byte is present, so the error is truncation and not a
  // bad size.
  EXPECT_EQ(ParseVlessRecord(Bytes{0, 5, 1}, 2).error().Message(), "truncated VLESS record");
}

Task<void> ReadResponses() {
  struct Case {
    Bytes in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, 0}, ""},
      {{0, 2, 'o', 'k'}, ""},
      {{1, 0}, "bad VLESS response"},
      {{0, 3, 'o'}, "EOF"},
  };
  for (const auto& c : cases) {
    BytesConn conn(Cat({c.in, kTail}));
    // The tail would supply the missing bytes: 'o' and the two tail bytes make up the 3 announced
    // addons, and the read would succeed. This row therefore gets a connection without it.
    if (c.error == "EOF") conn = BytesConn(c.in);
    auto h = co_await ReadVlessResponse(conn);
    if (c.error.empty()) {
      EXPECT_TRUE(h && *h == c.in);
    } else {
      EXPECT_FALSE(h);
      if (!h) {
        EXPECT_EQ(h.error().Message(), c.error);
      }
    }
  }
}

TEST(VlessResponse, Header) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, ReadResponses());
}

}  // namespace
}  // namespace qrvn::quic
