/*
 * Checks that network names shrink to their family, and that an outbound's dial gets its own
 * routing record, with the caller's record left alone and a null context accepted.
 */
#include "pelorix/adapter/dial_context.h"

#include <gtest/gtest.h>

namespace pelorix::adapter {
namespace {

TEST(NetworkFamilyTest, ReducesANameToItsFamily) {
  const struct {
    std::string_view network;
    std::string family;
  } cases[] = {
      {"tcp", "tcp"},   {"tcp4", "tcp"},     {"tcp6", "tcp"}, {"udp", "udp"},
      {"udp4", "udp"},  {"udp6", "udp"},     {"ip", "ip"},    {"ip4:icmp", "ip"},
      {"unix", "unix"}, {"", ""},            {"tc", "tc"},    {"TCP", "TCP"},
  };
  // "tc" is shorter than the prefixes it is compared with and "TCP" differs in case, so both must
  // come back as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkFamily(c.network), c.family) << c.network;
  }
}

TEST(WithOutboundMetadataTest, NamesTheOutboundOnACopyOfTheRecord) {
  auto [ctx, carried] = ExtendContext(kit::async::Context::Background());
  carried->inbound = "mixed-in";
  // A value other than "proxy" makes a write to the wrong record show up below.
  carried->outbound = "earlier";
  const Socksaddr destination = Socksaddr::FromFqdn("example.com", 443);

  ContextPtr child = WithOutboundMetadata(ctx, "proxy", destination);
  InboundContextPtr record = ContextFrom(child);
  ASSERT_NE(record, nullptr);
  // Different pointers prove a copy; equal fields alone would also pass if the record were shared.
  EXPECT_NE(record, carried);
  EXPECT_EQ(record->inbound, "mixed-in");
  EXPECT_EQ(record->outbound, "proxy");
  EXPECT_EQ(record->destination, destination);
  // The parent's record is left as it was.
  EXPECT_EQ(carried->outbound, "earlier");
  EXPECT_FALSE(carried->destination.IsValid());
}

TEST(WithOutboundMetadataTest, ANullContextStandsForTheBackground) {
  const Socksaddr destination = Socksaddr::FromFqdn("example.com", 80);
  ContextPtr child = WithOutboundMetadata(nullptr, "direct", destination);
  ASSERT_NE(child, nullptr);
  InboundContextPtr record = ContextFrom(child);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->outbound, "direct");
  EXPECT_EQ(record->destination, destination);
  // With no record to copy, the child starts from a default one, so only the two named fields are
  // set.
  EXPECT_TRUE(record->inbound.empty());
}

}  // namespace
}  // namespace pelorix::adapter
