/*
 * Checks the hello parser against hand-built records, captured files and the hellos that kit::tls
 * produces. Small builders nest the wire layout from the inside out, each computing the length
 * prefix of what it wraps, so a test has to break a length on purpose. Failing inputs are compared
 * by the exact error text, which pins both the check number and the order in which checks run.
 */
#include "pelorix/common/ja3/ja3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kit/tls/client.h"

namespace pelorix::common::ja3 {
namespace {

using Bytes = std::vector<uint8_t>;

// The parameter is 16 bits wide, so a size above 65535 passed by the builders would wrap.
Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Ext(uint16_t type, const Bytes& data) { return Cat({U16(type), U16(data.size()), data}); }

// A record holding a hello with `version`, two suites and the extension block `exts` (none
// at all when `exts` is nullopt).
Bytes Hello(const std::optional<Bytes>& exts, uint16_t version = 0x0303,
            uint16_t record_version = 0x0301) {
  // The body without extensions is 43 bytes: version 2, random 32, empty session id 1, suites 2 +
  // 4, and one null compression method 2.
  Bytes body = Cat({U16(version), Bytes(32, 7), {0}, U16(4), U16(0x1301), U16(0xc02b), {1, 0}});
  if (exts) body = Cat({body, U16(exts->size()), *exts});
  // The handshake length has three bytes; the 0 after type 1 is its top byte and U16 gives the
  // other two.
  Bytes hs = Cat({{1, 0}, U16(body.size()), body});
  return Cat({{22}, U16(record_version), U16(hs.size()), hs});
}

// `name_len_delta` shifts only the inner name length, leaving the list and extension lengths
// right, so that the parser gets as far as the name check.
Bytes Sni(const std::string& name, uint8_t type = 0, int name_len_delta = 0) {
  Bytes entry = Cat({{type},
                     U16(static_cast<uint16_t>(name.size() + name_len_delta)),
                     Bytes(name.begin(), name.end())});
  return Ext(0, Cat({U16(entry.size()), entry}));
}

std::string ErrorOf(const Bytes& b) {
  auto r = Compute(b);
  if (r) return "ok";
  // A missing payload is reported as a test failure here, yet the message is still returned so
  // that the caller's comparison shows it.
  const ParseError* pe = kit::As<ParseError>(r.error());
  EXPECT_NE(pe, nullptr);
  return r.error().Message();
}

TEST(Ja3Test, ReadsEveryField) {
  // The unknown types 0x0a0a and 0xfe0d must appear in Extensions in their place without
  // disturbing the fields around them.
  Bytes exts =
      Cat({Ext(0x0a0a, {}), Sni("example.com"), Ext(10, Cat({U16(4), U16(0x1d), U16(0x17)})),
           Ext(11, {1, 0}), Ext(43, {4, 0x03, 0x04, 0x03, 0x03}),
           Ext(13, Cat({U16(4), U16(0x0403), U16(0x0804)})), Ext(0xfe0d, {1, 2})});
  auto h = Compute(Hello(exts));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Version, 0x0303);
  EXPECT_EQ(h->CipherSuites, (std::vector<uint16_t>{0x1301, 0xc02b}));
  EXPECT_EQ(h->Extensions, (std::vector<uint16_t>{0x0a0a, 0, 10, 11, 43, 13, 0xfe0d}));
  EXPECT_EQ(h->SupportedGroups, (std::vector<uint16_t>{0x1d, 0x17}));
  EXPECT_EQ(h->PointFormats, (std::vector<uint8_t>{0}));
  EXPECT_EQ(h->SupportedVersions, (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(h->SignatureAlgorithms, (std::vector<uint16_t>{0x0403, 0x0804}));
  EXPECT_EQ(h->ServerName, "example.com");
}

// Pins the two rules for duplicates: the last name and the last group list win, whereas the
// versions of both extensions are kept in order.
TEST(Ja3Test, RepeatedExtensions) {
  Bytes exts =
      Cat({Sni("a.test"), Sni("b.test"), Ext(43, {2, 0x03, 0x04}), Ext(43, {2, 0x03, 0x03}),
           Ext(10, Cat({U16(2), U16(0x17)})), Ext(10, Cat({U16(2), U16(0x1d)}))});
  auto h = Compute(Hello(exts));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ServerName, "b.test");
  EXPECT_EQ(h->SupportedVersions, (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(h->SupportedGroups, (std::vector<uint16_t>{0x1d}));
}

TEST(Ja3Test, Failures) {
  // This record is 69 bytes: the record length 64 sits in bytes 3 and 4, the handshake type in
  // byte 5, and the handshake length 60 in bytes 6 to 8. The cases below patch these offsets.
  Bytes good = Hello(Cat({Sni("a.test")}));
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes long_record = good;
  // The record now claims 65 bytes while 64 follow its header.
  long_record[4] += 1;
  Bytes short_handshake = good;
  // The handshake claims 59 bytes, and 59 + 4 differs from the 64 in the record.
  short_handshake[8] -= 1;
  Bytes trailing = Hello(Cat({Sni("a.test")}));
  trailing.insert(trailing.end(), {0, 0, 0});  // a partial extension header after the block
  // fix the lengths so that the trailing bytes are inside the record and the handshake
  auto fix = [](Bytes& b, size_t extra) {
    size_t rec = (b[3] << 8 | b[4]) + extra;
    b[3] = static_cast<uint8_t>(rec >> 8);
    b[4] = static_cast<uint8_t>(rec);
    size_t hs = (b[7] << 8 | b[8]) + extra;
    b[7] = static_cast<uint8_t>(hs >> 8);
    b[8] = static_cast<uint8_t>(hs);
  };
  // Lengths become 67 and 63 while the extension block still declares 15 bytes. The walk goes past
  // that total, finds 3 bytes where a header needs 4, and stops at check 11.
  fix(trailing, 3);
  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  } cases[] = {
      {"short", {22, 3, 1}, "length check 1 failed"},
      {"application data", with(0, 23), "content type not matching"},
      {"record version 1.3", Hello(std::nullopt, 0x0303, 0x0304), "ok"},
      {"record version 0x0305", Hello(std::nullopt, 0x0303, 0x0305), "version check 1 failed"},
      {"client version 0x0200", Hello(std::nullopt, 0x0200), "version check 2 failed"},
      {"record one byte too long", long_record, "length check 2 failed"},
      {"handshake length one too small", short_handshake, "length check 4 failed"},
      {"server hello", with(5, 2), "handshake type not matching"},
      {"no extensions", Hello(std::nullopt), "ok"},
      {"name type 1", Hello(Sni("a.test", 1)), "SNI type not supported"},
      {"name length one short", Hello(Sni("a.test", 0, -1)), "length check 14 failed"},
      {"versions declare 4 carry 3", Hello(Ext(43, {4, 3, 4, 3})), "length check 19 failed"},
      {"trailing partial extension", trailing, "length check 11 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want) << c.name;
}

Bytes ReadFixture(const std::string& name) {
  // A file that cannot be opened reads as empty, which shows up in the test as length check 1.
  std::ifstream in(std::string(QV_HELLO_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Ja3Test, CapturedHellos) {
  auto chromium = Compute(ReadFixture("chromium.bin"));
  ASSERT_TRUE(chromium) << chromium.error().Message();
  EXPECT_EQ(chromium->ServerName, "server.test");
  EXPECT_EQ(chromium->SupportedGroups.size(), 5u);
  EXPECT_TRUE(kit::tls::IsGrease(chromium->CipherSuites[0]));
  auto curl = Compute(ReadFixture("curl.bin"));
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(curl->ServerName, "server.test");
  EXPECT_FALSE(curl->SupportedVersions.empty());
}

TEST(Ja3Test, OwnProfiles) {
  using kit::tls::Fingerprint;
  for (Fingerprint f : {Fingerprint::kChrome133, Fingerprint::kFirefox120, Fingerprint::kEdge85,
                        Fingerprint::kSafari16, Fingerprint::kBrowser360, Fingerprint::kQQ11,
                        Fingerprint::kIOS14, Fingerprint::kAndroid11, Fingerprint::kRandomized}) {
    kit::tls::ClientConfig c;
    c.server_name = "own.test";
    c.fingerprint = f;
    c.seed = 42;
    auto hello = kit::tls::BuildHelloForTest(c);
    ASSERT_TRUE(hello);
    Bytes hs = hello->Marshal();
    // Marshal's bytes start at the handshake header, so the record header is put in front before
    // parsing.
    Bytes rec = Cat({{22, 3, 1}, U16(hs.size()), hs});
    auto h = Compute(rec);
    ASSERT_TRUE(h) << static_cast<int>(f) << ": " << h.error().Message();
    EXPECT_EQ(h->ServerName, "own.test");
    EXPECT_EQ(h->CipherSuites, hello->cipher_suites);
    // Padding goes out only when the hello needs it.
    size_t want = hello->extensions.size();
    // If the source hello lists type 21 but the parsed one lacks it, one fewer extension is
    // expected; any other difference in number still fails.
    if (hello->Find(21) &&
        std::find(h->Extensions.begin(), h->Extensions.end(), 21) == h->Extensions.end()) {
      --want;
    }
    EXPECT_EQ(h->Extensions.size(), want);
  }
}

}  // namespace
}  // namespace pelorix::common::ja3
