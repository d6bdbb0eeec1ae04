#include "qrvn/quic/client/client.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"

namespace qrvn::quic {
namespace {

v2::Config Valid() {
  v2::Config c;
  c.server = "127.0.0.1:19132";
  c.server_key.assign(32, 7);
  const std::vector<uint8_t> secret(16, 1);
  c.device_secret = kit::SecureBuffer(std::span<const uint8_t>(secret));
  return c;
}

TEST(QuicClientNew, ChecksTheSettingsInOrder) {
  struct Case {
    const char* name;
    std::function<void(v2::Config&)> edit;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](v2::Config&) {}, ""},
      {"short key", [](v2::Config& c) { c.server_key.pop_back(); }, "qrvn-quic: invalid pin or secret"},
      {"short secret",
       [](v2::Config& c) {
         const std::vector<uint8_t> s(15, 1);
         c.device_secret = kit::SecureBuffer(std::span<const uint8_t>(s));
       },
       "qrvn-quic: invalid pin or secret"},
      {"key before server",
       [](v2::Config& c) {
         c.server_key.clear();
         c.server = "no port";
       },
       "qrvn-quic: invalid pin or secret"},
      {"negative time-out", [](v2::Config& c) { c.handshake_timeout = std::chrono::seconds(-1); },
       "qrvn-quic: invalid timeout"},
  };
  auto loop = kit::async::Runtime::Global().NextExecutor();
  for (const auto& tc : cases) {
    auto c = Valid();
    tc.edit(c);
    auto r = Client::New(std::move(c), loop);
    if (std::string(tc.error).empty()) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(*(*r)->TransportInfo(), "QRVN-V2-QUIC (disconnected)") << tc.name;
      EXPECT_EQ((*r)->Dials(), 0u);
      EXPECT_TRUE((*r)->Close());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.error) << tc.name;
    }
  }
  auto bad_server = Valid();
  bad_server.server = "no port";
  EXPECT_FALSE(Client::New(std::move(bad_server), loop));
}

TEST(QuicClientNew, ClosedClientRefusesSessions) {
  auto loop = kit::async::Runtime::Global().NextExecutor();
  auto c = Client::New(Valid(), loop);
  ASSERT_TRUE(c);
  (void)(*c)->Close();
  auto st = kit::async::RunSync(
      kit::async::Context::Background(),
      [&] { return (*c)->Connect(kit::async::Context::Background()); }, loop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrClosed)) << st.error().Message();
}

}  // namespace
}  // namespace qrvn::quic
