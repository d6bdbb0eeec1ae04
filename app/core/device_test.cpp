#include "app/core/device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace app {
namespace {

TEST(Device, OsReleasePrettyName) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME"},
      {"# PRETTY_NAME=\"comment\"\nID=x\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(osReleasePrettyName(c.text), c.want);
  }
}

TEST(Device, MakeDevice) {
  Device d = makeDevice("  desk-01 \n", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"");
  EXPECT_EQ(d.OS, "Linux");
  EXPECT_EQ(d.Version, "");
  EXPECT_EQ(d.Name, "desk-01");
  EXPECT_EQ(d.Pretty, "Debian GNU/Linux 12 (bookworm)");

  Device blank = makeDevice(" \t ", "");
  EXPECT_EQ(blank.Name, "Quorvanta-linux");
  EXPECT_EQ(blank.Pretty, "Linux");

  EXPECT_EQ(
      kit::json::Write(toJson(d)),
      R"j({"os":"Linux","version":"","name":"desk-01","pretty":"Debian GNU/Linux 12 (bookworm)"})j");
}

TEST(Device, ReadsTheGivenOsReleaseAndStaysTheSame) {
  std::string path = ::testing::TempDir() + "/os-release-test";
  { std::ofstream(path) << "PRETTY_NAME=\"Test OS 1\"\n"; }
  EXPECT_EQ(readDevice({"/nonexistent/os-release", path}).Pretty, "Test OS 1");
  EXPECT_EQ(readDevice({"/nonexistent/os-release"}).Pretty, "Linux");
  std::remove(path.c_str());
  EXPECT_EQ(&currentDevice(), &currentDevice());
  EXPECT_FALSE(currentDevice().Name.empty());
}

TEST(Device, PlatformLabels) {
#if defined(__x86_64__)
  EXPECT_EQ(platformLabel(), "linux/amd64");
  EXPECT_EQ(archSuffix(), " · amd64");
#endif
  EXPECT_EQ(platformLabel(), "linux/" + std::string(kArch));
}

}  // namespace
}  // namespace app
