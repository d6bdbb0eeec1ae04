#include "app/core/cli.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string data;
    bool hidden, connect, version, check;
    int64_t waitPid;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{}, 0, "", false, false, false, false, 0, {}},
      {{"--version"}, 0, "", false, false, true, false, 0, {}},
      {{"-version"}, 0, "", false, false, true, false, 0, {}},
      {{"--data", "rel/dir", "-hidden"}, 0, "rel/dir", true, false, false, false, 0, {}},
      {{"--data=/x", "--connect=true", "--check"}, 0, "/x", false, true, false, true, 0, {}},
      {{"-connect=false"}, 0, "", false, false, false, false, 0, {}},
      {{"--wait-pid", "4242", "--connect"}, 0, "", false, true, false, false, 4242, {}},
      {{"-wait-pid=7"}, 0, "", false, false, false, false, 7, {}},
      // Parsing stops at the first argument that is not a flag.
      {{"qrvn://import?url=https://a.example/s", "--version"},
       0,
       "",
       false,
       false,
       false,
       false,
       0,
       {"qrvn://import?url=https://a.example/s", "--version"}},
      {{"--hidden", "--", "--check"}, 0, "", true, false, false, false, 0, {"--check"}},
      {{"-"}, 0, "", false, false, false, false, 0, {"-"}},
      // Unknown flags and bad values end with status 2.
      {{"--bogus"}, 2, "", false, false, false, false, 0, {}},
      {{"--version", "--nope=1"}, 2, "", false, false, true, false, 0, {}},
      {{"--wait-pid", "abc"}, 2, "", false, false, false, false, 0, {}},
      {{"--wait-pid"}, 2, "", false, false, false, false, 0, {}},
      {{"--check=maybe"}, 2, "", false, false, false, false, 0, {}},
      {{"---x"}, 2, "", false, false, false, false, 0, {}},
      // Help is no error.
      {{"-h"}, -1, "", false, false, false, false, 0, {}},
      {{"--help"}, -1, "", false, false, false, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parseFlags(c.args);
    ASSERT_EQ(r.status, c.status);
    if (c.status != 0) {
      EXPECT_NE(r.message.find("Usage of quorvanta:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.flags.data, c.data);
    EXPECT_EQ(r.flags.hidden, c.hidden);
    EXPECT_EQ(r.flags.connect, c.connect);
    EXPECT_EQ(r.flags.version, c.version);
    EXPECT_EQ(r.flags.check, c.check);
    EXPECT_EQ(r.flags.waitPid, c.waitPid);
    EXPECT_EQ(r.flags.rest, c.rest);
  }
}

TEST(ParseFlags, UnknownFlagMessageNamesIt) {
  auto r = parseFlags({"--frobnicate"});
  EXPECT_EQ(r.message.rfind("flag provided but not defined: -frobnicate\n", 0), 0u);
  for (const char* help : {"override data directory",
                           "start with the window hidden (starting the program again shows it)",
                           "connect right after start",
                           "wait for this process to exit first (used on restart)", "print version",
                           "connect the selected server in proxy mode, probe the internet "
                           "through it and exit"}) {
    EXPECT_NE(r.message.find(help), std::string::npos) << help;
  }
}

TEST(DeepLinkFromArgs, FirstLinkWinsOthersIgnored) {
  EXPECT_EQ(deepLinkFromArgs({"hello", "qrvn://import?url=https%3A%2F%2Fa.example%2Fs",
                              "qrvn://import?url=https://b.example/"}),
            "https://a.example/s");
  EXPECT_EQ(deepLinkFromArgs({"not-a-link", "/tmp/file"}), "");
  EXPECT_EQ(deepLinkFromArgs({}), "");
}

}  // namespace
}  // namespace app
