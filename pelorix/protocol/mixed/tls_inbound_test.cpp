// The mixed and http inbounds as TLS servers: curl (HTTPS proxy) and openssl s_client through
// them against nginx, the construction errors, generated certificates per server name, and the
// certificate reload when the files change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pelorix/common/tls/server.h"
#include "pelorix/protocol/http/http.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "tests/support/command.h"
#include "tests/support/proxy_inbounds.h"

namespace pelorix::protocol::mixed {
namespace {

using pelorix::testing::NginxFixture;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string CertsDir() { return fs::path(NginxFixture::CA()).parent_path().string(); }

// The local proxy fixture, with the inbounds started as TLS servers.
class TlsInboundTest : public testing::ProxyInboundTest {
 protected:
  std::shared_ptr<Inbound> Start(const std::string& type, option::InboundTLSOptions tls) {
    return StartInbound(type, {}, std::move(tls));
  }

  // The subject of the certificate the server at `port` shows for `name`.
  static std::string Subject(uint16_t port, const std::string& name) {
    auto r = qv::testing::RunCommand(
        {"sh", "-c",
         fmt::format("openssl s_client -connect 127.0.0.1:{} -servername {} </dev/null 2>&1 | "
                     "grep '^subject='",
                     port, name)});
    return r ? r->output : r.error().Message();
  }
};

option::InboundTLSOptions FromFiles(std::string cert, std::string key) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.certificate_path = std::move(cert);
  o.key_path = std::move(key);
  return o;
}

TEST_F(TlsInboundTest, CurlAndOpenSslThroughTheTlsProxy) {
  const std::string d = CertsDir();
  const std::string want = NginxFixture::Sha256(NginxFixture::BigPath());
  for (const char* type : {"mixed", "http"}) {
    SCOPED_TRACE(type);
    auto in = Start(type, FromFiles(d + "/srv.pem", d + "/srv.key"));
    ASSERT_TRUE(in);
    const uint16_t port = in->Addr().Port();
    const std::string out = (out_->Path() / "out.bin").string();
    // An HTTPS proxy, verified against the test CA, for plain HTTP and for CONNECT.
    for (const std::string& url :
         {fmt::format("http://127.0.0.1:{}/big.bin", NginxFixture::Port()),
          fmt::format("https://test.example:{}/big.bin", NginxFixture::TlsPort())}) {
      SCOPED_TRACE(url);
      fs::remove(out);
      auto r = qv::testing::RunCommand(
          {"curl", "-sS", "--fail", "--noproxy", "", "-x", fmt::format("https://test.example:{}", port),
           "--proxy-cacert", NginxFixture::CA(), "--cacert", NginxFixture::CA(), "--resolve",
           fmt::format("test.example:{}:127.0.0.1", port), "--resolve",
           fmt::format("test.example:{}:127.0.0.1", NginxFixture::TlsPort()), "-o", out, url});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 0) << r->output;
      EXPECT_EQ(NginxFixture::Sha256(out), want);
    }
    // A proxy request written by hand over openssl s_client.
    auto r = qv::testing::RunCommand(
        {"sh", "-c",
         fmt::format("printf 'GET http://127.0.0.1:{0}/echo HTTP/1.1\\r\\nHost: 127.0.0.1:{0}\\r\\n"
                     "Connection: close\\r\\n\\r\\n' | openssl s_client -quiet -verify_return_error "
                     "-CAfile {1} -servername test.example -connect 127.0.0.1:{2} 2>&1",
                     NginxFixture::Port(), NginxFixture::CA(), port)});
    ASSERT_TRUE(r);
    EXPECT_NE(r->output.find("200 OK"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("GET /echo"), std::string::npos) << r->output;
    // A client that does not speak TLS gets nothing back, and the inbound goes on serving.
    auto plain = qv::testing::RunCommand({"curl", "-sS", "--max-time", "5", "--noproxy", "", "-x",
                                          fmt::format("http://127.0.0.1:{}", port),
                                          fmt::format("http://127.0.0.1:{}/echo",
                                                      NginxFixture::Port())});
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->exit_code, 0) << plain->output;
    EXPECT_NE(Subject(port, "test.example").find("test.example"), std::string::npos);
  }
}

TEST_F(TlsInboundTest, ConstructionErrors) {
  const std::string d = CertsDir();
  const std::string cert = ReadAll(d + "/srv.pem"), key = ReadAll(d + "/srv.key");
  const std::string ca_key = ReadAll(d + "/ca.key");
  struct Case {
    std::string name;
    std::function<void(option::InboundTLSOptions&)> set;
    std::string error;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, "missing certificate"},
      {"certificate only", [&](auto& o) { o.certificate = {cert}; }, "missing key"},
      {"key only", [&](auto& o) { o.key = {key}; }, "missing certificate"},
      {"key only insecure", [&](auto& o) { o.key = {key}; o.insecure = true; },
       "missing certificate"},
      {"mismatched", [&](auto& o) { o.certificate = {cert}; o.key = {ca_key}; },
       "parse x509 key pair: "},
      {"garbage", [&](auto& o) { o.certificate = {"x"}; o.key = {key}; },
       "parse x509 key pair: "},
      {"missing file", [&](auto& o) { o.certificate_path = d + "/none.pem"; }, "read certificate: "},
      {"bad version", [&](auto& o) { o.insecure = true; o.min_version = "1.4"; },
       "parse min_version: unknown tls version:1.4"},
      {"bad suite", [&](auto& o) { o.insecure = true; o.cipher_suites = {"NOPE"}; },
       "unknown cipher_suite: NOPE"},
      {"acme", [&](auto& o) { o.insecure = true; o.acme.emplace().domain = {"a.example"}; },
       "ACME is not included in this build"},
      {"acme without domains", [&](auto& o) { o.insecure = true; o.acme.emplace(); }, ""},
      {"ech without keys", [&](auto& o) { o.insecure = true; o.ech.emplace().enabled = true; },
       "missing ECH keys"},
      {"ech keys",
       [&](auto& o) {
         o.insecure = true;
         o.ech.emplace().enabled = true;
         o.ech->key = {"-----BEGIN ECH KEYS-----", "AAGqAAG7", "-----END ECH KEYS-----"};
       },
       "ECH server keys need a certificate"},
      {"ech keys with a certificate",
       [&](auto& o) {
         o.certificate = {cert};
         o.key = {key};
         o.ech.emplace().enabled = true;
         o.ech->key = {"-----BEGIN ECH KEYS-----", "AAGqAAG7", "-----END ECH KEYS-----"};
       },
       ""},
      {"ech keys below TLS 1.3",
       [&](auto& o) {
         o.certificate = {cert};
         o.key = {key};
         o.max_version = "1.2";
         o.ech.emplace().enabled = true;
         o.ech->key = {"-----BEGIN ECH KEYS-----", "AAGqAAG7", "-----END ECH KEYS-----"};
       },
       "ECH server keys need TLS 1.3"},
      {"inline", [&](auto& o) { o.certificate = {cert}; o.key = {key}; o.alpn = {"http/1.1"}; }, ""},
      {"disabled", [&](auto& o) { o.enabled = false; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::InboundTLSOptions o;
    o.enabled = true;
    c.set(o);
    auto made = common::tls::NewServer(nullptr, nullptr, o);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
    }
  }
}

TEST_F(TlsInboundTest, InsecureServerMakesACertificatePerName) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  auto in = Start("mixed", o);
  ASSERT_TRUE(in);
  const uint16_t port = in->Addr().Port();
  const std::string one = Subject(port, "one.example");
  EXPECT_NE(one.find("CN = one.example"), std::string::npos) << one;
  EXPECT_NE(Subject(port, "two.example").find("CN = two.example"), std::string::npos);
  EXPECT_EQ(Subject(port, "one.example"), one);

  auto made = common::tls::GenerateCertificate("", "", std::chrono::system_clock::now(),
                                               "x.example",
                                               std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(out_->WriteFile("x.pem", made->certificate_pem));
  auto text = qv::testing::RunChecked(
      {"openssl", "x509", "-noout", "-text", "-in", (out_->Path() / "x.pem").string()});
  ASSERT_TRUE(text);
  for (const char* want : {"DNS:x.example", "TLS Web Server Authentication", "CA:FALSE",
                           "Digital Signature, Key Encipherment", "2048 bit"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  EXPECT_EQ(made->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST_F(TlsInboundTest, ReloadsTheCertificateWhenTheFileChanges) {
  auto pem_of = [](const std::string& name) {
    auto now = std::chrono::system_clock::now();
    auto made = common::tls::GenerateCertificate("", "", now, name, now + std::chrono::hours(1));
    EXPECT_TRUE(made);
    return made ? made->certificate_pem + made->key_pem : std::string();
  };
  // One file with both parts.
  const std::string path = (out_->Path() / "both.pem").string();
  ASSERT_TRUE(out_->WriteFile("both.pem", pem_of("first.example")));
  auto in = Start("mixed", FromFiles(path, path));
  ASSERT_TRUE(in);
  const uint16_t port = in->Addr().Port();
  EXPECT_NE(Subject(port, "any").find("first.example"), std::string::npos);

  auto wait_for = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 50; ++i) {
      got = Subject(port, "any");
      if (got.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "still " << got;
    return false;
  };
  ASSERT_TRUE(out_->WriteFile("both.pem", pem_of("second.example")));
  EXPECT_TRUE(wait_for("second.example"));

  // A broken file keeps the pair in service.
  ASSERT_TRUE(out_->WriteFile("both.pem", "broken"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_NE(Subject(port, "any").find("second.example"), std::string::npos);

  ASSERT_TRUE(out_->WriteFile("both.pem", pem_of("third.example")));
  EXPECT_TRUE(wait_for("third.example"));
}

}  // namespace
}  // namespace pelorix::protocol::mixed
