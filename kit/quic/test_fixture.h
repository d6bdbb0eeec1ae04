// What the QUIC test suites share: a test certificate made once per suite, the two ends'
// configurations over it (ALPN "test"; the client trusts any certificate for "server.test"),
// and an assertion for coroutine bodies.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kit/quic/connection.h"
#include "tests/support/co_assert.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace kit::quic {

class QuicTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = qv::testing::MakeTestServerTls("quic-test");
    ASSERT_TRUE(tls) << tls.error().Message();
    dir_ = new qv::testing::TempDir(std::move(tls->dir));
    server_tls_ = std::move(tls->config);
  }
  static void TearDownTestSuite() {
    server_tls_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  static Config ServerConfig() {
    auto c = std::make_shared<tls::ServerConfig>(*server_tls_);
    c->alpn = {"test"};
    Config cfg;
    cfg.tls_server = c;
    return cfg;
  }
  static Config ClientConfig() {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "server.test";
    c->insecure = true;
    c->alpn = {"test"};
    Config cfg;
    cfg.tls_client = c;
    return cfg;
  }

  static inline qv::testing::TempDir* dir_ = nullptr;
  // The test certificate and key (released with the folder).
  static inline std::shared_ptr<tls::ServerConfig> server_tls_;
};

}  // namespace kit::quic
