// Test servers for the TLS and HTTPS transports: a certificate for "dns.test" made with the
// openssl tool, unbound answering a small zone over TLS and over HTTPS (HTTP/2 only), and
// dnsdist answering over HTTPS (HTTP/2 and HTTP/1.1) from that unbound. The certificate is
// trusted only through a certificate store in the context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/dns/msg.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/certificate/store.h"
#include "pelorix/dns/transport/dialer.h"
#include "pelorix/log/log.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/unbound.h"

namespace pelorix::dns::transport::testing {

using kit::async::Context;
using Strings = std::vector<std::string>;

// Counts the stream dials that pass through it.
class CountingDialer final : public DNSDialer {
 public:
  explicit CountingDialer(DNSDialerPtr inner) : inner_(std::move(inner)) {}
  Task<kit::Result<kit::net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                   adapter::Socksaddr destination) override {
    ++dials;
    co_return co_await inner_->DialContext(ctx, network, destination);
  }
  Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                          adapter::Socksaddr destination) override {
    co_return co_await inner_->ListenPacket(ctx, destination);
  }
  std::atomic<int> dials{0};

 private:
  DNSDialerPtr inner_;
};

inline std::string BigTXT() {
  std::string out;
  for (int i = 0; i < 5; ++i) out += " \"" + std::string(200, 'x') + std::to_string(i) + "\"";
  return out;
}

// The ports of one unbound; 0 means "pick a free one".
struct UnboundPorts {
  uint16_t tls = 0;
  uint16_t https = 0;
  uint16_t plain = 0;
};

class SecurePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = qv::testing::TempDir::Create("qv-dns-secure");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<qv::testing::TempDir>(std::move(*d));
    for (const auto& [name, cn] : {std::pair<std::string, std::string>{"", "dns.test"},
                                   std::pair<std::string, std::string>{"other-", "other.test"}}) {
      auto made = qv::testing::RunChecked(
          {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=DNS:" + cn,
           "-keyout", *dir_ / (name + "key.pem"), "-out", *dir_ / (name + "cert.pem")});
      ASSERT_TRUE(made) << made.error().Message();
    }
    cert_ = ReadFile(*dir_ / "cert.pem");
    other_cert_ = ReadFile(*dir_ / "other-cert.pem");
    unbound_ = StartUnbound(ports_);
    ASSERT_TRUE(unbound_);

    auto plain_dnsdist = qv::testing::FreeUdpPort();
    ASSERT_TRUE(plain_dnsdist);
    qv::testing::PeerOptions o;
    o.program = "/usr/bin/dnsdist";
    o.args = {"--supervised", "--disable-syslog", "-C", "{config}"};
    o.config_name = "dnsdist.conf";
    o.config = "setLocal(\"127.0.0.1:" + std::to_string(*plain_dnsdist) + "\")\n" +
               "setSecurityPollSuffix(\"\")\n" +
               "newServer({address=\"127.0.0.1:" + std::to_string(ports_.plain) +
               "\", checkName=\"a.test.\"})\n" + "addDOHLocal(\"127.0.0.1:{port}\", \"" +
               (*dir_ / "cert.pem") + "\", \"" + (*dir_ / "key.pem") + "\", \"/dns-query\")\n";
    auto peer = qv::testing::Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    dnsdist_ = std::move(*peer);
    // dnsdist sends queries on only once its health check has found the backend up.
    for (int i = 0; i < 200 && dnsdist_->Log().find("as 'up'") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(dnsdist_->Log().find("as 'up'"), std::string::npos) << dnsdist_->Log();
  }
  static void TearDownTestSuite() {
    dnsdist_.reset();
    unbound_.reset();
    dir_.reset();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // unbound with DNS over TLS, DNS over HTTPS (HTTP/2 only) and plain DNS; ports left 0 are
  // picked and written back, so that a restart can use the same ones.
  static std::unique_ptr<qv::testing::Peer> StartUnbound(UnboundPorts& ports) {
    if (ports.https == 0) {
      auto https = qv::testing::FreeTcpPort();
      if (!https) return nullptr;
      ports.https = *https;
    }
    if (ports.plain == 0) {
      auto plain = qv::testing::FreeUdpPort();
      if (!plain) return nullptr;
      ports.plain = *plain;
    }
    const uint16_t https_port = ports.https;
    const uint16_t plain_port = ports.plain;
    qv::testing::UnboundSetup u;
    u.interfaces = {"127.0.0.1@{port}", "127.0.0.1@" + std::to_string(https_port),
                    "127.0.0.1@" + std::to_string(plain_port)};
    u.server_lines = {
        "tls-port: {port}",
        // Room for the pool tests' ten concurrent connections: near its default limit of ten
        // unbound shortens the idle time of busy connections and closes them under load.
        "incoming-num-tcp: 64",
        "https-port: " + std::to_string(https_port),
        "tls-service-key: \"" + (*dir_ / "key.pem") + "\"",
        "tls-service-pem: \"" + (*dir_ / "cert.pem") + "\"",
        R"(http-endpoint: "/dns-query")",
        R"(local-zone: "test." static)",
        R"(local-data: "a.test. 300 IN A 192.0.2.1")",
        R"(local-data: "a.test. 300 IN AAAA 2001:db8::1")",
        R"(local-data: "mx.test. 300 IN MX 10 mail.test.")",
        "local-data: 'big.test. 300 IN TXT" + BigTXT() + "'",
    };
    auto o = qv::testing::UnboundOptions(u);
    o.port = ports.tls;
    auto peer = qv::testing::Peer::Start(o);
    EXPECT_TRUE(peer) << peer.error().Message();
    if (!peer) return nullptr;
    ports.tls = (*peer)->Port();
    return std::move(*peer);
  }

  // A context whose certificate store trusts `pem` only (the store lives as long as the
  // context is used; tests keep it in `stores_`).
  static ContextPtr TrustingContext(const std::string& pem,
                                    ContextPtr parent = Context::Background()) {
    option::CertificateOptions o;
    o.store = "none";
    o.certificate = {pem};
    auto store = common::certificate::Store::New(parent, log::NopFactory()->Logger(), o);
    EXPECT_TRUE(store) << store.error().Message();
    if (!store) return parent;
    stores_.push_back(*store);
    auto services = std::make_shared<adapter::Services>(*adapter::ServicesOf(parent));
    services->certificates = *store;
    return adapter::WithServices(parent, std::move(services));
  }

  static DNSMsgPtr Query(std::string name, uint16_t type, uint16_t id = 1234) {
    auto m = std::make_shared<kit::dns::Msg>();
    m->id = id;
    m->recursion_desired = true;
    m->question.push_back({std::move(name), type, kit::dns::kClassIN});
    return m;
  }

  // One query, on the runtime's loop `loop` when given (else any).
  static kit::Result<DNSMsgPtr> Ask(adapter::DNSTransport& t, DNSMsgPtr q, ContextPtr ctx = nullptr,
                                    std::optional<size_t> loop = {}) {
    if (!ctx) ctx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(10));
    std::optional<kit::async::Executor> ex;
    if (loop) ex = kit::async::Runtime::Global().ExecutorAt(*loop);
    return kit::async::RunSync(
        Context::Background(),
        [&]() -> Task<kit::Result<DNSMsgPtr>> { co_return co_await t.Exchange(ctx, q); }, ex);
  }

  // A TLS server with the test certificate that accepts connections and never answers;
  // `alpn` is the protocol it chooses, if any.
  static std::unique_ptr<qv::testing::Peer> StartSilentServer(const std::string& alpn = "") {
    qv::testing::PeerOptions o;
    o.program = "/bin/sh";
    // Its input stays open, so that it keeps the connections open.
    o.args = {"-c", "sleep 3600 | exec openssl s_server -accept 127.0.0.1:{port} -cert " +
                        (*dir_ / "cert.pem") + " -key " + (*dir_ / "key.pem") +
                        (alpn.empty() ? "" : " -alpn " + alpn) + " -quiet"};
    auto peer = qv::testing::Peer::Start(o);
    EXPECT_TRUE(peer) << peer.error().Message();
    return peer ? std::move(*peer) : nullptr;
  }

  // Runs `n` queries for a.test at once; their answers or error texts.
  static Strings AskTogether(adapter::DNSTransport& t, int n, ContextPtr ctx = nullptr) {
    if (!ctx) ctx = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto results = kit::async::RunSync(Context::Background(), [&]() -> Task<kit::Result<Strings>> {
      auto ex = co_await boost::asio::this_coro::executor;
      Strings out(n);
      auto group = std::make_shared<kit::async::Channel<int>>(n);
      for (int i = 0; i < n; ++i) {
        kit::async::Spawn(
            ex,
            [](adapter::DNSTransport* t, ContextPtr ctx, DNSMsgPtr q, std::string* slot,
               std::shared_ptr<kit::async::Channel<int>> done) -> Task<void> {
              auto r = co_await t->Exchange(ctx, q);
              *slot = r ? Answers(**r).at(0) : r.error().Message();
              done->TryPush(1);
            }(&t, ctx, Query("a.test.", kit::dns::kTypeA), &out[i], group));
      }
      auto wait = kit::async::WithTimeout(Context::Background(), std::chrono::seconds(30));
      for (int i = 0; i < n; ++i) KIT_CO_TRY(co_await group->Pop(wait));
      co_return out;
    });
    EXPECT_TRUE(results) << results.error().Message();
    return results ? *results : Strings{};
  }

  static Strings Answers(const kit::dns::Msg& m) {
    Strings out;
    for (const auto& rr : m.answer) {
      if (auto* a = rr.As<kit::dns::RdataA>()) {
        out.push_back(kit::net::IpAddr(boost::asio::ip::address_v4(a->addr)).ToString());
      } else if (auto* a6 = rr.As<kit::dns::RdataAAAA>()) {
        out.push_back(kit::net::IpAddr(boost::asio::ip::address_v6(a6->addr)).ToString());
      } else if (auto* mx = rr.As<kit::dns::RdataMX>()) {
        out.push_back(mx->exchange);
      } else if (auto* txt = rr.As<kit::dns::RdataTXT>()) {
        out.push_back(std::to_string(txt->strings.size()) + " strings");
      }
    }
    return out;
  }

  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    Strings answers;
  };
  static std::vector<Case> Cases() {
    return {
        {"a.test.", kit::dns::kTypeA, 0, {"192.0.2.1"}},
        {"A.TEST.", kit::dns::kTypeAAAA, 0, {"2001:db8::1"}},
        {"mx.test.", kit::dns::kTypeMX, 0, {"mail.test."}},
        {"nx.test.", kit::dns::kTypeA, 3, {}},
        {"big.test.", kit::dns::kTypeTXT, 0, {"5 strings"}},
    };
  }

  static kit::net::Socksaddr Loopback(uint16_t port) {
    return kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), port);
  }

  static inline std::unique_ptr<qv::testing::TempDir> dir_;
  static inline std::string cert_;
  static inline std::string other_cert_;
  static inline std::unique_ptr<qv::testing::Peer> unbound_;
  static inline std::unique_ptr<qv::testing::Peer> dnsdist_;
  static inline UnboundPorts ports_;
  static inline std::vector<std::shared_ptr<common::certificate::Store>> stores_;
};

}  // namespace pelorix::dns::transport::testing
