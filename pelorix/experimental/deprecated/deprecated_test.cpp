/*
 * Checks that an installed receiver gets a note once, that a null receiver is accepted, and that
 * two notes hold the expected text.
 */
#include "pelorix/experimental/deprecated/deprecated.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorix::experimental::deprecated {
namespace {

struct Collect : Manager {
  void ReportDeprecated(const Note& note) override { names.emplace_back(note.name); }
  std::vector<std::string> names;
};

TEST(DeprecatedTest, ReportReachesReceiverOnlyWhenInstalled) {
  Report(nullptr, OptionLegacyDNSTransport);  // dropped without trace
  Collect c;
  Report(&c, OptionSpecialOutbounds);
  ASSERT_EQ(c.names.size(), 1u);
  EXPECT_EQ(c.names[0], "special-outbounds");
  // Pinned because this name does not follow from the note's own name.
  EXPECT_EQ(OptionLegacyDNSTransport.env_name, "LEGACY_DNS_SERVERS");
  EXPECT_EQ(OptionTUNGSO.scheduled_version, "1.12.0");
}

}  // namespace
}  // namespace pelorix::experimental::deprecated
