// The "tls" transport against unbound serving DNS over TLS on loopback.
#include "pelorix/dns/transport/tls.h"

#include <gtest/gtest.h>

#include "kit/async/clock.h"
#include "pelorix/dns/transport/register.h"
#include "pelorix/dns/transport/secure_peers_test.h"
#include "tests/support/ports.h"

namespace pelorix::dns::transport {
namespace {

using kit::async::Context;
using testing::Strings;
using testing::UnboundPorts;

// Sends queries through TLSTransport and watches its connection pool from outside, by reply ids,
// dial counts and IdleConnections. Options feeds the tests that build a transport through NewTLS
// or the registry, while Counted uses NewTLSRaw so that a counting dialer and a chosen clock can
// be put in. Reply ids show whether a connection was reused, as a connection numbers its queries
// from 1. The cases cover certificate and address failures, the default port, pool size and idle
// expiry, a server restart and a deadline.
class TLSTransportTest : public testing::SecurePeers {
 protected:
  // The address is an IP while the certificate is checked against dns.test, so the name is given
  // apart from the server. NewTLS turns `enabled` on by itself, so it stays unset here.
  static option::RemoteTLSDNSServerOptions Options(uint16_t port) {
    option::RemoteTLSDNSServerOptions o;
    o.remote.address.server = "127.0.0.1";
    o.remote.address.server_port = port;
    option::OutboundTLSOptions tls;
    tls.server_name = "dns.test";
    o.tls.tls = tls;
    return o;
  }

  // A transport that counts its dials, trusting the test certificate.
  static std::pair<std::shared_ptr<TLSTransport>, std::shared_ptr<testing::CountingDialer>> Counted(
      uint16_t port, kit::async::ClockPtr clock = nullptr) {
    auto ctx = TrustingContext(cert_);
    option::OutboundTLSOptions o;
    // NewTLSRaw takes a finished config, so the flag that NewTLS would set has to be set by hand.
    o.enabled = true;
    o.server_name = "dns.test";
    auto config = common::tls::NewClient(ctx, "127.0.0.1", o);
    EXPECT_TRUE(config) << config.error().Message();
    auto dialer = std::make_shared<testing::CountingDialer>(NewDirectDialer());
    auto t = NewTLSRaw({"tls", "t"}, nullptr, dialer, Loopback(port), *config, std::move(clock));
    return {t, dialer};
  }
};

TEST_F(TLSTransportTest, AnswersThroughTheCertificateStoresCertificate) {
  auto registry = NewTransportRegistry();
  RegisterTransports(*registry);
  auto [value, found] = registry->CreateOptions("tls");
  ASSERT_TRUE(found);
  auto* o = value.As<option::RemoteTLSDNSServerOptions>();
  ASSERT_NE(o, nullptr);
  *o = Options(unbound_->Port());
  auto made = registry->CreateDNSTransport(TrustingContext(cert_), nullptr, "dot", "tls", value);
  ASSERT_TRUE(made) << made.error().Message();
  auto& t = dynamic_cast<TLSTransport&>(**made);
  EXPECT_EQ(t.Type(), "tls");
  ASSERT_TRUE(t.Start(StartStage::kStart));
  // Put runs before Exchange returns, so the next query finds the same connection: the first reply
  // has id 1, the second id 2.
  uint16_t expected_id = 0;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto reply = Ask(t, Query(c.name, c.type));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ((*reply)->rcode, c.rcode);
    EXPECT_FALSE((*reply)->truncated);
    EXPECT_EQ(Answers(**reply), c.answers);
    // One connection serves every query in turn, each under the next id.
    EXPECT_EQ((*reply)->id, ++expected_id);
    EXPECT_EQ(t.IdleConnections(), 1u);
  }
  ASSERT_TRUE(t.Close());
  EXPECT_EQ(t.IdleConnections(), 0u);
  auto again = Ask(t, Query("a.test.", kit::dns::kTypeA));
  ASSERT_TRUE(again) << again.error().Message();
  // Close emptied the pool, so this query dialed, and a new connection counts from 1 again.
  EXPECT_EQ((*again)->id, 1);
}

TEST_F(TLSTransportTest, RefusesServersItCannotTrustOrName) {
  struct Case {
    std::string name;
    std::function<ContextPtr()> ctx;
    // Null leaves the options as they are.
    std::function<void(option::RemoteTLSDNSServerOptions&)> change;
    std::string error;  // part of the construction or query error
  };
  const Case cases[] = {
      {"system roots only", [] { return Context::Background(); }, nullptr, "certificate"},
      {"another certificate in the store", [] { return TrustingContext(other_cert_); }, nullptr,
       "certificate"},
      {"name not in the certificate", [] { return TrustingContext(cert_); },
       [](auto& o) { o.tls.tls->server_name = "wrong.test"; }, "certificate"},
      {"empty server", [] { return Context::Background(); },
       [](auto& o) { o.remote.address.server = ""; }, "invalid server address: :"},
      {"server with a space", [] { return Context::Background(); },
       [](auto& o) { o.remote.address.server = "a b"; }, "invalid server address: a b:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options(unbound_->Port());
    if (c.change) c.change(o);
    auto t = NewTLS(c.ctx(), nullptr, "t", o);
    // Address errors surface here, before anything is dialed; certificate errors come from the
    // handshake and so show up only with the query below.
    if (!t) {
      EXPECT_NE(t.error().Message().find(c.error), std::string::npos) << t.error().Message();
      continue;
    }
    auto reply = Ask(**t, Query("a.test.", kit::dns::kTypeA));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().Message().find(c.error), std::string::npos) << reply.error().Message();
    EXPECT_EQ((*t)->IdleConnections(), 0u);
  }
}

TEST_F(TLSTransportTest, ServerPortDefaultsTo853) {
  // Port 0 stands for the default. Only construction is tested, so the address is never dialed.
  auto o = Options(0);
  o.remote.address.server = "192.0.2.53";
  auto t = NewTLS(Context::Background(), nullptr, "t", o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Server().Port(), 853);
  EXPECT_EQ((*t)->Server().ToString(), "192.0.2.53:853");
}

TEST_F(TLSTransportTest, PoolKeepsAtMostEightAndClosesThemWhenIdleTooLong) {
  auto clock = std::make_shared<kit::async::ManualClock>();
  auto [t, dialer] = Counted(unbound_->Port(), clock);
  // The pool starts empty and none of the ten finds a free connection, so each dials. As they
  // finish, eight connections go to the pool and Put closes the other two.
  auto answers = AskTogether(*t, 10);
  EXPECT_EQ(answers, Strings(10, "192.0.2.1"));
  EXPECT_EQ(dialer->dials, 10);
  EXPECT_EQ(t->IdleConnections(), TLSTransport::kMaxIdleConnections);

  // A query takes a pooled connection and puts it back: no dial.
  ASSERT_TRUE(Ask(*t, Query("a.test.", kit::dns::kTypeA)));
  EXPECT_EQ(dialer->dials, 10);
  EXPECT_EQ(t->IdleConnections(), TLSTransport::kMaxIdleConnections);

  // The manual clock has not moved yet, so all eight timers are due at 60 s, including that of the
  // connection just reused. This step stops at 59 s, the next at 61 s.
  clock->Advance(TLSTransport::kIdleTimeout - std::chrono::seconds(1));
  EXPECT_EQ(t->IdleConnections(), TLSTransport::kMaxIdleConnections);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(t->IdleConnections(), 0u);
  EXPECT_EQ(clock->PendingTimers(), 0u);

  ASSERT_TRUE(Ask(*t, Query("a.test.", kit::dns::kTypeA)));
  EXPECT_EQ(dialer->dials, 11);
  EXPECT_EQ(t->IdleConnections(), 1u);
}

TEST_F(TLSTransportTest, PooledConnectionClosedByTheServerCostsOnlyANewConnection) {
  // Both servers are started with the same ports, since the transport keeps the address it was
  // built with.
  UnboundPorts ports;
  auto own = StartUnbound(ports);
  ASSERT_TRUE(own);
  const uint16_t port = ports.tls;
  auto [t, dialer] = Counted(port);
  ASSERT_TRUE(Ask(*t, Query("a.test.", kit::dns::kTypeA)));
  EXPECT_EQ(t->IdleConnections(), 1u);
  // The server goes away, taking the pooled connection with it, and comes back.
  own.reset();
  own = StartUnbound(ports);
  ASSERT_TRUE(own);
  auto reply = Ask(*t, Query("a.test.", kit::dns::kTypeA));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(Answers(**reply), Strings{"192.0.2.1"});
  EXPECT_EQ(dialer->dials, 2);
  // ConnExchange closed the dead connection instead of putting it back, so only the fresh one is
  // left.
  EXPECT_EQ(t->IdleConnections(), 1u);
}

TEST_F(TLSTransportTest, ContextEndingFirstFailsTheQuery) {
  auto silent = StartSilentServer();
  ASSERT_TRUE(silent);
  auto [t, dialer] = Counted(silent->Port());
  auto ctx = kit::async::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto reply = Ask(*t, Query("a.test.", kit::dns::kTypeA), ctx);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(kit::Is(reply.error(), kit::ErrDeadlineExceeded)) << reply.error().Message();
  // Only a connection that delivered a reply goes to the pool, so none is left after the deadline.
  EXPECT_EQ(t->IdleConnections(), 0u);
}

}  // namespace
}  // namespace pelorix::dns::transport
