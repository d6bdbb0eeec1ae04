/*
 * Checks the direct and block outbounds through their public constructors, with no test expecting
 * a dial to succeed. Table cases cover which options NewOutbound accepts and how the override
 * rewrites a destination. The later tests run dial coroutines to completion with RunSync, then
 * compare both the returned error and the lines that RecordingLogger collected. Null contexts and
 * routers are passed throughout, so construction has to work without either.
 */
#include "pelorix/protocol/direct/direct.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "pelorix/protocol/block/block.h"

namespace pelorix::protocol::direct {
namespace {

class RecordingLogger final : public log::ContextLogger {
 public:
  // Keeps the message text only and drops level and context, so expectations compare plain
  // strings. The lock covers writers; tests read the lines directly once RunSync has returned.
  kit::Error Log(const log::Context&, log::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
    return {};
  }
  bool Enabled(const log::Context&, log::Level) const override { return true; }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Starts from default options and lets the callback change single fields, so each table row names
// just what differs from the empty case.
option::DirectOutboundOptions With(std::function<void(option::DirectOutboundOptions&)> f) {
  option::DirectOutboundOptions o;
  f(o);
  return o;
}

TEST(DirectOutboundTest, ConstructionRules) {
  struct Case {
    const char* name;
    option::DirectOutboundOptions options;
    std::string error;
    bool empty;
  };
  // An empty error string marks a row that must construct. An override alone is enough to make the
  // outbound non-empty, just like a dial setting.
  const Case cases[] = {
      {"empty", {}, "", true},
      {"bind interface", With([](auto& o) { o.dialer.bind_interface = "eth0"; }), "", false},
      {"override port", With([](auto& o) { o.override_port = 8080; }), "", false},
      {"detour", With([](auto& o) { o.dialer.detour = "proxy"; }),
       "`detour` is not supported in direct context", false},
      {"proxy protocol", With([](auto& o) { o.proxy_protocol = 1; }),
       "Proxy Protocol is deprecated and removed in Pelorix 1.6.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = NewOutbound(nullptr, nullptr, std::make_shared<RecordingLogger>(), "direct",
                         c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), c.error);
      // A rejected row has no outbound to inspect, so its last column is not looked at.
      continue;
    }
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)->IsEmpty(), c.empty);
    EXPECT_EQ((*o)->Network(), (std::vector<std::string>{"tcp", "udp"}));
    EXPECT_TRUE((*o)->Dependencies().empty());
    EXPECT_EQ((*o)->Type(), "direct");
  }
}

TEST(DirectOutboundTest, OverrideOfTheDestination) {
  struct Case {
    std::string address;
    uint16_t port;
    std::string in, out;
  };
  // Port 0 and an empty address each mean "not overridden". The first row therefore keeps 443 from
  // the input, the second replaces both parts, the third keeps the name example.org and changes
  // only the port.
  const Case cases[] = {
      {"10.0.0.1", 0, "example.org:443", "10.0.0.1:443"},
      {"10.0.0.1", 53, "1.1.1.1:443", "10.0.0.1:53"},
      {"", 8080, "example.org:443", "example.org:8080"},
      {"", 0, "example.org:443", "example.org:443"},
  };
  for (const auto& c : cases) {
    auto o = NewOutbound(nullptr, nullptr, std::make_shared<RecordingLogger>(), "direct",
                         With([&](auto& opt) {
                           opt.override_address = c.address;
                           opt.override_port = c.port;
                         }));
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)->Override(*kit::net::Socksaddr::Parse(c.in)).ToString(), c.out) << c.in;
  }
}

TEST(DirectOutboundTest, NetworkNames) {
  EXPECT_EQ(NormalizeNetwork("tcp4"), "tcp");
  EXPECT_EQ(NormalizeNetwork("udp6"), "udp");
  EXPECT_EQ(NormalizeNetwork("ip4"), "ip");
  EXPECT_EQ(NormalizeNetwork("unix"), "unix");
}

TEST(DirectOutboundTest, ClosedOutboundRefusesDials) {
  auto logger = std::make_shared<RecordingLogger>();
  auto o = NewOutbound(nullptr, nullptr, logger, "direct", {});
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->Close());
  // The second Close must report success too, since closing is idempotent.
  ASSERT_TRUE((*o)->Close());
  auto r = kit::async::RunSync(kit::async::Context::Background(), [&] {
    return (*o)->DialContext(kit::async::Context::Background(), "tcp4",
                             kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 9));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrClosed));
  // The attempt is logged even though the dial is refused.
  EXPECT_EQ(logger->lines.back(), "outbound connection to 127.0.0.1:9");
}

TEST(BlockOutboundTest, RefusesEverything) {
  auto logger = std::make_shared<RecordingLogger>();
  auto o = block::New(nullptr, nullptr, logger, "block", {});
  ASSERT_TRUE(o);
  auto ctx = kit::async::Context::Background();
  auto d = kit::async::RunSync(ctx, [&] {
    return (*o)->DialContext(ctx, "tcp", kit::net::Socksaddr::FromFqdn("example.org", 443));
  });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "operation not permitted");
  EXPECT_TRUE(kit::IsCode(d.error(), std::errc::operation_not_permitted));
  auto p = kit::async::RunSync(ctx, [&] {
    return (*o)->ListenPacket(ctx, kit::net::Socksaddr(kit::net::IpAddr::V4(1, 1, 1, 1), 53));
  });
  ASSERT_FALSE(p);
  // Comparing the whole list also proves that construction logs nothing and that each refused
  // attempt logs exactly one line.
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"blocked connection to example.org:443",
                                                      "blocked packet connection to 1.1.1.1:53"}));
}

}  // namespace
}  // namespace pelorix::protocol::direct
