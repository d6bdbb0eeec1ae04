// The ShadowTLS wire against values computed independently (Python's hmac and hashlib), and the
// client's connections over in-memory streams.
#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "kit/text/hex.h"
#include "pelorix/transport/shadowtls/client.h"
#include "pelorix/transport/shadowtls/codec.h"
#include "tests/support/mem_conn.h"

namespace pelorix::transport::shadowtls {
namespace {

using qv::testing::MemConn;
using qv::testing::Unhex;

constexpr std::string_view kPassword = "shadowtls-test";

std::vector<uint8_t> Bytes(std::string_view hex) {
  const std::string s = Unhex(hex);
  return {s.begin(), s.end()};
}

std::string Hex(std::span<const uint8_t> b) { return kit::text::hex::Encode(std::as_bytes(b)); }

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> ServerRandom() {
  std::vector<uint8_t> r(32);
  for (int i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(100 + i);
  return r;
}

TEST(ShadowTLSCodec, SessionIDTagsTheHello) {
  // A ClientHello message with a zero session id; the id is 28 given bytes and the tag.
  const auto hello = Bytes(
      "010000550303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "000213010100000a000a0008001d00170018");
  std::array<uint8_t, 28> random{};
  for (int i = 0; i < 28; ++i) random[i] = static_cast<uint8_t>(0xa0 + i);
  auto id = SessionID(kPassword, hello, random);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(Hex(*id), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babb06a9da03");
  // The generator fills fresh random bytes: the tag still covers them.
  std::array<uint8_t, 32> filled{};
  ASSERT_TRUE(FillSessionID(kPassword, hello, filled));
  auto again = SessionID(kPassword, hello, std::span<const uint8_t, 28>(filled.data(), 28));
  EXPECT_EQ(Hex(*again), Hex(filled));
  // Not a ClientHello with a 32-byte session id.
  struct Bad {
    const char* name;
    std::vector<uint8_t> hello;
  };
  auto short_id = hello;
  short_id[38] = 16;
  auto server_hello = hello;
  server_hello[0] = 2;
  for (const auto& [name, bad] :
       std::vector<Bad>{{"short", std::vector<uint8_t>(hello.begin(), hello.begin() + 60)},
                        {"id length", short_id},
                        {"type", server_hello},
                        {"empty", {}}}) {
    auto r = SessionID(kPassword, bad, random);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "shadowtls: unexpected client hello") << name;
  }
  std::array<uint8_t, 16> small{};
  EXPECT_FALSE(FillSessionID(kPassword, hello, small));
}

TEST(ShadowTLSCodec, ScrambleKeyAndXor) {
  const auto sr = ServerRandom();
  const auto key = ScrambleKey(kPassword, sr);
  EXPECT_EQ(Hex(key), "837a4bbc431c57affdb028b4e49228cc086a5e066a3ad31faa6814ac419389de");
  std::vector<uint8_t> data(40);
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
  Scramble(data, key);
  EXPECT_EQ(Hex(data),
            "837b49bf471951a8f5b922bfe89f26c3187b4c157e2fc508b2710eb75d8e97c1a35b699f67397188");
}

TEST(ShadowTLSCodec, RunningDigests) {
  const auto sr = ServerRandom();
  struct Case {
    const char* name;
    RunningHMAC hmac;
    bool chained;  // data frames fold each tag back in
    std::array<const char*, 2> tags;
  };
  Case cases[] = {
      {"client", ClientFrameHMAC(kPassword, sr), true, {"bdf9fc3e", "e2239fd9"}},
      {"server", ServerFrameHMAC(kPassword, sr), true, {"96f52567", "6a59eb97"}},
      {"handshake", HandshakeHMAC(kPassword, sr), false, {"b3fab6a4", "d008fb4c"}},
  };
  for (auto& c : cases) {
    int i = 0;
    for (std::string_view frame : {"hello", "world"}) {
      const auto tag = c.chained ? c.hmac.NextFrameTag(Text(frame)) : c.hmac.Tag(Text(frame));
      EXPECT_EQ(Hex(tag), c.tags[i++]) << c.name << " " << frame;
    }
  }
  RunningHMAC v2(kPassword);
  v2.Write(Bytes("16030300026162"));
  const auto sum = v2.Sum();
  EXPECT_EQ(Hex(std::span(sum).first(8)), "c58ddb6ffd37f1e5");
  RunningHMAC empty("");
  empty.Write(std::string_view("abc"));
  EXPECT_EQ(Hex(empty.Sum()), "9b4a918f398d74d3e367970aba3cbe54e4d2b5d9");
  // A copy goes on by itself.
  RunningHMAC a(kPassword);
  RunningHMAC b = a;
  b.Write(std::string_view("x"));
  EXPECT_NE(Hex(a.Sum()), Hex(b.Sum()));
}

TEST(ShadowTLSCodec, ServerHello) {
  struct Case {
    const char* name;
    std::string hex;
    bool random;
    bool tls13;
  };
  const std::string sr =
      "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";
  const std::string retry =
      "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";
  const Case cases[] = {
      {"tls13", "0200002e0303" + sr + "00130100" + "0006002b00020304", true, true},
      {"tls12", "020000280303" + sr + "00c02f00" + "0000", true, false},
      {"other extension", "0200002e0303" + sr + "00c02f00" + "0006ff0100020304", true, false},
      {"cut extensions", "0200002e0303" + sr + "00130100" + "0006002b0002", true, false},
      {"retry request", "0200002e0303" + retry + "00130100" + "0006002b00020304", false, false},
      {"certificate", "0b0000020000", false, false},
      {"short", "020000", false, false},
  };
  for (const auto& c : cases) {
    const auto m = Bytes(c.hex);
    const auto r = ServerHelloRandom(m);
    EXPECT_EQ(r.has_value(), c.random) << c.name;
    if (r) {
      EXPECT_EQ(Hex(*r), sr) << c.name;
    }
    EXPECT_EQ(ServerHelloSelectsTLS13(m), c.tls13) << c.name;
  }
}

// Reads from `conn` until it fails; what it read and the error.
std::pair<std::string, std::string> ReadAll(const kit::net::ConnPtr& conn, size_t piece = 3) {
  std::string got, error;
  auto ctx = kit::async::Context::Background();
  (void)kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Status> {
    std::vector<std::byte> buf(piece);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        error = n.error().Message();
        co_return kit::Ok();
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  return {got, error};
}

void Write(const kit::net::ConnPtr& conn, std::string_view text) {
  auto st = kit::async::RunSync(kit::async::Context::Background(),
                                [&]() -> kit::async::Task<kit::Status> {
                                  co_return co_await conn->Write(std::span(
                                      reinterpret_cast<const std::byte*>(text.data()), text.size()));
                                });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST(ShadowTLSClient, Version3UnscramblesTheHandshakeAndTagsData) {
  auto mem = std::make_shared<MemConn>();
  // A TLS 1.3 ServerHello and one scrambled, tagged record of the site.
  mem->Feed(Unhex(
      "16030300320200002e03036465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828300"
      "1301000006002b00020304170303001765315046e61428ce3a6c23ca999d40d58af65ba469013b"));
  auto stream = NewHandshakeStream(mem, 3, std::string(kPassword));
  std::string seen;
  (void)kit::async::RunSync(kit::async::Context::Background(),
                            [&]() -> kit::async::Task<kit::Status> {
                              std::vector<std::byte> buf(7);
                              while (seen.size() < 55 + 5 + 19) {
                                auto n = co_await stream->Read(buf);
                                if (!n) co_return kit::Fail(n.error());
                                seen.append(reinterpret_cast<const char*>(buf.data()), *n);
                              }
                              co_return kit::Ok();
                            });
  EXPECT_EQ(seen.substr(55), Unhex("1703030013") + "encrypted-handshake");
  const auto outcome = stream->Outcome();
  EXPECT_TRUE(outcome.have_server_random);
  EXPECT_TRUE(outcome.tls13);
  EXPECT_TRUE(outcome.authorized);

  auto data = stream->TakeDataConn();
  // Closing the handshake's stream now leaves the connection open.
  stream->Close();
  EXPECT_FALSE(mem->Closed());
  Write(data, "hello");
  Write(data, "world");
  EXPECT_EQ(mem->Written(), Unhex("1703030009bdf9fc3e68656c6c6f" "1703030009e2239fd9776f726c64"));
  // Server frames, a late record of the site between them, then a forged frame.
  mem->Feed(Unhex(
      "170303000996f5256768656c6c6f170303000f3efb47026c6174652d7469636b657417030300096a59eb9777"
      "6f726c6417030300050000000078"));
  auto [got, error] = ReadAll(data);
  EXPECT_EQ(got, "helloworld");
  EXPECT_EQ(error, "shadowtls: bad frame HMAC from server");
}

TEST(ShadowTLSClient, Version3WithoutTagsIsNotAuthorized) {
  auto mem = std::make_shared<MemConn>();
  // The same ServerHello, then the site's record untouched (a server without the password).
  mem->Feed(Unhex(
      "16030300320200002e03036465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828300"
      "1301000006002b0002030417030300056162636465"));
  auto stream = NewHandshakeStream(mem, 3, std::string(kPassword));
  auto [got, error] = ReadAll(kit::net::ConnPtr(stream), 100);
  EXPECT_EQ(got.substr(55), Unhex("17030300056162636465"));
  EXPECT_EQ(error, "EOF");
  EXPECT_FALSE(stream->Outcome().authorized);
  EXPECT_TRUE(stream->Outcome().tls13);
}

TEST(ShadowTLSClient, Version2PrefixesTheFirstFrame) {
  auto mem = std::make_shared<MemConn>();
  mem->Feed(Unhex("16030300026162"));
  auto stream = NewHandshakeStream(mem, 2, std::string(kPassword));
  std::vector<std::byte> buf(16);
  auto n = kit::async::RunSync(kit::async::Context::Background(),
                               [&]() -> kit::async::Task<kit::Result<size_t>> {
                                 co_return co_await stream->Read(buf);
                               });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  auto data = stream->TakeDataConn();
  Write(data, "x");
  Write(data, "y");
  EXPECT_EQ(mem->Written(), Unhex("1703030009c58ddb6ffd37f1e578" "170303000179"));
  mem->Feed(Unhex("170303000464617461" "15030300020228"));
  auto [got, error] = ReadAll(data);
  EXPECT_EQ(got, "data");
  EXPECT_EQ(error, "shadowtls: alert record from server");
}

TEST(ShadowTLSClient, LargeWritesAreSplit) {
  auto mem = std::make_shared<MemConn>();
  auto stream = NewHandshakeStream(mem, 2, std::string(kPassword));
  auto data = stream->TakeDataConn();
  Write(data, std::string(kMaxFrameData * 2 + 10, 'a'));
  const std::string w = mem->Written();
  ASSERT_EQ(w.size(), 3 * 5 + 8 + kMaxFrameData * 2 + 10);
  EXPECT_EQ(w.substr(0, 5), Unhex("1703034008"));
  EXPECT_EQ(w.substr(5 + 8 + kMaxFrameData, 5), Unhex("1703034000"));
  EXPECT_EQ(w.substr(w.size() - 15, 5), Unhex("170303000a"));
}

TEST(ShadowTLSClient, UnknownVersions) {
  for (int v : {0, 4, -1}) {
    ClientConfig c;
    c.version = v;
    auto r = NewClient(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown protocol version: " + std::to_string(v));
  }
}

}  // namespace
}  // namespace pelorix::transport::shadowtls
