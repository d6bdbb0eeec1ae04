#include "app/core/deeplink.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(SubscriptionFromDeepLink, Table) {
  struct {
    const char* link;
    const char* want;
  } cases[] = {
      {"qrvn://import?url=https%3A%2F%2Fsub.example.com%2Fs%2Fabc%3Fx%3D1",
       "https://sub.example.com/s/abc?x=1"},
      {"QRVN://IMPORT/?url=https%3A%2F%2Fsub.example.com%2FAbc", "https://sub.example.com/Abc"},
      {"  qrvn://import/https://sub.example.com/Path?q=1  ", "https://sub.example.com/Path?q=1"},
      {"qrvn://import/https%3A%2F%2Fsub.example.com%2Fa+b", "https://sub.example.com/a+b"},
      {"sn://subscription?url=https://sub.example.com/x", "https://sub.example.com/x"},
      {"sn://subscription/?url=HTTP%3A%2F%2Fsub.example.com", "HTTP://sub.example.com"},
      {"qrvn://import?url=+https%3A%2F%2Fa.example+", "https://a.example"},
      {"qrvn://import?bad=%zz&url=https%3A%2F%2Fa.example", "https://a.example"},
      {"qrvn://import?url=ftp%3A%2F%2Fa.example", ""},
      {"qrvn://import/ftp://a.example", ""},
      {"qrvn://import/sub.example.com", ""},
      {"qrvn://import", ""},
      {"qrvn://import?", ""},
      {"qrvn://import/%zz", ""},
      {"other://import?url=https%3A%2F%2Fa.example", ""},
      {"https://a.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(subscriptionFromDeepLink(c.link), c.want);
  }
}

}  // namespace
}  // namespace app
