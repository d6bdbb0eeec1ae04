/*
 * Checks the exact bytes that the wrappers put on the wire and what they accept back. The
 * connection tests put a MemConn under the wrapper: Writes() lists the inner writes one by one,
 * which shows how the bytes were grouped, and Feed() supplies the server's side. Await runs one
 * operation to its end, so the steps of a test happen strictly in order.
 */
#include "pelorix/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "tests/support/mem_conn.h"

namespace pelorix::transport::trojan {
namespace {

using qv::testing::MemConn;
using qv::testing::Unhex;

// Views of string literals, so the bytes outlive the lazily started writes that take them.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Returns the operation's result, so it has finished by then and the callers may capture their
// locals by reference.
template <class Fn>
auto Await(Fn fn) {
  return kit::async::RunSync(kit::async::Context::Background(), std::move(fn));
}

TEST(TrojanKey, IsLowerHexSha224) {
  EXPECT_EQ(Key(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(Key("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
}

TEST(TrojanConn, RequestGoesOutWithTheFirstPayload) {
  struct Case {
    Socksaddr destination;
    std::string after_key;
  };
  // After the key come CRLF, command 01, the address type (01 IPv4, 03 name, 04 IPv6), the
  // address, a big-endian port (443 is 01bb) and CRLF. An IPv4-mapped IPv6 address goes out as
  // plain IPv4.
  const Case cases[] = {
      {Socksaddr(kit::net::IpAddr::V4(1, 2, 3, 4), 443), "0d0a 01 01 01020304 01bb 0d0a"},
      {Socksaddr::FromFqdn("a.bc", 80), "0d0a 01 03 04 612e6263 0050 0d0a"},
      {Socksaddr(*kit::net::IpAddr::Parse("::ffff:1.2.3.4"), 443),
       "0d0a 01 01 01020304 01bb 0d0a"},
      {Socksaddr(*kit::net::IpAddr::Parse("2001:db8::1"), 53),
       "0d0a 01 04 20010db8000000000000000000000001 0035 0d0a"},
  };
  const std::string key = Key("pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.ToString());
    auto mem = std::make_shared<MemConn>();
    auto conn = NewClientConn(mem, key, c.destination);
    EXPECT_TRUE(conn->Caps().needs_client_first_write);
    EXPECT_EQ(conn->Caps().front_headroom, kTCPHeadroom);
    ASSERT_TRUE(Await([&]() { return conn->Write(Bytes("hello")); }));
    ASSERT_TRUE(Await([&]() { return conn->Write(Bytes("again")); }));
    // Two writes in, two out: the header joined the first payload instead of taking a write of its
    // own.
    ASSERT_EQ(mem->Writes().size(), 2u);
    EXPECT_EQ(mem->Writes()[0], key + Unhex(c.after_key) + "hello");
    EXPECT_EQ(mem->Writes()[1], "again");
    EXPECT_FALSE(conn->Caps().needs_client_first_write);
    EXPECT_EQ(conn->Caps().front_headroom, 0u);
    EXPECT_TRUE(conn->Caps().writer_replaceable);
  }
}

// A caller whose peer speaks first can open the stream this way before it has data to send.
TEST(TrojanConn, EmptyFirstWriteSendsTheHeaderAlone) {
  auto mem = std::make_shared<MemConn>();
  auto conn = NewClientConn(mem, Key("pw"), Socksaddr::FromFqdn("a.bc", 80));
  ASSERT_TRUE(Await([&]() { return conn->Write({}); }));
  EXPECT_EQ(mem->Writes().at(0), Key("pw") + Unhex("0d0a 01 03 04 612e6263 0050 0d0a"));
}

TEST(TrojanConn, BadDestinationsSendNothing) {
  struct Case {
    Socksaddr destination;
    std::string error;
  };
  // A 256-byte name is one byte longer than its single length byte can state. The other two are a
  // malformed name and an address that was never set.
  const Case cases[] = {
      {Socksaddr::FromFqdn(std::string(256, 'a'), 80), "fqdn too long"},
      {Socksaddr::FromFqdn("bad name!", 80), "unsupported address"},
      {Socksaddr(), "unsupported address"},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>();
    auto conn = NewClientConn(mem, Key("pw"), c.destination);
    auto st = Await([&]() { return conn->Write(Bytes("x")); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // Encoding fails before the inner write, so nothing reaches the server and the request is
    // still owed.
    EXPECT_TRUE(mem->Writes().empty());
    EXPECT_TRUE(conn->Caps().needs_client_first_write);
  }
}

TEST(TrojanConn, WriteFailureIsWrapped) {
  auto mem = std::make_shared<MemConn>();
  mem->FailWrites(true);
  auto conn = NewClientConn(mem, Key("pw"), Socksaddr::FromFqdn("a.bc", 80));
  auto st = Await([&]() { return conn->Write(Bytes("x")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write request: use of closed network connection");
  EXPECT_TRUE(conn->Caps().needs_client_first_write);
}

TEST(TrojanPacketConn, FirstDatagramCarriesTheRequestThenFramesFollow) {
  auto mem = std::make_shared<MemConn>();
  auto pc = NewClientPacketConn(mem, Key("pw"));
  const Socksaddr dns(kit::net::IpAddr::V4(1, 2, 3, 4), 53);
  EXPECT_EQ(pc->Caps().front_headroom, kUDPFirstHeadroom);
  ASSERT_TRUE(Await([&]() { return pc->WriteTo(Bytes("abc"), dns); }));
  EXPECT_EQ(pc->Caps().front_headroom, kFrameHeadroom);
  ASSERT_TRUE(Await([&]() { return pc->WriteTo(Bytes("abc"), dns); }));
  // Type 01, address, port 53 (0035), length 3 (0003), CRLF, payload. The first write carries the
  // address twice, in the request with command 03 and again in this frame; the second write is the
  // bare frame.
  const std::string frame = Unhex("01 01020304 0035 0003 0d0a") + "abc";
  EXPECT_EQ(mem->Writes().at(0), Key("pw") + Unhex("0d0a 03 01 01020304 0035 0d0a") + frame);
  EXPECT_EQ(mem->Writes().at(1), frame);
}

TEST(TrojanPacketConn, ReadsFramesWhateverFollowsTheLength) {
  auto mem = std::make_shared<MemConn>();
  // Two frames: the first names an IP literal as a domain and has no line end after its length;
  // read in 3-byte pieces.
  mem->Feed(Unhex("03 07 312e322e332e34 0035 0004") + std::string("XXzzda") +
            Unhex("04 00000000000000000000ffff05060708 0050 0002 0d0a") + "hi");
  // Small reads split fields across inner reads, so ReadFrom has to gather each field in full.
  mem->SetMaxRead(3);
  auto pc = NewClientPacketConn(mem, Key("pw"));
  std::vector<std::byte> buf(64);
  auto p = Await([&]() { return pc->ReadFrom(buf); });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->from, Socksaddr(kit::net::IpAddr::V4(1, 2, 3, 4), 53));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), p->size), "zzda");
  p = Await([&]() { return pc->ReadFrom(buf); });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->from, Socksaddr(kit::net::IpAddr::V4(5, 6, 7, 8), 80));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), p->size), "hi");
}

TEST(TrojanPacketConn, ShortBufferKeepsTheStreamInStep) {
  auto mem = std::make_shared<MemConn>();
  mem->Feed(Unhex("01 01020304 0035 0006 0d0a") + "abcdef" + Unhex("01 01020304 0035 0002 0d0a") +
            "gh");
  auto pc = NewClientPacketConn(mem, Key("pw"));
  std::vector<std::byte> small(4);
  auto p = Await([&]() { return pc->ReadFrom(small); });
  ASSERT_TRUE(p);
  // Four of the six bytes fit, and ef is dropped, not kept for the next call. Left in the stream,
  // its e would be taken for the next frame's address type.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data()), p->size), "abcd");
  p = Await([&]() { return pc->ReadFrom(small); });
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data()), p->size), "gh");
}

TEST(TrojanPacketConn, ReadErrorsNameTheField) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Apart from the unknown type 05, the inputs break off at successive fields, and the prefix
  // tells which read failed. The last one has 2 of 5 payload bytes; ReadFrom passes that error on
  // without a prefix.
  const Case cases[] = {
      {"", "read destination: EOF"},
      {Unhex("05"), "read destination: unknown address family: 5"},
      {Unhex("01 0102"), "read destination: read ipv4 address: EOF"},
      {Unhex("04 0102"), "read destination: read ipv6 address: EOF"},
      {Unhex("03 05 6162"), "read destination: read fqdn: EOF"},
      {Unhex("01 01020304 00"), "read destination: read port: EOF"},
      {Unhex("01 01020304 0035 00"), "read chunk length: EOF"},
      {Unhex("01 01020304 0035 0001 0d"), "skip crlf: EOF"},
      {Unhex("01 01020304 0035 0005 0d0a 6162"), "EOF"},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>();
    mem->Feed(c.input);
    auto pc = NewClientPacketConn(mem, Key("pw"));
    std::vector<std::byte> buf(64);
    auto p = Await([&]() { return pc->ReadFrom(buf); });
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pelorix::transport::trojan
