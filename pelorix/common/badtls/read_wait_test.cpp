/*
 * Tests the read-waiter against a real TLS 1.2 server, run by the openssl command on the loopback
 * address, and against in-memory connections. The first test checks the buffer layout, the end of
 * the stream and the refusal of a plain connection. The second registers a recogniser of its own
 * and counts record reads, to show that Copy and Relay go through the waiter.
 */
#include "pelorix/common/badtls/read_wait.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kit/async/runtime.h"
#include "kit/net/relay.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "pelorix/adapter/errors.h"
#include "tests/support/command.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peer.h"

namespace pelorix::common::badtls {
namespace {

using kit::Status;
using kit::async::Task;
using kit::net::ConnPtr;

TEST(ReadWaitTest, EngineConnectionsReadIntoPooledBuffers) {
  auto dir = qv::testing::TempDir::Create("read-wait");
  ASSERT_TRUE(dir);
  // The self-signed certificate and its key are made anew on each run in the temporary folder, so
  // the test depends on no stored key or expiry date.
  auto made = qv::testing::RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                       "-subj", "/CN=server.test", "-keyout", *dir / "key.pem",
                                       "-out", *dir / "cert.pem"});
  ASSERT_TRUE(made);
  qv::testing::PeerOptions o;
  o.program = "openssl";
  // With -www the server answers a request with an HTTP status page, which gives the test a body
  // to read.
  o.args = {"s_server", "-accept",        "127.0.0.1:{port}", "-cert", *dir / "cert.pem",
            "-key",     *dir / "key.pem", "-tls1_2",          "-www",  "-quiet"};
  auto peer = qv::testing::Peer::Start(o);
  ASSERT_TRUE(peer) << peer.error().Message();
  auto ctx = kit::async::Context::Background();
  std::string body;
  std::vector<size_t> sizes;
  bool eof = false;
  auto st = kit::async::RunSync(ctx, [&]() -> Task<Status> {
    KIT_CO_ASSIGN_OR_RETURN(
        ConnPtr raw, co_await kit::net::DialTcp(
                         ctx, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), (*peer)->Port())));
    auto config = std::make_shared<kit::tls::ClientConfig>();
    // The certificate is self-signed, so verification against known roots would fail the
    // handshake.
    config->insecure = true;
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr tls, co_await kit::tls::Handshake(ctx, raw, config));
    // The TCP connection underneath has no record reader, so it must be declined even though TLS
    // runs over it.
    auto declined = NewReadWaitConn(raw);
    EXPECT_TRUE(!declined && kit::Is(declined.error(), adapter::ErrInvalidArgument));
    KIT_CO_ASSIGN_OR_RETURN(auto waiter, NewReadWaitConn(tls));
    ReadWaitOptions opts;
    // 16 + 100 + 8 gives a 124-byte buffer with 100 usable bytes. This is why each buffer must
    // show a headroom of 16 and none may hold more than 100 bytes.
    opts.front_headroom = 16;
    opts.rear_headroom = 8;
    opts.mtu = 100;
    EXPECT_FALSE(waiter->InitializeReadWaiter(opts));
    // The engine's state stays reachable through the wrapper.
    EXPECT_NE(kit::tls::StateOf(*waiter), nullptr);
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    KIT_CO_TRY(co_await waiter->Write(std::as_bytes(std::span(req))));
    for (;;) {
      auto b = co_await waiter->WaitReadBuffer();
      // Any error ends the loop, but only a proper end of stream sets eof; a connection that broke
      // off would fail the check after the run.
      if (!b) {
        eof = kit::Is(b.error(), kit::ErrEOF);
        break;
      }
      EXPECT_EQ(b->Headroom(), 16u);
      sizes.push_back(b->Len());
      body.append(reinterpret_cast<const char*>(b->Data()), b->Len());
    }
    waiter->Close();
    co_return kit::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(eof);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(body.rfind("HTTP/1.0 200", 0), 0u);
  for (size_t n : sizes) EXPECT_LE(n, 100u);
}

// Record reads of the in-memory connections below, counted.
std::atomic<int> record_reads{0};

// The copier takes a read-waiter's pooled buffers instead of reading through it: a recogniser
// for in-memory connections counts the record reads that serve Copy and Relay.
TEST(ReadWaitTest, CopiersTakePooledBuffers) {
  // The list of recognisers is process-wide and has no removal, so the static makes sure that
  // repeating the test in one process registers only once.
  static const bool registered = [] {
    RegisterRecognizer([](const ConnPtr& c) -> RecordReader {
      // Returns null for other kinds of connection, which leaves them to the remaining
      // recognisers. The reader captures the shared pointer and so keeps the in-memory connection
      // alive.
      auto mem = std::dynamic_pointer_cast<qv::testing::MemConn>(c);
      if (!mem) return nullptr;
      return [mem](std::span<std::byte> buf) {
        ++record_reads;
        return mem->Read(buf);
      };
    });
    return true;
  }();
  ASSERT_TRUE(registered);
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "Relay" : "Copy");
    record_reads = 0;
    auto src = std::make_shared<qv::testing::MemConn>();
    src->Feed(std::string(5000, 'a'));
    // 5000 bytes at no more than 1000 a read make five reads with data, and a sixth finds the end.
    // One write per buffer gives the five writes expected below.
    src->SetMaxRead(1000);
    auto dst = std::make_shared<qv::testing::MemConn>();
    auto waiter = NewReadWaitConn(src);
    ASSERT_TRUE(waiter);
    auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<Status> {
      // Only src is wrapped, so anything Relay reads from dst does not change record_reads.
      if (relay) co_return co_await kit::net::Relay(*waiter, dst);
      KIT_CO_ASSIGN_OR_RETURN(uint64_t n, co_await kit::net::Copy(*dst, **waiter, {}));
      EXPECT_EQ(n, 5000u);
      co_return kit::Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(dst->Written(), std::string(5000, 'a'));
    EXPECT_EQ(dst->Writes().size(), 5u);
    // Five records and the end of the stream.
    EXPECT_EQ(record_reads.load(), 6);
  }
}

}  // namespace
}  // namespace pelorix::common::badtls
