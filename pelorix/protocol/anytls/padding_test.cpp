/*
 * Checks the scheme parser against the built-in text, small valid texts and malformed ones, then
 * samples the random sizes. Parsed lines are compared through Line, which is deterministic;
 * RecordSizes can only be held to its bounds.
 */
#include "pelorix/protocol/anytls/padding.h"

#include <gtest/gtest.h>

namespace pelorix::protocol::anytls {
namespace {

using Range = PaddingScheme::Range;
constexpr Range kC{kCheckMark, kCheckMark};

// The fixed digest makes a change of even one byte in the default text fail here.
TEST(PaddingScheme, DefaultIsTheProtocolsDefault) {
  auto scheme = PaddingScheme::Default();
  EXPECT_EQ(scheme->Raw(), kDefaultPaddingScheme);
  // md5 of the text, as `md5sum` gives it.
  EXPECT_EQ(scheme->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(scheme->Stop(), 8u);
  EXPECT_EQ(scheme->Line(0), (std::vector<Range>{{30, 30}}));
  EXPECT_EQ(scheme->Line(2), (std::vector<Range>{{400, 500}, kC, {500, 1000}, kC, {500, 1000},
                                                 kC, {500, 1000}, kC, {500, 1000}}));
  EXPECT_EQ(scheme->Line(3), (std::vector<Range>{{9, 9}, {500, 1000}}));
  // The default stops at 8 and its last line is for packet 7.
  EXPECT_TRUE(scheme->Line(8).empty());
}

// Covers CRLF ends, spaces around separators, blank lines, and a stop that follows the packet
// lines. Both limits of a range, 0 and 65535, are accepted.
TEST(PaddingScheme, Parses) {
  struct Case {
    std::string text;
    uint32_t stop;
    uint32_t packet;
    std::vector<Range> line;
  };
  const Case cases[] = {
      {"stop=1", 1, 0, {}},
      {"stop=2\n1=5-9", 2, 1, {{5, 9}}},
      {"stop=2\r\n1 = 5-9 , c\r\n", 2, 1, {{5, 9}, kC}},
      {"1=0-0\nstop=3\n\n", 3, 1, {{0, 0}}},
      {"stop=3\n2=65535-65535", 3, 2, {{65535, 65535}}},
      // Keys that are not packet numbers are skipped.
      {"stop=3\nfuture=abc\n2=1-2", 3, 2, {{1, 2}}},
  };
  for (const auto& c : cases) {
    auto scheme = PaddingScheme::Parse(c.text);
    // Ends the test on a failed parse, before the result is dereferenced below.
    ASSERT_TRUE(scheme) << c.text << ": " << scheme.error().Message();
    EXPECT_EQ((*scheme)->Stop(), c.stop) << c.text;
    EXPECT_EQ((*scheme)->Line(c.packet), c.line) << c.text;
    // Raw must return the text as given, with carriage returns and spaces still in it.
    EXPECT_EQ((*scheme)->Raw(), c.text);
  }
}

// Messages are compared whole, so rewording one in the parser means changing it here. "1=1-2,,c"
// has an empty middle item, which leaves two spaces in its message. "0=1-2" is a valid line but
// fails because no stop is given.
TEST(PaddingScheme, RefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "padding scheme: no stop"},
      {"0=1-2", "padding scheme: no stop"},
      {"stop=x", "padding scheme: bad stop x"},
      {"stop=-1", "padding scheme: bad stop -1"},
      {"stop=99999", "padding scheme: bad stop 99999"},
      {"stop=2\njunk", "padding scheme: no \"=\" in line junk"},
      {"stop=2\n1=5", "padding scheme: bad range 5 for packet 1"},
      {"stop=2\n1=9-5", "padding scheme: bad range 9-5 for packet 1"},
      {"stop=2\n1=1-70000", "padding scheme: bad range 1-70000 for packet 1"},
      {"stop=2\n1=a-b", "padding scheme: bad range a-b for packet 1"},
      {"stop=2\n1=1-2,,c", "padding scheme: bad range  for packet 1"},
      {"stop=2\n1=x", "padding scheme: bad range x for packet 1"},
  };
  for (const auto& [text, error] : cases) {
    auto scheme = PaddingScheme::Parse(text);
    ASSERT_FALSE(scheme) << text;
    EXPECT_EQ(scheme.error().Message(), error) << text;
  }
}

// Sizes are random, so 200 draws are tested against the bounds. Only the check mark and the 7-7
// range have a fixed result, and both must keep their positions in the list.
TEST(PaddingScheme, RecordSizesStayInTheirRanges) {
  auto scheme = PaddingScheme::Parse("stop=3\n1=10-20,c,7-7\n2=0-65535");
  ASSERT_TRUE(scheme);
  for (int i = 0; i < 200; ++i) {
    const auto sizes = (*scheme)->RecordSizes(1);
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_GE(sizes[0], 10);
    EXPECT_LE(sizes[0], 20);
    EXPECT_EQ(sizes[1], kCheckMark);
    EXPECT_EQ(sizes[2], 7);
    const auto wide = (*scheme)->RecordSizes(2);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_GE(wide[0], 0);
    EXPECT_LE(wide[0], 65535);
  }
  // Packet 0 is below the stop of 3 but has no line, so it gets no sizes.
  EXPECT_TRUE((*scheme)->RecordSizes(0).empty());
}

}  // namespace
}  // namespace pelorix::protocol::anytls
