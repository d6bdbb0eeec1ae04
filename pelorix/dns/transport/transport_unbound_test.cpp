// The UDP, TCP and local transports against unbound on loopback.
#include <gtest/gtest.h>
#include <sys/random.h>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/dns/edns.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "pelorix/dns/msg.h"
#include "pelorix/dns/transport/local.h"
#include "pelorix/dns/transport/register.h"
#include "pelorix/dns/transport/udp.h"
#include "tests/support/join.h"
#include "tests/support/peer.h"
#include "tests/support/unbound.h"

namespace pelorix::dns::transport {
namespace {

using kit::async::Context;

// Checks the plain transports end to end and, below them, the message framing and the server
// address parsing. The UnboundTest cases share one server process, started once for the suite; a
// case builds a transport directly or through the registry, sends a Query through Ask and compares
// the text that Answers makes of the reply. The framing test plays both ends of a loopback TCP
// connection itself, and the address table needs no network. BigTXT supplies the oversized record:
// five quoted strings of 201 characters, 1005 in all, which makes a UDP reply come back truncated.
std::string BigTXT() {
  std::string out;
  for (int i = 0; i < 5; ++i) out += " \"" + std::string(200, 'x') + std::to_string(i) + "\"";
  return out;
}

// unbound answers a small static zone on 127.0.0.1 (a free port) and, for the local
// transport, on a random 127/8 address at port 53 (resolv.conf has no port syntax).
class UnboundTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. A failed ASSERT leaves `peer_` null, so nothing
  // that calls Server() can work without this step.
  static void SetUpTestSuite() {
    uint8_t r[2];
    ASSERT_EQ(getrandom(r, 2, 0), 2);
    // The last octet falls in 2 to 251, which keeps clear of 0, 1 and 255: a random byte of 249
    // gives 251, and 255 gives 7. A random address makes it unlikely that two runs on one host
    // want the same port 53.
    port53_address_ = "127.53." + std::to_string(r[0]) + "." + std::to_string(r[1] % 250 + 2);
    qv::testing::UnboundSetup u;
    u.interfaces = {"127.0.0.1@{port}", port53_address_ + "@53"};
    u.server_lines = {
        R"(local-zone: "test." static)",
        R"(local-data: "a.test. 300 IN A 192.0.2.1")",
        R"(local-data: "a.test. 300 IN AAAA 2001:db8::1")",
        R"(local-data: "mx.test. 300 IN MX 10 mail.test.")",
        R"(local-data: "hosts.test. 300 IN A 192.0.2.99")",
        "local-data: 'big.test. 300 IN TXT" + BigTXT() + "'",
    };
    auto o = qv::testing::UnboundOptions(u);
    auto peer = qv::testing::Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
  }
  // Stops the server here instead of leaving it to the destruction of statics at program exit.
  static void TearDownTestSuite() { peer_.reset(); }

  static kit::net::Socksaddr Server() {
    return kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), peer_->Port());
  }

  // The default id is nonzero so that a reply carrying the caller's id can be told from one
  // carrying the id 0 of a TCP query.
  static DNSMsgPtr Query(std::string name, uint16_t type, uint16_t id = 1234) {
    auto m = std::make_shared<kit::dns::Msg>();
    m->id = id;
    m->recursion_desired = true;
    m->question.push_back({std::move(name), type, kit::dns::kClassIN});
    return m;
  }

  // Blocks until the exchange has ended, which is why the coroutine may capture `t`, `q` and `ctx`
  // by reference. Without a context of its own a query gets 10 seconds, so a lost reply fails the
  // test instead of hanging it.
  static kit::Result<DNSMsgPtr> Ask(adapter::DNSTransport& t, DNSMsgPtr q,
                                    ContextPtr ctx = nullptr) {
    if (!ctx) ctx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(10));
    return kit::async::RunSync(Context::Background(), [&]() -> Task<kit::Result<DNSMsgPtr>> {
      co_return co_await t.Exchange(ctx, q);
    });
  }

  // Turns the answer section into text in record order. Records of other types are left out, so
  // they don't show in a comparison.
  static std::vector<std::string> Answers(const kit::dns::Msg& m) {
    std::vector<std::string> out;
    for (const auto& rr : m.answer) {
      if (auto* a = rr.As<kit::dns::RdataA>()) {
        out.push_back(kit::net::IpAddr(boost::asio::ip::address_v4(a->addr)).ToString());
      } else if (auto* a6 = rr.As<kit::dns::RdataAAAA>()) {
        out.push_back(kit::net::IpAddr(boost::asio::ip::address_v6(a6->addr)).ToString());
      } else if (auto* mx = rr.As<kit::dns::RdataMX>()) {
        out.push_back(mx->exchange);
      } else if (auto* txt = rr.As<kit::dns::RdataTXT>()) {
        // A count is enough to tell a whole big.test. reply, "5 strings", from a cut one.
        out.push_back(std::to_string(txt->strings.size()) + " strings");
      }
    }
    return out;
  }

  static inline std::unique_ptr<qv::testing::Peer> peer_;
  // Chosen in SetUpTestSuite; the local transport test writes it into its resolv.conf.
  static inline std::string port53_address_;
};

using Strings = std::vector<std::string>;

TEST_F(UnboundTest, UDPAndTCPAnswer) {
  auto udp = NewUDPRaw({"udp", "u"}, log::NopFactory()->Logger(), NewDirectDialer(), Server());
  auto tcp = std::make_shared<TCPTransport>(AdapterFields{"tcp", "t"}, NewDirectDialer(), Server());
  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    Strings answers;
  };
  // The zone is static, so a name it doesn't hold gives rcode 3 (NXDOMAIN). The upper-case name
  // finds the lower-case record because DNS names compare without regard to case.
  const Case cases[] = {
      {"a.test.", kit::dns::kTypeA, 0, {"192.0.2.1"}},
      {"A.TEST.", kit::dns::kTypeAAAA, 0, {"2001:db8::1"}},
      {"mx.test.", kit::dns::kTypeMX, 0, {"mail.test."}},
      {"nx.test.", kit::dns::kTypeA, 3, {}},
      {"big.test.", kit::dns::kTypeTXT, 0, {"5 strings"}},  // truncated over UDP, whole over TCP
  };
  // The casts give both list elements one type, which the braced list needs to be deduced.
  for (adapter::DNSTransport* t : {static_cast<adapter::DNSTransport*>(udp.get()),
                                   static_cast<adapter::DNSTransport*>(tcp.get())}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(t->Type() + " " + c.name);
      auto reply = Ask(*t, Query(c.name, c.type));
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ((*reply)->rcode, c.rcode);
      // For big.test. over UDP this holds only because the transport asks again over TCP.
      EXPECT_FALSE((*reply)->truncated);
      EXPECT_EQ(Answers(**reply), c.answers);
      // UDP replies get the query's id back; a query over TCP goes out with id 0 and its
      // reply keeps the server's id (the client restores it), also when the UDP transport
      // asked again over TCP for a truncated reply.
      const bool over_tcp = t == tcp.get() || c.name == "big.test.";
      EXPECT_EQ((*reply)->id, over_tcp ? 0 : 1234);
    }
  }
}

TEST_F(UnboundTest, ConcurrentQueriesWithOneIDEachGetTheirOwnReply) {
  // All sixteen queries go through this one transport with id 7. Odd ones ask for an address and
  // even ones for a mail exchanger, so a reply handed to the wrong caller shows up as the wrong
  // text.
  auto udp = NewUDPRaw({"udp", "u"}, nullptr, NewDirectDialer(), Server());
  auto results = kit::async::RunSync(
      Context::Background(), [&]() -> Task<kit::Result<std::vector<std::string>>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ctx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(10));
        // Sized once and never resized: the tasks keep pointers to its elements.
        std::vector<std::string> out(16);
        // Each query writes into `out`: all have ended before it goes.
        kit::async::TaskGroup queries;
        kit::Status started = kit::Ok();
        // Stops spawning at the first failure; `started` is looked at only after the tasks already
        // running have ended.
        for (int i = 0; i < 16 && started; ++i) {
          auto q = Query(i % 2 ? "a.test." : "mx.test.",
                         i % 2 ? kit::dns::kTypeA : kit::dns::kTypeMX, 7);
          // The lambda captures nothing and takes what it needs as parameters. Parameters are
          // copied into the coroutine frame, while captures would live in the closure, which is
          // gone once this statement ends.
          started = co_await queries.Spawn(ex,
                                           [](std::shared_ptr<UDPTransport> t, ContextPtr ctx,
                                              DNSMsgPtr q, std::string* slot) -> Task<kit::Status> {
                                             auto r = co_await t->Exchange(ctx, q);
                                             *slot = r ? std::to_string((*r)->id) + " " +
                                                             Answers(**r).front()
                                                       : r.error().Message();
                                             // A failed query leaves its error text in the slot
                                             // and still ends with Ok, so the comparison at the
                                             // end shows which query failed and why.
                                             co_return kit::Ok();
                                           }(udp, ctx, q, &out[i]));
        }
        // Has to come before the check of `started`: returning first would destroy `out` while
        // running tasks still hold pointers into it.
        KIT_CO_TRY(co_await qv::testing::Join(queries));
        KIT_CO_TRY(started);
        co_return out;
      });
  ASSERT_TRUE(results) << results.error().Message();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ((*results)[i], i % 2 ? "7 192.0.2.1" : "7 mail.test.");
  }
}

TEST_F(UnboundTest, LargerEDNSSizeGrowsTheBuffer) {
  auto udp = NewUDPRaw({"udp", "u"}, nullptr, NewDirectDialer(), Server());
  // The size before any query has announced a larger one.
  EXPECT_EQ(udp->UDPSize(), 2048u);
  auto q = Query("big.test.", kit::dns::kTypeTXT);
  // Announces 4096 bytes, more than the current 2048, so the transport has to raise its size for
  // this query.
  kit::dns::SetEdns0(*q, 4096);
  auto reply = Ask(*udp, q);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(Answers(**reply), Strings{"5 strings"});
  EXPECT_EQ(udp->UDPSize(), 4096u);
  auto small = Query("a.test.", kit::dns::kTypeA);
  kit::dns::SetEdns0(*small, 1232);
  ASSERT_TRUE(Ask(*udp, small));
  // The size only grows: a later query announcing 1232 leaves it at 4096.
  EXPECT_EQ(udp->UDPSize(), 4096u);
}

TEST_F(UnboundTest, ContextEndingFirstFailsTheQueryAndTheNextOneWorks) {
  // A server that never answers.
  auto silent = kit::net::ListenUdp(kit::async::Runtime::Global().NextExecutor(),
                                    kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  // The socket is bound but never read, so the query is not refused at once and runs into its 200
  // ms deadline. Port 0 lets the system pick a free port, which LocalAddr then reports.
  ASSERT_TRUE(silent);
  auto udp = NewUDPRaw({"udp", "u"}, nullptr, NewDirectDialer(), (*silent)->LocalAddr());
  auto ctx = kit::async::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto reply = Ask(*udp, Query("a.test.", kit::dns::kTypeA), ctx);
  ASSERT_FALSE(reply);
  // The caller must see the context's error, not a socket error caused by giving up.
  EXPECT_TRUE(kit::Is(reply.error(), kit::ErrDeadlineExceeded)) << reply.error().Message();
  (*silent)->Close();

  // Close fails the queries waiting at that moment and leaves the transport usable.
  auto live = NewUDPRaw({"udp", "u"}, nullptr, NewDirectDialer(), Server());
  // No query is waiting here; what is checked is that one sent after Close is still answered.
  ASSERT_TRUE(live->Close());
  ASSERT_TRUE(Ask(*live, Query("a.test.", kit::dns::kTypeA)));
}

TEST_F(UnboundTest, RegisteredTypesBuildFromOptions) {
  auto registry = NewTransportRegistry();
  RegisterTransports(*registry);
  for (std::string type : {"udp", "tcp"}) {
    auto [value, found] = registry->CreateOptions(type);
    ASSERT_TRUE(found);
    // Points into `value`, so filling in the fields changes what CreateDNSTransport is given
    // below. Null would mean that the type was registered with other options.
    auto* o = value.As<option::RemoteDNSServerOptions>();
    ASSERT_NE(o, nullptr);
    o->address.server = "127.0.0.1";
    o->address.server_port = peer_->Port();
    auto t = registry->CreateDNSTransport(Context::Background(), nullptr, "x", type, value);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Type(), type);
    ASSERT_TRUE((*t)->Start(StartStage::kStart));
    auto reply = Ask(**t, Query("a.test.", kit::dns::kTypeA));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(Answers(**reply), Strings{"192.0.2.1"});
  }
  // For these types only the registration is checked; no transport is built.
  for (std::string type : {"hosts", "local", "fakeip"}) {
    EXPECT_TRUE(registry->CreateOptions(type).second) << type;
  }
}

TEST_F(UnboundTest, LocalTransportReadsResolvConfAndHosts) {
  auto dir = qv::testing::TempDir::Create("qv-local");
  ASSERT_TRUE(dir);
  // A nameserver line has no port, so the queries go to port 53, where the suite's server listens
  // on this address. The names asked below end in a dot and are thus absolute, which leaves the
  // search domain out of play.
  ASSERT_TRUE(dir->WriteFile("resolv.conf", "search test\nnameserver " + port53_address_ + "\n"));
  ASSERT_TRUE(dir->WriteFile("hosts", "10.9.9.9 hosts.test\n"));
  auto t = local::NewTransportWithPaths(Context::Background(), nullptr, "local", {},
                                        {*dir / "resolv.conf", *dir / "hosts"});
  ASSERT_TRUE(t) << t.error().Message();
  struct Case {
    std::string name;
    uint16_t type;
    Strings answers;
    // Empty means that the query must succeed. 0 is a value of its own: the query must fail with
    // an error that carries rcode 0.
    std::optional<int> rcode_error;  // the RcodeError the failure carries
  };
  // Two cases with no records end differently: an MX query for hosts.test. succeeds with an empty
  // answer, while an address query for mx.test. fails with rcode 0.
  const Case cases[] = {
      {"hosts.test.", kit::dns::kTypeA, {"10.9.9.9"}, {}},  // from the hosts file
      {"a.test.", kit::dns::kTypeA, {"192.0.2.1"}, {}},
      {"a.test.", kit::dns::kTypeAAAA, {"2001:db8::1"}, {}},
      {"hosts.test.", kit::dns::kTypeMX, {}, {}},  // other types go to the server
      {"mx.test.", kit::dns::kTypeMX, {"mail.test."}, {}},
      {"big.test.", kit::dns::kTypeTXT, {"5 strings"}, {}},
      {"nx.test.", kit::dns::kTypeA, {}, 3},
      {"mx.test.", kit::dns::kTypeA, {}, 0},  // no address: rcode 0 as an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + kit::dns::TypeName(c.type));
    auto reply = Ask(**t, Query(c.name, c.type));
    if (c.rcode_error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(RcodeOf(reply.error()), c.rcode_error) << reply.error().Message();
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Message();
    // This transport gives back the caller's id, also for big.test., unlike a reply that
    // TCPTransport returns.
    EXPECT_EQ((*reply)->id, 1234);
    EXPECT_EQ(Answers(**reply), c.answers);
    // Picks out the reply made from the hosts file. Its TTL is 600, while the records in the
    // server's zone have 300.
    if (c.answers == Strings{"10.9.9.9"}) {
      EXPECT_EQ((*reply)->answer[0].ttl, 600u);
    }
  }
}

TEST_F(UnboundTest, LocalTransportTriesEveryServerAndAttempt) {
  auto dir = qv::testing::TempDir::Create("qv-local");
  ASSERT_TRUE(dir);
  // Nothing listens on port 53 of these addresses: every attempt is refused.
  ASSERT_TRUE(dir->WriteFile("resolv.conf",
                             "nameserver 127.0.0.251\nnameserver 127.0.0.252\n"
                             "options attempts:2 timeout:1\n"));
  // No hosts file was written in this directory, and the transport must still be built without it.
  auto t = local::NewTransportWithPaths(Context::Background(), nullptr, "local", {},
                                        {*dir / "resolv.conf", *dir / "hosts"});
  ASSERT_TRUE(t);
  // MX is not answered from the hosts file, so the query has to go to the servers.
  auto q = Query("a.test.", kit::dns::kTypeMX);
  auto reply = Ask(**t, q);
  ASSERT_FALSE(reply);
  // The error is prefixed with the name asked, its final dot included.
  EXPECT_TRUE(reply.error().Message().starts_with("a.test.: ")) << reply.error().Message();
}

TEST(ServerAddressTest, Table) {
  struct Case {
    std::string server;
    uint16_t port;
    // Either the printed address or the full error message; one column serves both outcomes.
    std::string want;
  };
  // Port 0 becomes the default of 53, also in the error texts. An IPv6 address is accepted with or
  // without brackets and printed with them, and a host name is kept as a name.
  const Case cases[] = {
      {"192.0.2.1", 0, "192.0.2.1:53"},
      {"192.0.2.1", 5353, "192.0.2.1:5353"},
      {"2001:db8::1", 0, "[2001:db8::1]:53"},
      {"[2001:db8::1]", 0, "[2001:db8::1]:53"},
      {"dns.example", 0, "dns.example:53"},
      {"", 0, "invalid server address: :53"},
      {"bad name", 0, "invalid server address: bad name:53"},
  };
  for (const auto& c : cases) {
    option::RemoteDNSServerOptions o;
    o.address.server = c.server;
    o.address.server_port = c.port;
    auto got = ServerAddress(o, 53);
    EXPECT_EQ(got ? got->ToString() : got.error().Message(), c.want) << c.server;
  }
}

TEST(FramingTest, ReadMessage) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool short_read;  // else EOF
  };
  std::vector<Case> cases;
  // Lengths 0 to 9 are below the minimum of 10. No body follows, so the short read error for 1 to
  // 9 also shows that the length is rejected before the body is read; waiting for the body would
  // end in EOF.
  for (uint8_t n = 0; n < 10; ++n) cases.push_back({{0, n}, true});
  // The length 20 is acceptable, but only 3 of the 20 bytes arrive before the stream ends.
  cases.push_back({{0, 20, 1, 2, 3}, false});
  // Here the stream ends halfway through the length itself.
  cases.push_back({{0}, false});
  for (const auto& c : cases) {
    // Both ends run in this one coroutine, and it returns a failure on every path, so the checks
    // below look only at which error came out.
    auto got = kit::async::RunSync(Context::Background(), [&]() -> Task<kit::Status> {
      // Every value that meets a co_await is named first (no temporaries or default
      // arguments in the awaiting expression).
      auto ex = co_await boost::asio::this_coro::executor;
      kit::net::Socksaddr any(kit::net::IpAddr::Loopback4(), 0);
      kit::net::SocketOptions options;
      auto listener = kit::net::ListenTcp(ex, any, options);
      if (!listener) co_return kit::Fail(listener.error());
      ContextPtr ctx = Context::Background();
      kit::net::Socksaddr addr = (*listener)->Addr();
      // Dialing before Accept doesn't block: the system completes the connection while it waits in
      // the listener's queue.
      auto client = co_await kit::net::DialTcp(ctx, addr);
      if (!client) co_return kit::Fail(client.error());
      auto server = co_await (*listener)->Accept();
      if (!server) co_return kit::Fail(server.error());
      auto bytes = std::as_bytes(std::span(c.bytes));
      // The few bytes fit in the socket buffers, so the write finishes with nobody reading yet.
      // The close after it gives the reader the end of stream that the EOF cases depend on.
      KIT_CO_TRY(co_await (*client)->Write(bytes));
      (*client)->Close();
      auto msg = co_await ReadMessage(server->get());
      // A message that was read after all becomes an error matching neither expected one, so the
      // test fails.
      if (msg) co_return kit::Fail("read a message");
      co_return kit::Fail(msg.error());
    });
    ASSERT_FALSE(got);
    if (c.short_read) {
      EXPECT_TRUE(kit::Is(got.error(), kit::dns::ErrShortRead)) << got.error().Message();
    } else {
      EXPECT_TRUE(kit::Is(got.error(), kit::ErrEOF)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace pelorix::dns::transport
