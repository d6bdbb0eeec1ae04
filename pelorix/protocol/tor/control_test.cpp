/*
 * Checks the reply parser, the value helpers and the process launcher's argument and executable
 * handling with no tor installed. The parser and helpers work on literal strings, while the
 * launcher tests use a temporary folder and a program name that should not exist. Each test builds
 * its own state, so their order does not matter.
 */
#include "pelorix/protocol/tor/control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pelorix/protocol/tor/process.h"
#include "tests/support/temp_dir.h"

namespace pelorix::protocol::tor {
namespace {

// Replies split anywhere, data blocks, events between replies, and what is no reply at all.
TEST(TorControlTest, ReplyReader) {
  // Nine lines that make four replies: a two-line one, an event, one with a data block and a
  // refusal.
  const std::string stream =
      "250-version=0.4.7.16\r\n250 OK\r\n"
      "650 NOTICE Bootstrapped 5% (conn): Connecting to a relay\r\n"
      "250+config-text=\r\nSocksPort auto\r\n..dot\r\n.\r\n250 OK\r\n"
      "552 Unrecognized option: Unknown option 'Bogus'\r\n";
  // Fed in every piece size, the result is the same.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    // A new reader for each size, since it keeps state between calls. Size 1 parts CR from LF and
    // the code from its separator; the last size feeds everything at once.
    ReplyReader r;
    std::vector<Reply> all;
    for (size_t i = 0; i < stream.size(); i += piece) {
      auto got = r.Feed(std::string_view(stream).substr(i, piece));
      ASSERT_TRUE(got) << got.error().Message();
      all.insert(all.end(), got->begin(), got->end());
    }
    ASSERT_EQ(all.size(), 4u) << piece;
    EXPECT_EQ(all[0].code, 250);
    EXPECT_EQ(all[0].lines, (std::vector<std::string>{"version=0.4.7.16", "OK"}));
    EXPECT_EQ(all[1].code, 650);
    EXPECT_EQ(all[2].lines, (std::vector<std::string>{"config-text=\nSocksPort auto\n.dot", "OK"}));
    EXPECT_FALSE(all[3].Ok());
    EXPECT_EQ(all[3].Text(), "552 Unrecognized option: Unknown option 'Bogus'");
  }
  // In turn: no digits, too short, an unknown separator, and a code that changes from 250 to 251
  // within one reply.
  for (const char* bad : {"hello\r\n", "25\r\n", "250*x\r\n", "250-a\r\n251 b\r\n"}) {
    ReplyReader r;
    EXPECT_FALSE(r.Feed(bad)) << bad;
  }
  ReplyReader endless;
  // 2 MiB with no line end, twice what the reader lets an unfinished line hold.
  EXPECT_FALSE(endless.Feed(std::string(2 << 20, 'a')));
}

TEST(TorControlTest, ValuesAndBootstrap) {
  EXPECT_EQ(QuoteValue(R"(a "b" \c)"), R"("a \"b\" \\c")");
  EXPECT_EQ(QuoteValue("x\ny"), R"("x\ny")");

  Reply info{250, {R"(net/listeners/socks="127.0.0.1:39051")", "OK"}};
  auto values = InfoValues(info);
  // "OK" has no '=', so it adds no second value.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "net/listeners/socks");
  EXPECT_EQ(values[0].second, "127.0.0.1:39051");

  auto ok = ParseBootstrap(
      R"(NOTICE BOOTSTRAP PROGRESS=14 TAG=handshake SUMMARY="Handshaking with a relay")");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->severity, "NOTICE");
  EXPECT_EQ(ok->progress, 14);
  EXPECT_EQ(ok->summary, "Handshaking with a relay");
  EXPECT_EQ(ok->warning, "");
  // The warning holds a blank and has more arguments after it, so the parser must stop at the
  // closing quote and not at the first blank.
  auto warn = ParseBootstrap(
      R"(WARN BOOTSTRAP PROGRESS=0 TAG=starting SUMMARY="Starting" WARNING="Connection refused" )"
      R"(REASON=CONNECTREFUSED COUNT=1 RECOMMENDATION=ignore)");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->severity, "WARN");
  EXPECT_EQ(warn->warning, "Connection refused");
  EXPECT_FALSE(ParseBootstrap("NOTICE CIRCUIT_ESTABLISHED"));
}

// tor's GeoIP files in the data directory are named to it, unless the arguments do already.
TEST(TorProcessTest, GeoIPFilesFromTheDataDirectory) {
  auto dir = qv::testing::TempDir::Create("qv-tor-geoip");
  ASSERT_TRUE(dir);
  const auto d = dir->Path();
  // Has to run before the two files are created: with neither there, the arguments come back
  // unchanged.
  EXPECT_EQ(WithGeoIPFiles({"--x"}, d.string()), (std::vector<std::string>{"--x"}));
  std::ofstream(d / "geoip") << "";
  std::ofstream(d / "geoip6") << "";
  EXPECT_EQ(WithGeoIPFiles({}, d.string()),
            (std::vector<std::string>{"--GeoIPFile", (d / "geoip").string(), "--GeoIPv6File",
                                      (d / "geoip6").string()}));
  // The caller's own --GeoIPFile is kept, and only the option still missing is added.
  EXPECT_EQ(
      WithGeoIPFiles({"--GeoIPFile", "/x"}, d.string()),
      (std::vector<std::string>{"--GeoIPFile", "/x", "--GeoIPv6File", (d / "geoip6").string()}));
  EXPECT_EQ(WithGeoIPFiles({}, ""), std::vector<std::string>{});
}

TEST(TorProcessTest, MissingExecutable) {
  StartConfig c;
  c.executable = "qv-no-such-tor";
  auto p = Process::Start(c);
  ASSERT_FALSE(p);
  // Start lowercases the whole message, which is why $PATH appears as "$path". The lookup fails
  // before any data directory is made, so the other settings can stay at their defaults.
  EXPECT_EQ(p.error().Message(), R"(exec: "qv-no-such-tor": executable file not found in $path)");
}

}  // namespace
}  // namespace pelorix::protocol::tor
