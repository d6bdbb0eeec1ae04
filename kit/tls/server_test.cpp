// The engine's TLS 1.3 server against the system's OpenSSL as the client: every key type and
// suite, ALPN, key updates and the end of the stream, and the hellos it refuses.
#include "kit/tls/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/crypto/hpke.h"
#include "kit/http/tls_client.h"
#include "kit/net/tcp.h"
#include "kit/tls/client.h"
#include "kit/tls/test_util.h"
#include "tests/support/command.h"
#include "tests/support/join.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace kit::tls {
namespace {

using qv::testing::RunChecked;
using qv::testing::TempDir;

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = TempDir::Create("tls-server");
    ASSERT_TRUE(d);
    dir_ = new TempDir(std::move(*d));
    for (const auto& [name, key] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"ec", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}},
             {"rsa", {"rsa:2048"}},
             {"ed", {"ed25519"}}}) {
      std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey"};
      argv.insert(argv.end(), key.begin(), key.end());
      for (const std::string& a : std::vector<std::string>{
               "-nodes", "-days", "2", "-subj", "/CN=server.test", "-addext",
               "subjectAltName=DNS:server.test,DNS:public.test,DNS:secret.test", "-keyout",
               Path(name + ".key"), "-out", Path(name + ".pem")}) {
        argv.push_back(a);
      }
      auto r = RunChecked(argv);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir_ / name; }

  static std::shared_ptr<ServerConfig> Config(const std::string& name) {
    auto c = qv::testing::TlsServerConfigFromFiles(Path(name + ".pem"), Path(name + ".key"));
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return std::make_shared<ServerConfig>();
    }
    return *c;
  }

  struct Outcome {
    std::string server_error;  // empty on success
    std::string server_read;   // what the server read before the end of the stream
    std::string client_read;
    std::string client_alpn;
    bool client_handshake = false;
  };

  // Our server on loopback, one connection from an OpenSSL client that trusts the leaf named
  // `name`, shakes hands, writes "hello", asks for a key update, writes "again", reads the echo
  // and closes. `setup` adjusts the client's context.
  static Outcome Run(std::shared_ptr<ServerConfig> config, const std::string& name,
                     const std::function<void(SSL_CTX*)>& setup) {
    Outcome out;
    auto ctx = async::Context::Background();
    std::thread client;
    auto st = async::RunSync(ctx, [&]() -> async::Task<Status> {
      auto ex = co_await boost::asio::this_coro::executor;
      KIT_CO_ASSIGN_OR_RETURN(auto listener,
                              net::ListenTcp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0)));
      const uint16_t port = listener->Addr().Port();
      client = std::thread([&out, port, name, setup] {
        SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(sctx, Path(name + ".pem").c_str(), nullptr);
        SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
        static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
        SSL_CTX_set_alpn_protos(sctx, kAlpn, sizeof kAlpn - 1);
        if (setup) setup(sctx);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        SSL* ssl = SSL_new(sctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "server.test");
        SSL_set1_host(ssl, "server.test");
        if (SSL_connect(ssl) == 1) {
          out.client_handshake = true;
          const unsigned char* p = nullptr;
          unsigned int len = 0;
          SSL_get0_alpn_selected(ssl, &p, &len);
          out.client_alpn.assign(reinterpret_cast<const char*>(p), len);
          char buf[64];
          SSL_write(ssl, "hello", 5);
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) out.client_read.append(buf, n);
          SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          SSL_write(ssl, "again", 5);
          n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) out.client_read.append(buf, n);
          SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(sctx);
      });
      KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await listener->Accept());
      auto tls = co_await ServerHandshake(ctx, raw, {}, {}, config);
      if (!tls) {
        out.server_error = tls.error().Message();
        co_return Ok();
      }
      std::array<std::byte, 64> buf;
      for (;;) {
        auto n = co_await (*tls)->Read(buf);
        if (!n) break;
        std::string got(reinterpret_cast<const char*>(buf.data()), *n);
        out.server_read += got;
        for (auto& c : got) c = static_cast<char>(std::toupper(c));
        KIT_CO_TRY(co_await (*tls)->Write(std::as_bytes(std::span(got))));
      }
      (*tls)->Close();
      co_return Ok();
    });
    if (client.joinable()) client.join();
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  static inline TempDir* dir_ = nullptr;
};

TEST_F(ServerTest, EveryKeyAndSuite) {
  struct Case {
    std::string key, suite;
  };
  for (const Case& c : {Case{"ec", "TLS_AES_128_GCM_SHA256"}, Case{"rsa", "TLS_AES_256_GCM_SHA384"},
                        Case{"ed", "TLS_CHACHA20_POLY1305_SHA256"}}) {
    auto config = Config(c.key);
    config->alpn = {"http/1.1", "h2"};
    Outcome o =
        Run(config, c.key, [&](SSL_CTX* s) { SSL_CTX_set_ciphersuites(s, c.suite.c_str()); });
    EXPECT_EQ(o.server_error, "") << c.key;
    EXPECT_TRUE(o.client_handshake) << c.key;
    // The server's preference wins among the protocols the client offers.
    EXPECT_EQ(o.client_alpn, "http/1.1") << c.key;
    EXPECT_EQ(o.server_read, "helloagain") << c.key;
    EXPECT_EQ(o.client_read, "HELLOAGAIN") << c.key;
  }
}

TEST_F(ServerTest, RefusedHellos) {
  struct Case {
    std::string name;
    std::function<void(SSL_CTX*)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"TLS 1.2 only", [](SSL_CTX* s) { SSL_CTX_set_max_proto_version(s, TLS1_2_VERSION); },
       "tls: client offered only unsupported versions"},
      {"no common suite", [](SSL_CTX* s) { SSL_CTX_set_ciphersuites(s, "TLS_AES_128_CCM_SHA256"); },
       "tls: no cipher suite supported by both client and server"},
      {"no usable key share", [](SSL_CTX* s) { SSL_CTX_set1_groups_list(s, "P-384"); },
       "tls: no key share for a supported group"},
      {"no RSA-PSS", [](SSL_CTX* s) { SSL_CTX_set1_sigalgs_list(s, "ECDSA+SHA256"); },
       "tls: peer doesn't support the certificate's signature algorithm"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(Config("rsa"), "rsa", c.setup);
    EXPECT_EQ(o.server_error, c.error) << c.name;
    EXPECT_FALSE(o.client_handshake) << c.name;
  }
}

// Serves one connection: echoes its first read. The caller waits for it (`error` is its own).
async::Task<Status> EchoOnce(net::TcpListenerPtr listener, std::shared_ptr<ServerConfig> config,
                             std::string& error) {
  KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await listener->Accept());
  auto tls = co_await ServerHandshake(async::Context::Background(), raw, {}, {}, config);
  if (!tls) {
    error = tls.error().Message();
    co_return Ok();
  }
  std::array<std::byte, 16> buf;
  auto n = co_await (*tls)->Read(buf);
  if (n) (void)co_await (*tls)->Write(std::span(buf).first(*n));
  (*tls)->Close();
  co_return Ok();
}

// Serves one connection of `client` with `server` on loopback and returns when both have
// ended, so that what the server wrote may be read afterwards.
Status AgainstServer(const std::function<async::Task<Status>(net::TcpListenerPtr)>& server,
                     const std::function<async::Task<Status>(net::Socksaddr)>& client) {
  auto ctx = async::Context::Background();
  return async::RunSync(ctx, [&]() -> async::Task<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    KIT_CO_ASSIGN_OR_RETURN(auto listener,
                            net::ListenTcp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0)));
    async::TaskGroup serving;
    KIT_CO_TRY(co_await serving.Spawn(server(listener)));
    const Status st = co_await client(listener->Addr());
    listener->Close();  // ends an accept no client came to
    KIT_CO_TRY(co_await qv::testing::Join(serving));
    co_return st;
  });
}

// Our client on `addr` as `cc` says: writes `send` (unless empty) and reads one answer. A failed
// handshake is not an error of the exchange: its message goes to `error`.
async::Task<Status> Ask(net::Socksaddr addr, std::shared_ptr<ClientConfig> cc, std::string send,
                        std::string& error, std::string& answer) {
  auto ctx = async::Context::Background();
  KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await net::DialTcp(ctx, addr));
  auto conn = co_await Handshake(ctx, raw, cc);
  if (!conn) {
    error = conn.error().Message();
    co_return Ok();
  }
  if (!send.empty()) KIT_CO_TRY(co_await (*conn)->Write(std::as_bytes(std::span(send))));
  std::array<std::byte, 64> buf;
  KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await (*conn)->Read(buf));
  answer.assign(reinterpret_cast<const char*>(buf.data()), n);
  (*conn)->Close();
  co_return Ok();
}

// Our own client: the server's Ed25519 signature is taken only when the client accepts that
// scheme beyond its hello, and the server signs with it only when told to.
TEST_F(ServerTest, UnofferedSchemeForOurClient) {
  for (bool sign_unoffered : {false, true}) {
    auto config = Config("ed");
    config->sign_unoffered_scheme = sign_unoffered;
    std::string server_error, client_error, echoed;
    auto cc = std::make_shared<ClientConfig>();
    cc->server_name = "server.test";
    cc->insecure = true;  // the self-signed leaf is not in the system's roots
    cc->extra_signature_schemes = {0x0807};
    const Status st = AgainstServer(
        [&](net::TcpListenerPtr l) { return EchoOnce(l, config, server_error); },
        [&](net::Socksaddr addr) { return Ask(addr, cc, "ping", client_error, echoed); });
    ASSERT_TRUE(st) << st.error().Message();
    if (sign_unoffered) {
      EXPECT_EQ(echoed, "ping") << client_error << server_error;
    } else {
      EXPECT_EQ(server_error, "tls: peer doesn't support the certificate's signature algorithm");
      EXPECT_NE(client_error, "");
    }
  }
}

// A HelloRetryRequest when the client shared no key for the group the server takes: the system
// OpenSSL client sends an X25519 share and lists P-256.
TEST_F(ServerTest, HelloRetryRequestForAnotherGroup) {
  auto config = Config("ec");
  config->groups = {0x0017};
  Outcome o = Run(config, "ec", [](SSL_CTX* s) { SSL_CTX_set1_groups_list(s, "X25519:P-256"); });
  EXPECT_EQ(o.server_error, "");
  EXPECT_TRUE(o.client_handshake);
  EXPECT_EQ(o.client_read, "HELLOAGAIN");
}

// An ECHConfigList of one X25519 configuration (id `id`, HKDF-SHA256, AES-128-GCM).
std::vector<uint8_t> OneConfig(uint8_t id, std::span<const uint8_t> public_key,
                               const std::string& public_name) {
  std::vector<uint8_t> c = {id, 0x00, 0x20, 0x00, 32};
  c.insert(c.end(), public_key.begin(), public_key.end());
  c.insert(c.end(),
           {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0, static_cast<uint8_t>(public_name.size())});
  c.insert(c.end(), public_name.begin(), public_name.end());
  c.insert(c.end(), {0, 0});
  std::vector<uint8_t> config = {0xfe, 0x0d, static_cast<uint8_t>(c.size() >> 8),
                                 static_cast<uint8_t>(c.size())};
  config.insert(config.end(), c.begin(), c.end());
  return config;
}
std::vector<uint8_t> ListOf(const std::vector<uint8_t>& config) {
  std::vector<uint8_t> list = {static_cast<uint8_t>(config.size() >> 8),
                               static_cast<uint8_t>(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

// Serves one connection and answers with the server name it saw and whether it took the inner
// hello. The caller waits for it (`error` is its own).
async::Task<Status> NameOnce(net::TcpListenerPtr listener, std::shared_ptr<ServerConfig> config,
                             std::string& error) {
  KIT_CO_ASSIGN_OR_RETURN(auto raw, co_await listener->Accept());
  auto tls = co_await ServerHandshake(async::Context::Background(), raw, {}, {}, config);
  if (!tls) {
    error = tls.error().Message();
    co_return Ok();
  }
  const ConnectionState* st = StateOf(**tls);
  std::string line = st->server_name + (st->ech_accepted ? " inner" : " outer");
  (void)co_await (*tls)->Write(std::as_bytes(std::span(line)));
  std::array<std::byte, 16> buf;
  (void)co_await (*tls)->Read(buf);
  (*tls)->Close();
  co_return Ok();
}

// The server opens Encrypted Client Hello with its own keys, also across a HelloRetryRequest,
// and answers a hello sealed to a key it does not have on the outer hello, with retry
// configurations that the client can use next.
TEST_F(ServerTest, EncryptedClientHelloWithKeys) {
  auto key = crypto::hpke::GenerateKeyPair();
  auto stale = crypto::hpke::GenerateKeyPair();
  ASSERT_TRUE(key && stale);
  const auto config = OneConfig(3, key->public_key, "public.test");
  const auto retry_list = ListOf(config);
  auto roots = http::TlsRootsFromPem(ReadFile(Path("ec.pem")));
  ASSERT_TRUE(roots) << roots.error().Message();
  struct Case {
    std::string name;
    std::vector<uint8_t> list;
    std::vector<uint16_t> groups;
    std::string answer;
    bool rejected;
  };
  const Case cases[] = {
      {"accepted", retry_list, {}, "secret.test inner", false},
      {"accepted after HelloRetryRequest", retry_list, {0x0017}, "secret.test inner", false},
      {"stale config", ListOf(OneConfig(3, stale->public_key, "public.test")), {}, "", true},
      {"stale config and HelloRetryRequest",
       ListOf(OneConfig(9, stale->public_key, "public.test")),
       {0x0017},
       "",
       true},
  };
  for (const auto& c : cases) {
    auto server = Config("ec");
    server->ech_keys = {EchServerKey{config, key->private_key}};
    server->ech_retry_configs = retry_list;
    server->groups = c.groups;
    std::string server_error, client_error, answer;
    std::vector<uint8_t> retry;
    bool told = false;
    auto cc = std::make_shared<ClientConfig>();
    cc->server_name = cc->verify_name = "secret.test";
    cc->roots = *roots;
    cc->ech_config_list = c.list;
    cc->ech_rejected = [&](std::span<const uint8_t> r) {
      told = true;
      retry.assign(r.begin(), r.end());
    };
    const Status st =
        AgainstServer([&](net::TcpListenerPtr l) { return NameOnce(l, server, server_error); },
                      [&](net::Socksaddr addr) { return Ask(addr, cc, "", client_error, answer); });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(answer, c.answer) << c.name << ": " << client_error << " / " << server_error;
    if (c.rejected) {
      EXPECT_EQ(client_error, "tls: server rejected ECH") << c.name;
      EXPECT_TRUE(told) << c.name;
      EXPECT_EQ(retry, retry_list) << c.name;
    } else {
      EXPECT_EQ(client_error, "") << c.name;
      EXPECT_FALSE(told) << c.name;
    }
  }
}

}  // namespace
}  // namespace kit::tls
