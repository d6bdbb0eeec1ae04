// Our QUIC against Debian's ngtcp2 example programs on loopback, both roles, speaking just
// enough HTTP/3 to move a file: the handshake, a large download checked by SHA-256, key updates
// started by either side, the idle time-out, and a download through an impairment shim that
// drops 2 % of the datagrams and reorders others.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "kit/async/runtime.h"
#include "kit/net/udp.h"
#include "kit/quic/connection.h"
#include "kit/quic/wire.h"
#include "tests/qrvn-server/udp_shim.h"
#include "tests/support/command.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/tls_server_config.h"

namespace kit::quic {
namespace {

namespace asio = boost::asio;
using qv::testing::Program;
using qv::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256(std::string_view d) {
  uint8_t out[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// --- the little HTTP/3 both sides need (RFC 9114, QPACK static table only) ---

void AppendFrame(Bytes& out, uint64_t type, ByteView payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Task<Status> WriteAll(Stream& s, const Bytes& b) {
  co_return co_await s.Write(std::as_bytes(std::span(b)));
}

// Opens our control stream with empty SETTINGS.
Task<Status> OpenControl(ConnectionPtr c, std::vector<StreamPtr>& keep) {
  auto s = co_await c->OpenStream(nullptr, false);
  if (!s) co_return Fail(s.error());
  keep.push_back(*s);
  Bytes b = {0x00};
  AppendFrame(b, 0x04, {});
  co_return co_await WriteAll(**s, b);
}

Task<void> ReadToEnd(StreamPtr s) {
  std::vector<std::byte> buf(4096);
  while (co_await s->Read(buf)) {
  }
}

// Reads the peer's unidirectional streams to their end (control and QPACK streams).
// (g++ 12 mishandles non-trivial temporaries inside co_await expressions: the executor is
// fetched first.)
Task<void> DrainIncoming(ConnectionPtr c, std::function<Task<void>(StreamPtr)> on_bidi) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->AcceptStream(nullptr);
    if (!s) co_return;
    if ((*s)->id() & 2) {
      asio::co_spawn(ex, ReadToEnd(*s), asio::detached);
    } else if (on_bidi) {
      asio::co_spawn(ex, on_bidi(*s), asio::detached);
    }
  }
}

// Starts a key update as soon as the handshake is confirmed.
Task<void> KeyUpdateSoon(ConnectionPtr c) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 200; ++i) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable_t<async::Executor>());
    if (c->InitiateKeyUpdate()) co_return;
  }
}

Task<void> Serve(StreamPtr s, std::shared_ptr<const std::string> body);

// Serves every request of the first connection accepted with `body`.
Task<void> ServeFirst(std::shared_ptr<Listener> listener, std::shared_ptr<ConnectionPtr> served,
                      std::shared_ptr<const std::string> body) {
  auto c = co_await listener->Accept(nullptr);
  if (!c) co_return;
  *served = *c;
  std::vector<StreamPtr> keep;
  (void)co_await OpenControl(*c, keep);
  // Named, not a temporary inside the co_await (see DrainIncoming).
  std::function<Task<void>(StreamPtr)> serve = [body](StreamPtr s) { return Serve(s, body); };
  co_await DrainIncoming(*c, serve);
}

// GET https://authority/path on a fresh request stream; the body of the answer.
Task<Result<std::string>> Get(ConnectionPtr c, std::string authority, std::string path) {
  auto s = co_await c->OpenStream(nullptr, true);
  if (!s) co_return Fail(s.error());
  Bytes block = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  block.push_back(0x50);  // :authority, literal value
  block.push_back(static_cast<uint8_t>(authority.size()));
  block.insert(block.end(), authority.begin(), authority.end());
  block.push_back(0x51);  // :path, literal value
  block.push_back(static_cast<uint8_t>(path.size()));
  block.insert(block.end(), path.begin(), path.end());
  Bytes req;
  AppendFrame(req, 0x01, block);
  KIT_CO_TRY(co_await WriteAll(**s, req));
  KIT_CO_TRY((*s)->CloseWrite());
  Bytes raw;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return Fail(n.error());
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    raw.insert(raw.end(), p, p + *n);
  }
  std::string body;
  WireReader r{raw};
  bool ok_status = false;
  while (!r.Empty()) {
    const uint64_t type = r.Varint();
    const uint64_t len = r.Varint();
    ByteView payload = r.Take(len);
    if (!r.ok()) co_return Fail(Error("h3: truncated frame"));
    if (type == 0x01) {
      ok_status = payload.size() >= 3 && payload[2] == 0xd9;  // :status 200
    } else if (type == 0x00) {
      body.append(payload.begin(), payload.end());
    }
  }
  if (!ok_status) co_return Fail(Error("h3: no 200 status"));
  co_return body;
}

// Answers one request stream with `body` (whatever was asked).
Task<void> Serve(StreamPtr s, std::shared_ptr<const std::string> body) {
  std::vector<std::byte> buf(4096);
  while (co_await s->Read(buf)) {
  }
  Bytes head;
  AppendFrame(head, 0x01, Bytes{0x00, 0x00, 0xd9});
  Bytes data_header;
  AppendVarint(data_header, 0x00);
  AppendVarint(data_header, body->size());
  head.insert(head.end(), data_header.begin(), data_header.end());
  if (!co_await WriteAll(*s, head)) co_return;
  if (!co_await s->Write(std::as_bytes(std::span(body->data(), body->size())))) co_return;
  (void)s->CloseWrite();
}

// The lossy download's size.
constexpr size_t kLossyBytes = size_t{100} << 20;

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::HaveProgram("gtlsserver") || !qv::testing::HaveProgram("gtlsclient")) {
      GTEST_SKIP() << "ngtcp2's example programs are not installed";
    }
    auto d = TempDir::Create("quic-interop");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    ASSERT_TRUE(qv::testing::WriteTestCertificates(*dir_ / "", "DNS:test.example"));
    ASSERT_TRUE(dir_->WriteFile("www/.keep", ""));
  }

  // A file of random bytes in the served folder.
  std::string MakeBlob(size_t size) {
    std::string b(size, '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(b.data()), static_cast<int>(b.size()));
    EXPECT_TRUE(dir_->WriteFile("www/blob", b));
    return b;
  }

  Config ClientConfig(std::vector<std::vector<uint8_t>>* seen_chain) {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "test.example";
    c->insecure = true;
    c->alpn = {"h3"};
    c->verify_peer_certificate = [seen_chain](const std::vector<std::vector<uint8_t>>& chain) {
      if (seen_chain) *seen_chain = chain;
      return Ok();
    };
    Config cfg;
    cfg.tls_client = c;
    return cfg;
  }

  Config ServerConfig() {
    auto c = qv::testing::TlsServerConfigFromFiles(*dir_ / "srv.pem", *dir_ / "srv.key");
    EXPECT_TRUE(c) << c.error().Message();
    Config cfg;
    if (!c) return cfg;
    (*c)->alpn = {"h3"};
    cfg.tls_server = *c;
    return cfg;
  }

  std::unique_ptr<Program> StartServer(uint16_t port, const std::string& timeout,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-q", "--timeout=" + timeout, "-d", *dir_ / "www"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(),
                {"127.0.0.1", std::to_string(port), *dir_ / "srv.key", *dir_ / "srv.pem"});
    return std::make_unique<Program>("gtlsserver", args);
  }

  struct Download {
    Status status;
    std::string body;
    CloseInfo end;
    ConnectionStats stats;
    size_t chain = 0;
  };

  // Downloads /blob from 127.0.0.1:`port` through our client; starts a key update after the
  // first MiB when asked; then waits for the connection to end.
  Download Fetch(uint16_t port, bool key_update, Config cfg, size_t* chain) {
    Download out;
    std::vector<std::vector<uint8_t>> seen;
    out.status = async::RunSync(nullptr, [&]() -> Task<Status> {
      auto ex = co_await asio::this_coro::executor;
      auto udp = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
      if (!udp) co_return Fail(udp.error());
      const net::Socksaddr to(net::IpAddr::Loopback4(), port);
      auto c = co_await Connection::Dial(nullptr, *udp, to, cfg);
      if (!c) co_return Fail(c.error());
      std::vector<StreamPtr> keep;
      KIT_CO_TRY(co_await OpenControl(*c, keep));
      asio::co_spawn(ex, DrainIncoming(*c, nullptr), asio::detached);
      if (key_update) asio::co_spawn(ex, KeyUpdateSoon(*c), asio::detached);
      const std::string authority = "test.example", path = "/blob";
      auto body = co_await Get(*c, authority, path);
      if (!body) co_return Fail(body.error());
      out.body = std::move(*body);
      out.stats = (*c)->Stats();
      KIT_CO_ASSIGN_OR_RETURN(out.end, co_await (*c)->Wait(nullptr));
      co_return Ok();
    });
    if (chain) *chain = seen.size();
    return out;
  }

  // Runs our server on a loop of its own, serving `body` to every request, while `client`
  // runs against its port; the served connection's statistics.
  ConnectionStats ServeOnce(std::shared_ptr<const std::string> body,
                            const std::function<void(uint16_t port)>& client) {
    async::Runtime rt(1);
    auto ex = rt.ExecutorAt(0);
    auto served = std::make_shared<ConnectionPtr>();
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
    auto st = async::RunSync(
        nullptr,
        [&]() -> Task<Status> {
          auto udp = net::ListenUdp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0));
          if (!udp) co_return Fail(udp.error());
          port = (*udp)->LocalAddr().Port();
          KIT_CO_ASSIGN_OR_RETURN(listener, Listener::Listen(ex, *udp, ServerConfig()));
          asio::co_spawn(ex, ServeFirst(listener, served, body), asio::detached);
          co_return Ok();
        },
        ex);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return {};
    client(port);
    ConnectionStats stats;
    (void)async::RunSync(
        nullptr,
        [&]() -> Task<Status> {
          if (*served) {
            stats = (*served)->Stats();
            served_close_ = (*served)->Closed();
          }
          listener->Close();
          if (*served) (*served)->Close();
          co_return Ok();
        },
        ex);
    return stats;
  }

  std::unique_ptr<TempDir> dir_;
  CloseInfo served_close_;  // how the last connection ServeOnce served ended, if it did
};

TEST_F(InteropTest, ClientAgainstNgtcp2Server) {
  const std::string blob = MakeBlob(32 << 20);
  auto port = qv::testing::FreeUdpPort();
  ASSERT_TRUE(port);
  // Long enough that a busy machine's pause in the transfer is no idle period; the end still
  // comes from the server's time-out, the shorter one.
  auto server = StartServer(*port, "6s");
  std::vector<std::vector<uint8_t>> chain;
  Config cfg = ClientConfig(&chain);
  Download d = Fetch(*port, true, cfg, nullptr);
  ASSERT_TRUE(d.status) << d.status.error().Message() << "\n" << server->Terminal();
  EXPECT_EQ(d.body.size(), blob.size());
  EXPECT_TRUE(Sha256(d.body) == Sha256(blob));
  EXPECT_EQ(chain.size(), 1u);  // the certificate hook saw the server's chain
  EXPECT_GE(d.stats.key_updates, 1u);
  // The server's time-out is the shorter one: both sides end the connection silently.
  EXPECT_TRUE(d.end.idle_timeout) << d.end.reason;
}

// Every suite both sides have, chosen by the peer: packet and header protection for each.
TEST_F(InteropTest, EverySuiteBothRoles) {
  const std::string blob = MakeBlob(1 << 20);
  auto body = std::make_shared<const std::string>(blob);
  for (const char* suite : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    SCOPED_TRACE(suite);
    const std::string ciphers = std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + suite;
    auto port = qv::testing::FreeUdpPort();
    ASSERT_TRUE(port);
    {
      auto server = StartServer(*port, "1s", {"--ciphers=" + ciphers});
      Download d = Fetch(*port, false, ClientConfig(nullptr), nullptr);
      ASSERT_TRUE(d.status) << d.status.error().Message() << "\n" << server->Terminal();
      EXPECT_TRUE(Sha256(d.body) == Sha256(blob));
    }
    ASSERT_TRUE(dir_->WriteFile("dl/.keep", ""));
    std::remove((*dir_ / "dl/blob").c_str());
    (void)ServeOnce(body, [&](uint16_t p) {
      Program client("gtlsclient",
                     {"-q", "--exit-on-all-streams-close", "--ciphers=" + ciphers, "--download",
                      *dir_ / "dl", "127.0.0.1", std::to_string(p), "https://test.example/blob"});
      EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Terminal();
    });
    EXPECT_TRUE(Sha256(ReadFile(*dir_ / "dl/blob")) == Sha256(blob));
  }
}

// A server that validates addresses answers the first Initial with a Retry.
TEST_F(InteropTest, ClientAfterRetry) {
  const std::string blob = MakeBlob(1 << 20);
  auto port = qv::testing::FreeUdpPort();
  ASSERT_TRUE(port);
  auto server = StartServer(*port, "1s", {"-V"});
  Download d = Fetch(*port, false, ClientConfig(nullptr), nullptr);
  ASSERT_TRUE(d.status) << d.status.error().Message() << "\n" << server->Terminal();
  EXPECT_TRUE(Sha256(d.body) == Sha256(blob));
  EXPECT_TRUE(d.stats.retried);
}

TEST_F(InteropTest, ClientThroughLossAndReordering) {
  const std::string blob = MakeBlob(kLossyBytes);
  auto port = qv::testing::FreeUdpPort();
  ASSERT_TRUE(port);
  auto server = StartServer(*port, "3s");
  Download d;
  std::vector<qv::qrvnserver::UdpShim::Seen> seen;
  uint16_t shim_port = 0;
  auto keys = std::make_shared<std::string>();
  {
    async::Runtime rt(1);
    std::shared_ptr<qv::qrvnserver::UdpShim> shim;
    qv::qrvnserver::UdpShim::Options o;
    o.loss = 0.02;
    o.delay = std::chrono::milliseconds(2);
    o.jitter = std::chrono::milliseconds(3);
    o.record = 30000;
    auto s = qv::qrvnserver::UdpShim::Start(rt.ExecutorAt(0), *port, o);
    ASSERT_TRUE(s);
    shim = *s;
    shim_port = shim->Port();
    Config cfg = ClientConfig(nullptr);
    cfg.key_log = [keys](const std::string& line) { *keys += line + "\n"; };
    d = Fetch(shim->Port(), false, cfg, nullptr);
    seen = shim->Take();
    shim->Close();
    shim.reset();
    rt.Stop();
  }
  ASSERT_TRUE(d.status) << d.status.error().Message() << "\n" << server->Terminal();
  EXPECT_TRUE(Sha256(d.body) == Sha256(blob));
  EXPECT_GT(d.stats.packets_lost, 0u);

  // With the key log, tshark decrypts the capture of the path: every datagram is QUIC, the
  // stream frames are readable and nothing is malformed. The check is of the QUIC layer: tshark's
  // HTTP/3 dissector, which parses the test's own requests and the peer's replies from stream
  // data reassembled across loss and reordering, is left out.
  if (!qv::testing::HaveProgram("tshark")) GTEST_SKIP() << "needs tshark for the capture";
  ASSERT_TRUE(dir_->WriteFile("keys.log", *keys));
  const std::string pcap = *dir_ / "quic.pcap";
  qv::qrvnserver::WritePcap(pcap, seen);
  std::vector<std::string> base = {"tshark",
                                   "-n",
                                   "-r",
                                   pcap,
                                   "-o",
                                   "tls.keylog_file:" + (*dir_ / "keys.log"),
                                   "--disable-protocol",
                                   "http3",
                                   "-d",
                                   "udp.port==" + std::to_string(shim_port) + ",quic",
                                   "-d",
                                   "udp.port==" + std::to_string(*port) + ",quic"};
  auto count = [&](const std::string& filter) -> size_t {
    auto argv = base;
    argv.insert(argv.end(), {"-Y", filter, "-T", "fields", "-e", "frame.number"});
    auto r = qv::testing::RunCommand(argv);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return 0;
    size_t n = 0;
    std::istringstream lines(r->output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) ++n;
    }
    return n;
  };
  EXPECT_EQ(count("quic"), seen.size());
  EXPECT_GT(count("quic.stream.stream_id"), seen.size() / 4);
  const std::string bad = "_ws.malformed || _ws.expert.severity >= error";
  if (count(bad) != 0) {
    // Show what tshark found wrong, with the expert information, for the failure's report.
    auto argv = base;
    argv.insert(argv.end(), {"-Y", bad, "-V"});
    auto r = qv::testing::RunCommand(argv);
    ADD_FAILURE() << "malformed or erroneous datagrams:\n"
                  << (r ? r->output.substr(0, 16384) : r.error().Message());
  }
}

TEST_F(InteropTest, ServerAgainstNgtcp2Client) {
  auto body = std::make_shared<const std::string>(MakeBlob(32 << 20));
  ASSERT_TRUE(dir_->WriteFile("dl/.keep", ""));
  ConnectionStats stats = ServeOnce(body, [&](uint16_t port) {
    // The client starts a key update 200 ms after the handshake; ours answers it.
    Program client("gtlsclient",
                   {"-q", "--exit-on-all-streams-close", "--key-update=200ms", "--download",
                    *dir_ / "dl", "127.0.0.1", std::to_string(port), "https://test.example/blob"});
    EXPECT_EQ(client.Wait(std::chrono::seconds(120)), 0) << client.Terminal();
  });
  const std::string got = ReadFile(*dir_ / "dl/blob");
  EXPECT_EQ(got.size(), body->size());
  EXPECT_TRUE(Sha256(got) == Sha256(*body));
  EXPECT_GE(stats.key_updates, 1u);
}

// Our server's loss recovery: ngtcp2's client downloads through the same impairment.
TEST_F(InteropTest, ServerThroughLossAndReordering) {
  auto body = std::make_shared<const std::string>(MakeBlob(16 << 20));
  ASSERT_TRUE(dir_->WriteFile("dl/.keep", ""));
  ConnectionStats stats = ServeOnce(body, [&](uint16_t port) {
    async::Runtime rt(1);
    qv::qrvnserver::UdpShim::Options o;
    o.loss = 0.02;
    o.delay = std::chrono::milliseconds(2);
    o.jitter = std::chrono::milliseconds(3);
    auto shim = qv::qrvnserver::UdpShim::Start(rt.ExecutorAt(0), port, o);
    ASSERT_TRUE(shim);
    Program client("gtlsclient",
                   {"-q", "--exit-on-all-streams-close", "--download", *dir_ / "dl", "127.0.0.1",
                    std::to_string((*shim)->Port()), "https://test.example/blob"});
    EXPECT_EQ(client.Wait(std::chrono::seconds(300)), 0) << client.Terminal();
    (*shim)->Close();
    shim->reset();
    rt.Stop();
  });
  EXPECT_TRUE(Sha256(ReadFile(*dir_ / "dl/blob")) == Sha256(*body))
      << "sent " << stats.packets_sent << " lost " << stats.packets_lost << " in flight "
      << stats.bytes_in_flight << " window " << stats.congestion_window << " rtt "
      << stats.smoothed_rtt_ns << " closed " << served_close_.reason;
  EXPECT_GT(stats.packets_lost, 0u);
  // Reordering is not taken for loss once it has been seen: about the 2 % dropped count.
  EXPECT_LT(stats.packets_lost, stats.packets_sent / 20);
}

}  // namespace
}  // namespace kit::quic
