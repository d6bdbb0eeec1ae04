// QRVN-V2's UDP path under impairment: 20 MiB through the message layer over RakNet, with an
// impairment shim between the two sockets (2 % loss, duplicates, reordering, 20 ms delay). The
// shim records what crosses it as a capture, which tshark (when installed) must decode as
// RakNet without a malformed packet.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <sstream>

#include "kit/async/timer.h"
#include "kit/net/udp.h"
#include "qrvn/internal/raknet/dialer.h"
#include "qrvn/test_env.h"
#include "qrvn/v2/message_conn.h"
#include "tests/qrvn-server/raknet_server.h"
#include "tests/qrvn-server/udp_shim.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace qrvn::v2 {
namespace {

using namespace std::chrono_literals;
using kit::async::Task;
using qrvn::testing::SyncOn;
using qrvn::testing::Timeout;

uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 7919) >> 3 ^ i); }

Task<kit::Status> Upload(std::shared_ptr<MessageConn> mc, size_t total) {
  std::vector<std::byte> chunk(100000);
  for (size_t off = 0; off < total;) {
    const size_t n = std::min(chunk.size(), total - off);
    for (size_t i = 0; i < n; ++i) chunk[i] = std::byte{PatternByte(off + i)};
    KIT_CO_TRY(co_await mc->Write(std::span(chunk).first(n)));
    off += n;
  }
  co_return kit::Ok();
}

Task<kit::Result<size_t>> Download(std::shared_ptr<MessageConn> mc, size_t total) {
  std::vector<std::byte> buf(50000);
  size_t got = 0;
  while (got < total) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await mc->Read(buf));
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != std::byte{PatternByte(got + i)}) {
        co_return kit::Fail(kit::Errorf("byte {} differs", got + i));
      }
    }
    got += n;
  }
  co_return got;
}

TEST(V2UdpPath, TwentyMebibytesCrossALossyPathInOrder) {
  auto loop = kit::async::Runtime::Global().NextExecutor();
  std::promise<raknet::ConnPtr> got;
  auto fut = got.get_future();
  auto once = std::make_shared<std::once_flag>();
  auto server = *qv::qrvnserver::RaknetServer::Listen(loop, 0, {}, [&got, once](raknet::ConnPtr c) {
    std::call_once(*once, [&] { got.set_value(c); });
  });
  qv::qrvnserver::UdpShim::Options so;
  so.loss = 0.02;
  so.duplicate = 0.01;
  so.delay = 20ms;
  so.jitter = 10ms;
  so.record = 200000;
  auto shim = *qv::qrvnserver::UdpShim::Start(loop, server->Port(), so);
  raknet::Dialer d;
  d.max_mtu = 1200;
  auto rc = SyncOn(loop, d.DialContext(Timeout(), "127.0.0.1:" + std::to_string(shim->Port())));
  ASSERT_TRUE(rc) << rc.error().Message();
  auto sc = fut.get();
  auto [client, srv] =
      SyncOn(loop,
             [](raknet::ConnPtr a, raknet::ConnPtr b)
                 -> Task<std::pair<std::shared_ptr<MessageConn>, std::shared_ptr<MessageConn>>> {
               auto x = MessageConn::Adapt(a);
               auto y = MessageConn::Adapt(b);
               x->SetUpgradeAllowed(true);
               y->SetUpgradeAllowed(true);
               (void)x->GrantLargeWindow();
               (void)y->GrantLargeWindow();
               co_return std::make_pair(x, y);
             }(*rc, sc));

  constexpr size_t kTotal = 20 << 20;
  auto down = boost::asio::co_spawn(loop, Download(srv, kTotal), boost::asio::use_future);
  auto up = SyncOn(loop, Upload(client, kTotal));
  ASSERT_TRUE(up) << up.error().Message();
  auto r = down.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kTotal);
  client->Close();
  srv->Close();
  auto seen = shim->Take();
  shim->Close();
  server->Close();

  if (!qv::testing::HaveProgram("tshark")) GTEST_SKIP() << "needs tshark for the capture";
  auto dir = qv::testing::TempDir::Create("raknet-capture");
  ASSERT_TRUE(dir);
  // The handshake and the first thousands of datagrams are enough for the decoder.
  seen.resize(std::min<size_t>(seen.size(), 20000));
  const std::string pcap = (*dir / "v2.pcap");
  qv::qrvnserver::WritePcap(pcap, seen);
  const std::string decode = "udp.port==" + std::to_string(shim->Port()) + ",raknet";
  auto all = qv::testing::RunCommand({"tshark", "-n", "-r", pcap, "-d", decode, "-Y", "raknet",
                                      "-T", "fields", "-e", "frame.number"});
  ASSERT_TRUE(all) << all.error().Message();
  // Every datagram is a RakNet packet (the count of lines that are frame numbers).
  size_t frames = 0;
  std::istringstream lines(all->output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) ++frames;
  }
  EXPECT_EQ(frames, seen.size());
  // Wireshark 4.0 wants a password byte after a connection request's security flag and calls
  // the 18-byte request (what RakNet itself sends without a password) malformed: that one is
  // left out by its length (raw IPv4 header, UDP header, 4-byte datagram header, 10-byte frame
  // header, 18 bytes).
  auto bad = qv::testing::RunCommand({"tshark", "-n", "-r", pcap, "-d", decode, "-Y",
                                      "(_ws.malformed || _ws.expert.severity >= error) && "
                                      "!(raknet.system.message.id == 0x09 && frame.len == 60)",
                                      "-V"});
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ(bad->output.find("RakNet"), std::string::npos) << bad->output;
}

}  // namespace
}  // namespace qrvn::v2
