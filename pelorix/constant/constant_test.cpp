/*
 * Pins the exact texts, the treatment of values outside the tables and the order of the resource
 * directories.
 */
#include "pelorix/constant/constant.h"

#include <gtest/gtest.h>

namespace pelorix::constant {
namespace {

TEST(ConstantTest, Names) {
  EXPECT_EQ(kVersion, "1.12.19-varko-1");
  EXPECT_EQ(ErrTLSRequired.Message(), "TLS required");
  // The capital S in the middle is enough to miss, since the comparison is exact.
  EXPECT_EQ(ProxyDisplayName("ShadowSocks"), "Unknown");
  EXPECT_EQ(ProxyDisplayName("shadowsocksr"), "ShadowsocksR");
  EXPECT_EQ(ProxyDisplayName("hysteria2"), "Hysteria2");
  EXPECT_EQ(ProxyDisplayName(""), "Unknown");
  EXPECT_EQ(String(NetworkStrategy::kHybrid), "hybrid");
  // 3 is the first value past the strategy table, so the number itself is printed.
  EXPECT_EQ(String(static_cast<NetworkStrategy>(3)), "3");
  EXPECT_EQ(String(InterfaceType::kCellular), "cellular");
  EXPECT_EQ(String(static_cast<InterfaceType>(7)), "7");
  EXPECT_EQ(ParseInterfaceType("other"), InterfaceType::kOther);
  EXPECT_FALSE(ParseNetworkStrategy("Hybrid"));
}

TEST(ConstantTest, PacketProtocols) {
  EXPECT_EQ(ProtocolForPort(443), "quic");
  EXPECT_EQ(ProtocolTimeout("quic"), std::chrono::seconds(30));
  EXPECT_EQ(ProtocolTimeout("dns"), std::chrono::seconds(10));
  EXPECT_FALSE(ProtocolForPort(853));
  EXPECT_FALSE(ProtocolTimeout("http"));
}

TEST(ConstantTest, ResourcePathsStartAndEndAsSpecified) {
  auto paths = ResourcePaths();
  // "." and the four system directories are there even when the environment names no others.
  ASSERT_GE(paths.size(), 5u);
  EXPECT_EQ(paths.front(), ".");
  // This changes the list for the whole process; `paths` was copied earlier and does not see it.
  AddResourcePath("/opt/geo");
  EXPECT_EQ(ResourcePaths().back(), "/opt/geo");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/usr/local/share"), paths.end());
}

}  // namespace
}  // namespace pelorix::constant
