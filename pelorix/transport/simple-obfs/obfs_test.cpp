#include "pelorix/transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "tests/support/mem_conn.h"

namespace pelorix::transport::simpleobfs {
namespace {

using qv::testing::MemConn;

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

// Reads `n` times (buffer of `size`) and returns what each read gave ("<error>" on failure).
std::vector<std::string> Reads(kit::net::ConnPtr conn, int n, size_t size) {
  return *kit::async::RunSync(
      kit::async::Context::Background(),
      [&]() -> kit::async::Task<kit::Result<std::vector<std::string>>> {
        std::vector<std::string> out;
        std::vector<std::byte> buf(size);
        for (int i = 0; i < n; ++i) {
          auto got = co_await conn->Read(buf);
          out.push_back(got ? std::string(reinterpret_cast<char*>(buf.data()), *got) : "<error>");
        }
        co_return out;
      });
}

void Write(kit::net::ConnPtr conn, const std::string& data) {
  auto st = kit::async::RunSync(kit::async::Context::Background(),
                                [&]() -> kit::async::Task<kit::Status> {
                                  co_return co_await conn->Write(B(data));
                                });
  ASSERT_TRUE(st);
}

TEST(HTTPObfsTest, RequestHeadAndHost) {
  for (const auto& [port, host_line] : std::vector<std::pair<std::string, std::string>>{
           {"80", "Host: a.example\r\n"}, {"8388", "Host: a.example:8388\r\n"}}) {
    auto mem = std::make_shared<MemConn>();
    auto conn = NewHTTPObfs(mem, "a.example", port);
    Write(conn, "payload");
    Write(conn, "second");
    ASSERT_EQ(mem->Writes().size(), 2u);
    const std::string& req = mem->Writes()[0];
    EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\n" + host_line + "User-Agent: curl/7.", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Length: 7\r\nConnection: Upgrade\r\nSec-Websocket-Key: "),
              std::string::npos);
    const std::string tail = "\r\nUpgrade: websocket\r\n\r\npayload";
    EXPECT_EQ(req.substr(req.size() - tail.size()), tail);
    EXPECT_EQ(mem->Writes()[1], "second");
  }
  // An empty first write sends the head alone, without Content-Length.
  auto mem = std::make_shared<MemConn>();
  Write(NewHTTPObfs(mem, "a.example", "80"), "");
  EXPECT_EQ(mem->Written().find("Content-Length"), std::string::npos);
}

// The response head is skipped even when it arrives in pieces; payload behind it is returned
// before the connection is read again.
TEST(HTTPObfsTest, ResponseHeadInPieces) {
  auto mem = std::make_shared<MemConn>();
  mem->SetMaxRead(7);
  mem->Feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nabcdefghij");
  auto conn = NewHTTPObfs(mem, "a.example", "80");
  EXPECT_EQ(Reads(conn, 3, 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  auto head_only = std::make_shared<MemConn>();
  head_only->Feed("HTTP/1.1 101 OK\r\n\r\n");
  EXPECT_EQ(Reads(NewHTTPObfs(head_only, "h", "80"), 1, 16)[0], "<error>");
}

TEST(TLSObfsTest, ClientHelloLayoutAndRecords) {
  auto mem = std::make_shared<MemConn>();
  auto conn = NewTLSObfs(mem, "");
  Write(conn, std::string(40000, 'x'));
  ASSERT_EQ(mem->Writes().size(), 3u);
  const std::string& hello = mem->Writes()[0];
  ASSERT_EQ(hello.size(), 217u + 16384);
  EXPECT_EQ(hello.substr(0, 3), "\x16\x03\x01");
  EXPECT_EQ(static_cast<uint8_t>(hello[3]) * 256 + static_cast<uint8_t>(hello[4]), 212 + 16384);
  EXPECT_EQ(hello.substr(138, 2), std::string("\x00\x23", 2));
  // The server name extension with a zero-length name.
  EXPECT_EQ(hello.substr(142 + 16384, 9), std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9));
  EXPECT_EQ(mem->Writes()[1].size(), 5u + 16384);
  EXPECT_EQ(mem->Writes()[2].substr(0, 5), std::string("\x17\x03\x03\x1c\x40", 5));  // 7232
}

TEST(TLSObfsTest, RecordsLongerThanTheBuffer) {
  auto mem = std::make_shared<MemConn>();
  const std::string server_hello(kServerHelloSkip, 's');
  mem->Feed(server_hello + std::string("\x00\x06", 2) + "abcdef" + "\x17\x03\x03" +
            std::string("\x00\x00", 2) + "\x17\x03\x03" + std::string("\x00\x02", 2) + "gh");
  auto conn = NewTLSObfs(mem, "a.example");
  EXPECT_EQ(Reads(conn, 4, 4), (std::vector<std::string>{"abcd", "ef", "gh", "<error>"}));
}

}  // namespace
}  // namespace pelorix::transport::simpleobfs
