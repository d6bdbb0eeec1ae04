/*
 * Checks the packet codec against fixed byte strings, then probes its limits from both sides. The
 * VarInt and builder tests compare hex, the stream tests feed a prepared connection through
 * ReadPacket, and the remaining ones parse bodies held in memory. Where a failure is expected, the
 * tests also tell malformed data from input that merely ended early, since callers receive
 * different errors for the two.
 */
#include "qrvn/mc/mc.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/net/io.h"
#include "tests/support/generated.h"
#include "tests/support/mem_conn.h"

namespace qrvn::mc {
namespace {

using qv::testing::Unhex;

std::string Hex(const Bytes& b) { return qv::testing::Hex(b.data(), static_cast<unsigned>(b.size())); }

Bytes B(std::string_view hex) {
  std::string s = Unhex(hex);
  return Bytes(s.begin(), s.end());
}

TEST(VarInt, EncodesAndDecodes) {
  // The values sit where the length changes or the sign matters: 127 is the last to fit in one
  // byte, 128 needs two, and negative numbers take five. The smallest int32_t is written as a
  // subtraction because 2147483648 itself does not fit the type.
  struct Case {
    int32_t v;
    const char* hex;
  } cases[] = {{0, "00"},           {127, "7f"},          {128, "8001"},
               {261, "8502"},       {769, "8106"},        {-1, "ffffffff0f"},
               {2147483647, "ffffffff07"}, {-2147483647 - 1, "8080808008"}};
  for (const auto& c : cases) {
    Bytes out;
    AppendVarInt(out, c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
    size_t off = 0;
    auto back = ReadVarInt(out, off);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(off, out.size());
  }
}

TEST(VarInt, RejectsFiveContinuationBytesAndReportsShortInput) {
  size_t off = 0;
  auto r = ReadVarInt(B("8080808080"), off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), ErrMalformed));
  off = 0;
  // Both bytes promise another one, so the input ends before the five-byte limit is reached.
  r = ReadVarInt(B("8080"), off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrEOF));
}

TEST(Builders, GoldenFrames) {
  // The length 08 counts the identifier 00, 769 as 81 06, the one-letter string as 01 61, port 443
  // as 01 bb and the state 02.
  EXPECT_EQ(Hex(Handshake(769, "a", 443, 2)), "08008106016101bb02");
  Bytes a(128, 0xAA), b(128, 0xBB);
  Bytes resp = EncryptionResponse(a, b);
  // Each 128-byte field needs a two-byte length, so the body is 1 + 130 + 130 = 261 and its own
  // length adds 2 more.
  ASSERT_EQ(resp.size(), 263u);
  EXPECT_EQ(Hex(Bytes(resp.begin(), resp.begin() + 5)), "8502018001");
  EXPECT_EQ(resp[5], 0xAA);
  // The second field's length starts after 5 bytes of headers and the first 128 bytes of data.
  EXPECT_EQ(Hex(Bytes(resp.begin() + 133, resp.begin() + 135)), "8001");
  EXPECT_EQ(resp.back(), 0xBB);
  Uuid u{};
  u[0] = 1;
  // Hex 14 is 20: identifier, string length, two letters and 16 UUID bytes. The UUID has no length
  // of its own.
  EXPECT_EQ(Hex(LoginStart("ab", u)), "1400026162" "01000000000000000000000000000000");
}

// Runs one ReadPacket to its end on a private loop. The coroutine refers to locals of this
// function, which works because io.run() returns only after it has finished. `left` receives the
// count of bytes still unread in the buffer.
kit::Result<Packet> ReadFrom(const std::string& wire, int32_t max, size_t* left = nullptr) {
  boost::asio::io_context io;
  auto conn = std::make_shared<qv::testing::MemConn>();
  conn->Feed(wire);
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> kit::async::Task<kit::Result<Packet>> {
        kit::net::BufferedReader r(*conn, 64);
        auto p = co_await ReadPacket(r, max);
        if (left) *left = r.Buffered();
        co_return p;
      },
      boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(ReadPacket, BoundsAndFields) {
  // The length 81 20 is 1 + 32 * 128 = 4097, one above the bound. In the short-body case the
  // stream ends early, so the error has to be the stream's own and not the malformed one.
  struct Case {
    const char* name;
    std::string wire;
    int32_t max;
    bool ok;
    bool malformed;
  } cases[] = {
      {"zero length", Unhex("00 ff"), 4096, false, true},
      {"negative length", Unhex("ffffffff0f"), 4096, false, true},
      {"over the bound", Unhex("8120") + std::string(4097, 'x'), 4096, false, true},
      {"unfinished id", Unhex("01 80"), 4096, false, true},
      {"short body", Unhex("05 01 02"), 4096, false, false},
      {"good", Unhex("03 01 aa bb"), 4096, true, false},
  };
  for (const auto& c : cases) {
    auto p = ReadFrom(c.wire, c.max);
    EXPECT_EQ(bool(p), c.ok) << c.name;
    if (!p) {
      EXPECT_EQ(kit::Is(p.error(), ErrMalformed), c.malformed) << c.name << ": "
                                                             << p.error().Message();
    }
  }
  auto p = ReadFrom(Unhex("03 01 aa bb"), 4096);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 1);
  EXPECT_EQ(Hex(p->data), "aabb");
  EXPECT_EQ(Hex(p->raw), "0301aabb");
}

TEST(ReadPacket, OverlongLengthReadsNoBody) {
  size_t left = 0;
  auto p = ReadFrom(Unhex("8120") + std::string(10, 'x'), 4096, &left);
  ASSERT_FALSE(p);
  // The prefix and the ten bytes fit together in the 64-byte buffer, so finding all ten still
  // there shows that the length was refused before any of the body was consumed.
  EXPECT_EQ(left, 10u);
}

// Builds a request body field by field, with the last byte left out or one too many on demand.
Bytes Request(size_t id_len, size_t key_len, size_t token_len, bool auth_byte, bool extra) {
  Bytes b;
  AppendString(b, std::string(id_len, 's'));
  AppendBytes(b, Bytes(key_len, 1));
  AppendBytes(b, Bytes(token_len, 2));
  if (auth_byte) b.push_back(1);
  if (extra) b.push_back(0);
  return b;
}

TEST(EncryptionRequest, FieldBounds) {
  // The identifier's limit is 20 characters, hence 80 bytes. Each failing size is one byte over
  // its own limit while the other fields stay small, so only that limit can be the cause.
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
  } cases[] = {
      {"all at the bounds", Request(80, 1024, 64, true, false), true},
      {"id 81 bytes", Request(81, 16, 4, true, false), false},
      {"key 1025 bytes", Request(8, 1025, 4, true, false), false},
      {"token 65 bytes", Request(8, 16, 65, true, false), false},
      {"extra byte", Request(8, 16, 4, true, true), false},
      {"no auth byte", Request(8, 16, 4, false, false), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseEncryptionRequest(c.body);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(kit::Is(r.error(), ErrMalformed)) << c.name;
    }
  }
  auto r = ParseEncryptionRequest(Request(3, 2, 1, true, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server_id, "sss");
  EXPECT_EQ(r->public_key, Bytes(2, 1));
  EXPECT_EQ(r->verify_token, Bytes(1, 2));
  EXPECT_TRUE(r->should_authenticate);
}

TEST(Reader, StickyErrorAndZeroValues) {
  // Reader holds a view and not a copy, so the bytes need a named owner that outlives it.
  Bytes b = B("0102");
  Reader r(b);
  EXPECT_EQ(r.Uint16(), 0x0102);
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(r.ReadByte(), 0);
  EXPECT_TRUE(kit::Is(r.Err(), ErrMalformed));
  EXPECT_EQ(r.Int64(), 0);
  // The cursor is at the end, but the recorded error alone keeps Done false.
  EXPECT_FALSE(r.Done());
  Bytes n = B("ffffffff0f");  // a negative length
  Reader rn(n);
  EXPECT_EQ(rn.Bytes(10), Bytes{});
  EXPECT_TRUE(kit::Is(rn.Err(), ErrMalformed));
  Bytes e = B("00");
  Reader re(e);
  // An empty result is also what a fault returns, as with the negative length above; only the
  // error state separates the two.
  EXPECT_EQ(re.Bytes(10), Bytes{});
  EXPECT_TRUE(re.Done());
}

}  // namespace
}  // namespace qrvn::mc
