// The fixture of the local proxy inbound tests: nginx on loopback, a router that dials
// directly, and inbounds of each type started on demand.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/box/box.h"
#include "pelorix/protocol/block/block.h"
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/http/http.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "pelorix/protocol/socks/socks.h"
#include "tests/support/proxy_router.h"
#include "tests/support/runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"

namespace pelorix::protocol::mixed::testing {

using pelorix::testing::NginxFixture;

// An inbound of `type` ("socks", "http" or "mixed"); `tls` applies to the last two.
inline std::shared_ptr<Inbound> Make(const std::string& type, adapter::ConnectionRouterEx* router,
                                     std::vector<option::User> users,
                                     option::InboundTLSOptions tls = {}) {
  // These default listen options go to all three types, so a test has no say here in the address
  // or port.
  option::ListenOptions listen;
  // The SOCKS branch returns early and drops `tls`, since only the options below have a place for
  // it.
  if (type == "socks") {
    option::SocksInboundOptions o;
    o.listen = listen;
    o.users = std::move(users);
    return socks::NewInboundWithRouter(qv::testing::WithPartsRuntime(), router, nullptr, "socks-in",
                                       std::move(o));
  }
  option::HTTPMixedInboundOptions o;
  o.listen = listen;
  o.users = std::move(users);
  o.tls.tls = std::move(tls);
  // The choice tests for "http" alone, so any type other than "socks" and "http" becomes a mixed
  // inbound.
  auto made = type == "http" ? http::NewInboundWithRouter(qv::testing::WithPartsRuntime(), router,
                                                          nullptr, "http-in", std::move(o))
                             : NewInboundWithRouter(qv::testing::WithPartsRuntime(), router,
                                                    nullptr, "mixed-in", std::move(o));
  // A failure is recorded without leaving the function, which has to return a value; the caller
  // gets null and must check it, as StartInbound does.
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : nullptr;
}

class ProxyInboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto st = NginxFixture::Start();
    // The reason is kept rather than reported here, so that SetUp can skip each test with it.
    if (!st) skip_ = new std::string(st.error().Message());
  }
  static void TearDownTestSuite() { NginxFixture::Stop(); }
  void SetUp() override {
    // Both checks come before anything is created. TearDown still runs after a skip and then finds
    // `inbounds_` empty.
    if (skip_) GTEST_SKIP() << *skip_;
    if (!qv::testing::HaveProgram("curl")) GTEST_SKIP() << "needs curl";
    router_.hosts["localhost"] = kit::net::IpAddr::Loopback4();
    router_.hosts["test.example"] = kit::net::IpAddr::Loopback4();
    auto dir = qv::testing::TempDir::Create("qv-proxy-out");
    ASSERT_TRUE(dir);
    out_ = std::make_unique<qv::testing::TempDir>(std::move(*dir));
  }

  std::shared_ptr<Inbound> StartInbound(const std::string& type,
                                        std::vector<option::User> users = {},
                                        option::InboundTLSOptions tls = {}) {
    auto in = Make(type, &router_, std::move(users), std::move(tls));
    if (!in) return nullptr;
    auto st = in->Start(adapter::StartStage::kStart);
    EXPECT_TRUE(st) << st.error().Message();
    // An inbound whose start failed is kept and returned too: the test is already marked as
    // failed, and TearDown still closes it.
    inbounds_.push_back(in);
    return in;
  }
  void TearDown() override {
    for (auto& in : inbounds_) (void)in->Close();
  }

  static inline std::string* skip_ = nullptr;
  // Inbounds hold a plain pointer to this router. It is declared before `inbounds_`, so it is
  // destroyed after that list.
  pelorix::testing::DirectRouter router_;
  std::vector<std::shared_ptr<Inbound>> inbounds_;
  std::unique_ptr<qv::testing::TempDir> out_;
};
// A raw client for the wire-level cases.
class Wire {
 public:
  explicit Wire(uint16_t port) {
    // A failed dial stays in `conn_`. Tests must check Ok() before the other calls, which
    // dereference the connection without looking.
    conn_ = kit::async::RunSync(kit::async::Context::Background(), [&]() {
      return kit::net::DialTcp(kit::async::Context::Background(),
                               kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), port));
    });
  }
  bool Ok() const { return conn_.has_value(); }
  void Send(const std::string& s) {
    auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() {
      return (*conn_)->Write(
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size()));
    });
    EXPECT_TRUE(st);
  }
  // Reads until `n` bytes arrived or the stream ends.
  std::string Recv(size_t n) {
    std::string got;
    while (got.size() < n) {
      // The buffer is only as large as what is still missing, so nothing beyond `n` is taken from
      // the stream. With n = 10 and 4 bytes received, the next read asks for at most 6, and later
      // bytes wait for the next Recv.
      std::vector<std::byte> buf(n - got.size());
      auto r = kit::async::RunSync(kit::async::Context::Background(),
                                   [&]() { return (*conn_)->Read(buf); });
      // An error and the end of the stream look the same to the caller: a result shorter than `n`.
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    return got;
  }
  // Reads up to the end of an HTTP head (and `extra` bytes more).
  std::string RecvHead() {
    std::string got;
    // One byte at a time is slow but stops exactly after the blank line, which leaves the body for
    // a following Recv.
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string b = Recv(1);
      if (b.empty()) break;
      got += b;
    }
    return got;
  }
  // This waits until a byte arrives or the stream ends, and a byte that does arrive is consumed.
  bool Closed() { return Recv(1).empty(); }

 private:
  kit::Result<kit::net::ConnPtr> conn_;
};

}  // namespace pelorix::protocol::mixed::testing
