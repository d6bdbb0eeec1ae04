#include "pelorix/common/mux/multiplex.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::common::mux {
namespace {

using adapter::ContextPtr;
using adapter::Socksaddr;
using kit::async::Task;

// A dialer below the multiplex client that changes the routing metadata it is handed, as
// resolving and detour dialers do, then fails the dial.
struct MetadataChanger final : adapter::Dialer {
  adapter::InboundContextPtr seen;
  Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string, Socksaddr) override {
    seen = adapter::ContextFrom(ctx);
    if (seen) seen->destination = Socksaddr::FromFqdn("changed.example", 1);
    co_return kit::Fail("dial refused");
  }
  Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail("dial refused");
  }
};

// Each session's dial works on a copy of the stream's metadata: what the dialers below change
// stays within that dial, for every multiplexer.
TEST(MultiplexClient, SessionDialsChangeOnlyACopyOfTheMetadata) {
  for (const std::string protocol : {"", "smux", "yamux"}) {
    auto dialer = std::make_shared<MetadataChanger>();
    option::OutboundMultiplexOptions options;
    options.enabled = true;
    options.protocol = protocol;
    auto client = NewMultiplexClientWithOptions(dialer, nullptr, options);
    ASSERT_TRUE(client) << client.error().Message();
    auto [ctx, md] = adapter::ExtendContext(kit::async::Context::Background());
    md->destination = Socksaddr::FromFqdn("a.example", 443);
    auto st = kit::async::RunSync(kit::async::Context::Background(), [&]() -> Task<kit::Status> {
      KIT_CO_TRY(co_await (*client)->DialContext(ctx, Socksaddr::FromFqdn("a.example", 443)));
      co_return kit::Ok();
    });
    ASSERT_FALSE(st) << protocol;
    EXPECT_NE(st.error().Message().find("dial refused"), std::string::npos);
    ASSERT_TRUE(dialer->seen) << protocol;
    EXPECT_NE(dialer->seen.get(), md.get()) << protocol;
    EXPECT_EQ(md->destination, Socksaddr::FromFqdn("a.example", 443)) << protocol;
  }
}

}  // namespace
}  // namespace pelorix::common::mux
