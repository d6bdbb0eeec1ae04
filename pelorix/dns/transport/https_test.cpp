// The "https" transport against dnsdist (HTTP/2 and HTTP/1.1) and unbound (HTTP/2) serving
// DNS over HTTPS on loopback.
#include "pelorix/dns/transport/https.h"

#include <gtest/gtest.h>

#include "pelorix/dns/transport/register.h"
#include "pelorix/dns/transport/secure_peers_test.h"
#include "tests/support/ports.h"

namespace pelorix::dns::transport {
namespace {

using kit::async::Context;
using testing::Strings;
using testing::UnboundPorts;

// Options describes a server the way a configuration does, so tests using it also cover the
// building of the URL. Counted skips that step and hands NewHTTPSRaw a finished URL, which puts
// the ALPN list, the path and the dialer under the test's control.
class HTTPSTransportTest : public testing::SecurePeers {
 protected:
  static option::RemoteHTTPSDNSServerOptions Options(uint16_t port) {
    option::RemoteHTTPSDNSServerOptions o;
    o.remote_tls.remote.address.server = "127.0.0.1";
    o.remote_tls.remote.address.server_port = port;
    // The name differs from the address dialed: without a Host header it becomes the URL's host,
    // so requests name dns.test while the connection goes to 127.0.0.1.
    option::OutboundTLSOptions tls;
    tls.server_name = "dns.test";
    o.remote_tls.tls.tls = tls;
    return o;
  }

  // A transport to 127.0.0.1:port that counts its dials; `alpn` empty offers h2 and http/1.1.
  static std::pair<std::shared_ptr<HTTPSTransport>, std::shared_ptr<testing::CountingDialer>>
  Counted(uint16_t port, Strings alpn = {}, std::string path = "/dns-query") {
    auto ctx = TrustingContext(cert_);
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "dns.test";
    o.alpn = alpn.empty() ? Strings{"h2", "http/1.1"} : alpn;
    auto config = common::tls::NewClient(ctx, "127.0.0.1", o);
    EXPECT_TRUE(config) << config.error().Message();
    auto dialer = std::make_shared<testing::CountingDialer>(NewDirectDialer());
    auto t =
        NewHTTPSRaw({"https", "h"}, nullptr, dialer,
                    "https://dns.test:" + std::to_string(port) + path, {}, Loopback(port), *config);
    return {t, dialer};
  }
};

// Builds the transport through the registry instead of a constructor, so the registration of
// "https" is covered along with the exchange.
TEST_F(HTTPSTransportTest, AnswersOverHTTP2) {
  auto registry = NewTransportRegistry();
  RegisterTransports(*registry);
  struct Server {
    std::string name;
    uint16_t port;
  };
  const Server servers[] = {{"dnsdist", dnsdist_->Port()}, {"unbound", ports_.https}};
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    auto [value, found] = registry->CreateOptions("https");
    ASSERT_TRUE(found);
    // The pointer leads into value, so filling *o in place changes what CreateDNSTransport
    // receives below.
    auto* o = value.As<option::RemoteHTTPSDNSServerOptions>();
    ASSERT_NE(o, nullptr);
    *o = Options(s.port);
    auto made =
        registry->CreateDNSTransport(TrustingContext(cert_), nullptr, "doh", "https", value);
    ASSERT_TRUE(made) << made.error().Message();
    auto& t = dynamic_cast<HTTPSTransport&>(**made);
    EXPECT_EQ(t.Type(), "https");
    ASSERT_TRUE(t.Start(StartStage::kStart));
    for (const auto& c : Cases()) {
      SCOPED_TRACE(c.name);
      auto reply = Ask(t, Query(c.name, c.type));
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ((*reply)->rcode, c.rcode);
      EXPECT_EQ(Answers(**reply), c.answers);
      // Every request goes out with id 0; the server answers under it.
      EXPECT_EQ((*reply)->id, 0);
    }
    EXPECT_FALSE(t.Wrapper()->FallenBack());
    ASSERT_TRUE(t.Close());
    EXPECT_TRUE(Ask(t, Query("a.test.", kit::dns::kTypeA)));
  }
}

TEST_F(HTTPSTransportTest, QueriesShareOneHTTP2Connection) {
  auto [t, dialer] = Counted(dnsdist_->Port());
  // This first query brings the connection up. The 16 that follow start together and must all
  // travel on it, so the count stays at 1; without this step they could race to dial.
  ASSERT_TRUE(Ask(*t, Query("a.test.", kit::dns::kTypeA)));
  EXPECT_EQ(AskTogether(*t, 16), Strings(16, "192.0.2.1"));
  EXPECT_EQ(dialer->dials, 1);
  EXPECT_FALSE(t->Wrapper()->FallenBack());
}

TEST_F(HTTPSTransportTest, ServerNotChoosingHTTP2MovesTheTransportToHTTP1) {
  // Offering only http/1.1 leaves dnsdist no way to choose HTTP/2, which forces the fallback from
  // the client side.
  auto [t, dialer] = Counted(dnsdist_->Port(), {"http/1.1"});
  auto first = Ask(*t, Query("a.test.", kit::dns::kTypeA), nullptr, 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Answers(**first), Strings{"192.0.2.1"});
  // The HTTP/2 attempt was closed after its handshake and the query went over HTTP/1.1.
  EXPECT_EQ(dialer->dials, 2);
  EXPECT_TRUE(t->Wrapper()->FallenBack());
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto reply = Ask(*t, Query(c.name, c.type), nullptr, 0);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ((*reply)->rcode, c.rcode);
    EXPECT_EQ(Answers(**reply), c.answers);
  }
  // Kept alive (on the loop that dialed it), and a reset client stays on HTTP/1.1.
  EXPECT_EQ(dialer->dials, 2);
  ASSERT_TRUE(t->Close());
  // The replacement client shares the fallback flag. Were it lost, the next query would try HTTP/2
  // first and the count would go from 2 to 4; with it, one HTTP/1.1 connection is dialed and the
  // count is 3.
  EXPECT_TRUE(t->Wrapper()->FallenBack());
  ASSERT_TRUE(Ask(*t, Query("a.test.", kit::dns::kTypeA), nullptr, 0));
  EXPECT_EQ(dialer->dials, 3);
}

TEST_F(HTTPSTransportTest, NonOKStatusFails) {
  struct Case {
    std::string name;
    uint16_t port;
    Strings alpn;
    std::string error;
  };
  // HTTP/2 carries no reason phrase, so the words after 404 are supplied on the client side there,
  // while over HTTP/1.1 they come from the server. The same path therefore gives two messages.
  const Case cases[] = {
      {"HTTP/2", dnsdist_->Port(), {}, "unexpected status: 404 Not Found"},
      {"HTTP/1.1", dnsdist_->Port(), {"http/1.1"}, "unexpected status: 404 File Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, dialer] = Counted(c.port, c.alpn, "/elsewhere");
    auto reply = Ask(*t, Query("a.test.", kit::dns::kTypeA));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message(), c.error);
  }
}

TEST_F(HTTPSTransportTest, BuildsTheURLFromTheOptions) {
  struct Case {
    std::string name;
    std::function<void(option::RemoteHTTPSDNSServerOptions&)> change;
    std::string url;  // or the construction error
    Strings headers;  // name=value
  };
  const Case cases[] = {
      {"port 0 is 443 and the path defaults",
       [](auto& o) { o.remote_tls.remote.address.server_port = 0; },
       "https://dns.test/dns-query",
       {}},
      {"port 443 is left out",
       [](auto& o) { o.remote_tls.remote.address.server_port = 443; },
       "https://dns.test/dns-query",
       {}},
      {"other ports are written",
       [](auto& o) { o.remote_tls.remote.address.server_port = 8443; },
       "https://dns.test:8443/dns-query",
       {}},
      {"IPv6 server without a name",
       [](auto& o) {
         o.remote_tls.remote.address.server = "::1";
         o.remote_tls.remote.address.server_port = 8443;
         // With no TLS name the server address becomes the URL's host, and an IPv6 address needs
         // brackets there to keep its colons apart from the port.
         o.remote_tls.tls.tls->server_name = "";
       },
       "https://[::1]:8443/dns-query",
       {}},
      {"own path", [](auto& o) { o.path = "/resolve"; }, "https://dns.test:8443/resolve", {}},
      {"Host header",
       [](auto& o) {
         // The Host entry is matched whatever its case, replaces dns.test in the URL and is taken
         // out of the headers, so X-Client alone remains.
         o.headers = {{"host", {"doh.test"}}, {"X-Client", {"qv"}}};
       },
       "https://doh.test:8443/dns-query",
       {"X-Client=qv"}},
      {"empty server",
       [](auto& o) { o.remote_tls.remote.address.server = ""; },
       "invalid server address: :8443",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options(8443);
    c.change(o);
    auto t = NewHTTPS(Context::Background(), nullptr, "h", o);
    // For a case that expects an error, url holds the message. An unexpected failure still shows
    // up, since its text does not match the expected URL.
    if (!t) {
      EXPECT_EQ(t.error().Message(), c.url);
      continue;
    }
    EXPECT_EQ((*t)->Destination(), c.url);
    Strings headers;
    for (const auto& [name, value] : (*t)->Headers().Fields())
      headers.push_back(name + "=" + value);
    EXPECT_EQ(headers, c.headers);
  }
}

TEST_F(HTTPSTransportTest, HostHeaderNamesTheURLButTheConnectionGoesToTheServer) {
  auto o = Options(dnsdist_->Port());
  o.headers = {{"Host", {"dns.test"}}};
  // Clearing the TLS name leaves the Host header as the only source of dns.test. The context
  // carries no trusted certificate here, so insecure turns verification off.
  o.remote_tls.tls.tls->server_name = "";
  o.remote_tls.tls.tls->insecure = true;
  auto t = NewHTTPS(Context::Background(), nullptr, "h", o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Destination(),
            "https://dns.test:" + std::to_string(dnsdist_->Port()) + "/dns-query");
  auto reply = Ask(**t, Query("a.test.", kit::dns::kTypeA));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(Answers(**reply), Strings{"192.0.2.1"});
}

TEST_F(HTTPSTransportTest, DeadlineFailuresResetTheClientOncePerRound) {
  // A TLS server that chooses HTTP/2 and then says nothing.
  auto silent = StartSilentServer("h2");
  ASSERT_TRUE(silent);
  auto [t, dialer] = Counted(silent->Port());
  // Holding the old wrapper keeps its address from being reused, so the pointer comparison below
  // really shows a new object.
  auto before = t->Wrapper();
  // Two queries that started together both run into their deadline: one reset.
  auto ctx = kit::async::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto results = AskTogether(*t, 2, ctx);
  EXPECT_EQ(results, Strings(2, "context deadline exceeded"));
  EXPECT_EQ(t->Resets(), 1u);
  EXPECT_NE(t->Wrapper(), before);
  EXPECT_FALSE(t->Wrapper()->FallenBack());
  // A later one that fails the same way resets again.
  auto later = kit::async::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  // The first context has expired, hence a new one. This query starts after the reset, so its
  // failure belongs to a new round: 1 + 1 = 2.
  EXPECT_FALSE(Ask(*t, Query("a.test.", kit::dns::kTypeA), later));
  EXPECT_EQ(t->Resets(), 2u);
}

}  // namespace
}  // namespace pelorix::dns::transport
