/*
 * Feeds the stream and packet sniffers hand-written bytes and fixture files and checks both their
 * verdict and the metadata they fill in. Most tests are tables: small helpers build or damage an
 * input, and one checking function runs the sniffer on fresh metadata and compares the outcome.
 * The QUIC tests also call the decryption, frame-reading and assembly steps directly. Where a
 * ClientHello spans packets, one metadata object is passed to successive calls, because the
 * waiting fragments live in it, so the order of those calls matters.
 */
#include "pelorix/common/sniff/sniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/dns/msg.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/sniff/quic.h"

namespace pelorix::common::sniff {
namespace {

using Sniff = kit::Status (*)(const Ctx&, Metadata&, Bytes);

// The length comes from the view, so no terminating zero is added to the bytes.
std::vector<std::byte> B(std::string_view s) {
  auto p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// Two digits make one byte, so "1603" gives 0x16 0x03; a last odd digit is dropped. Digits that
// are not hexadecimal make std::stoi throw, which fails the test.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reads below the directory that the build passes as QV_FIXTURES. A missing or empty file is
// reported with its path but does not stop the test: the caller goes on with an empty vector.
std::vector<std::byte> Fixture(const std::string& path) {
  std::ifstream f(std::string(QV_FIXTURES) + "/" + path, std::ios::binary);
  std::vector<char> c{std::istreambuf_iterator<char>(f), {}};
  EXPECT_FALSE(c.empty()) << path;
  auto p = reinterpret_cast<const std::byte*>(c.data());
  return {p, p + c.size()};
}

// kYes is success, kMore is a failure with ErrNeedMoreData, and kNo is a failure with some other
// error. The last two are kept apart because a caller waits for more bytes after the one and gives
// up after the other.
enum Verdict { kYes, kMore, kNo };

// A row may leave out the trailing strings. For kYes they are still compared, so an omitted domain
// or client asserts that the sniffer left that field empty.
struct Case {
  const char* name;
  Sniff sniff;
  std::vector<std::byte> input;
  Verdict verdict;
  std::string protocol = {};
  std::string domain = {};
  std::string client = {};
};

// Metadata is new for each case, so no sniffing state carries over from one row to the next. An
// ASSERT that fails returns from this function only, so the loops that call it go on with their
// remaining rows; the trace names the row that failed.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  Metadata md;
  // The context is null, so a sniffer under test has to work without one.
  auto st = c.sniff(nullptr, md, c.input);
  switch (c.verdict) {
    case kYes:
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(md.protocol, c.protocol);
      EXPECT_EQ(md.domain, c.domain);
      EXPECT_EQ(md.client, c.client);
      break;
    case kMore:
      ASSERT_FALSE(st);
      EXPECT_TRUE(kit::Is(st.error(), ErrNeedMoreData)) << st.error().Message();
      break;
    case kNo:
      ASSERT_FALSE(st);
      // Which error it is does not matter here: ErrInvalidArgument, end of data or a decryption
      // failure all count as kNo.
      EXPECT_FALSE(kit::Is(st.error(), ErrNeedMoreData)) << st.error().Message();
      break;
  }
}

std::vector<std::byte> Cut(std::vector<std::byte> v, size_t n) {
  // The minimum keeps resize from padding a shorter input with zeros.
  v.resize(std::min(n, v.size()));
  return v;
}

std::vector<std::byte> Cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A ClientHello record cut into two records of the same handshake message.
std::vector<std::byte> SplitIntoTwoRecords(const std::vector<std::byte>& record) {
  // The record header takes five bytes: type, two of version, two of length. The input must have
  // at least those, or the subtraction wraps. A body of 517 bytes would be cut into 258 and 259.
  size_t body = record.size() - 5;
  size_t first = body / 2;
  // Type and version are copied from the original, and the length is written big-endian for the
  // new piece.
  auto header = [&](size_t len) {
    return std::vector<std::byte>{record[0], record[1], record[2], static_cast<std::byte>(len >> 8),
                                  static_cast<std::byte>(len)};
  };
  auto out = header(first);
  out.insert(out.end(), record.begin() + 5, record.begin() + 5 + first);
  auto second = header(body - first);
  second.insert(second.end(), record.begin() + 5 + first, record.end());
  return Cat(out, second);
}

// `response` sets the header bit alone and `with_answer` adds a record alone, so a test can give
// the sniffer a message wrong in just one of these ways.
std::vector<std::byte> DnsQuery(bool response, bool with_answer) {
  kit::dns::Msg m;
  m.id = 7;
  m.response = response;
  m.recursion_desired = true;
  m.question.push_back({"example.com.", 1, 1});
  if (with_answer) {
    kit::dns::RR rr;
    rr.name = "example.com.";
    rr.type = 1;
    rr.ttl = 60;
    rr.data = kit::dns::RdataA{{192, 0, 2, 1}};
    m.answer.push_back(rr);
  }
  auto wire = m.Pack();
  auto p = reinterpret_cast<const std::byte*>(wire->data());
  return {p, p + wire->size()};
}

// DNS over TCP puts a two-byte big-endian length before the message: a message of 29 bytes gets 00
// 1d in front.
std::vector<std::byte> WithLength(const std::vector<std::byte>& msg) {
  return Cat({static_cast<std::byte>(msg.size() >> 8), static_cast<std::byte>(msg.size())}, msg);
}

// `record` with the first "server.test" changed to "server\ntest".
std::vector<std::byte> WithLineBreakInName(std::vector<std::byte> record) {
  std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  size_t at = text.find("server.test");
  // Index 6 is the dot after "server". Replacing one byte by another leaves the length fields of
  // the record valid, so the hello still parses and the name itself is what must be refused.
  if (at != std::string_view::npos) record[at + 6] = std::byte{'\n'};
  return record;
}

TEST(StreamSniffTest, Table) {
  const auto chromium = Fixture("clienthello/chromium.bin");
  const auto curl = Fixture("clienthello/curl.bin");
  // The cut rows below keep 14 bytes, which is the length prefix and the 12-byte DNS header, or a
  // single byte, half of the prefix. Both are valid beginnings and must wait.
  const auto query = DnsQuery(false, false);
  // 0x13 is 19, the length of the text that follows it. The row cut at 15 keeps this byte and 14
  // characters.
  const auto bt = Cat(Hex("13"), B("BitTorrent protocol"));
  // Bytes 2 and 3 hold the total length, 0x0013 = 19, and the next byte, 0x0e = 14, counts what
  // comes after it. The wrong-length row announces 0x0014 instead.
  const auto rdp = Hex("030000130ee000000000000100080003000000");
  // Several rows pin a limit from both sides. A DNS length of 0x1000 (4096) still waits while
  // 0x1001 is refused, and a lone "q" is refused because 0x71 as the high byte means at least
  // 28928. A length of 11 is refused because a DNS header alone takes 12 bytes.
  std::vector<Case> cases = {
      {"tls chromium", TLSClientHello, chromium, kYes, "tls", "server.test"},
      {"tls curl", TLSClientHello, curl, kYes, "tls", "server.test"},
      {"tls in two records", TLSClientHello, SplitIntoTwoRecords(chromium), kYes, "tls",
       "server.test"},
      {"tls first record only", TLSClientHello, Cut(SplitIntoTwoRecords(chromium), 900), kMore},
      {"tls cut in the record", TLSClientHello, Cut(chromium, 300), kMore},
      {"tls header only", TLSClientHello, Cut(chromium, 3), kMore},
      {"tls name with a line break", TLSClientHello, WithLineBreakInName(chromium), kNo},
      {"tls not a handshake", TLSClientHello, Hex("170303001000"), kNo},
      {"tls plain text", TLSClientHello, B("GET / HTTP/1.1\r\n"), kNo},
      {"http host", HTTPHost, B("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"), kYes, "http",
       "example.com"},
      {"http host with port", HTTPHost, B("GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n"), kYes,
       "http", "example.com"},
      {"http v6 host", HTTPHost, B("GET / HTTP/1.1\r\nHost: [2001:DB8::1]:80\r\n\r\n"), kYes,
       "http", "2001:db8::1"},
      {"http absolute target", HTTPHost,
       B("GET http://proxy.test:81/x HTTP/1.1\r\nHost: other\r\n\r\n"), kYes, "http", "proxy.test"},
      {"http head without end", HTTPHost, B("GET / HTTP/1.1\r\nHost: example.com\r\n"), kMore},
      {"http method only", HTTPHost, B("GE"), kMore},
      // A first byte no client starts a request with: no waiting for more.
      {"http small letter", HTTPHost, B("q"), kNo},
      {"http digit", HTTPHost, B("1"), kNo},
      {"http binary", HTTPHost, chromium, kNo},
      {"http ssh line", HTTPHost, B("SSH-2.0-OpenSSH_9.2\r\n"), kNo},
      {"dns over tcp", StreamDomainNameQuery, WithLength(query), kYes, "dns"},
      {"dns over tcp cut", StreamDomainNameQuery, Cut(WithLength(query), 14), kMore},
      {"dns length only", StreamDomainNameQuery, Cut(WithLength(query), 1), kMore},
      {"dns response bit", StreamDomainNameQuery, Cut(WithLength(DnsQuery(true, false)), 5), kNo},
      {"dns length 11", StreamDomainNameQuery, Hex("000b0000"), kNo},
      {"dns first byte of a huge length", StreamDomainNameQuery, B("q"), kNo},
      {"dns length over 4 KiB", StreamDomainNameQuery, Hex("1001"), kNo},
      {"dns length of 4 KiB", StreamDomainNameQuery, Hex("1000"), kMore},
      {"bittorrent", BitTorrent, bt, kYes, "bittorrent"},
      {"bittorrent cut", BitTorrent, Cut(bt, 15), kMore},
      {"bittorrent capitals", BitTorrent, Cat(Hex("13"), B("BitTorrent protoCOL")), kNo},
      {"bittorrent other byte", BitTorrent, B("hello"), kNo},
      {"ssh", SSH, B("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"), kYes, "ssh", "",
       "OpenSSH_9.2p1 Debian-2"},
      {"ssh without line end", SSH, B("SSH-2.0-Go"), kYes, "ssh", "", "Go"},
      {"ssh 1.99", SSH, B("SSH-1.99-OpenSSH\r\n"), kNo},
      {"ssh five bytes", SSH, B("SSH-2"), kMore},
      {"rdp", RDP, rdp, kYes, "rdp"},
      {"rdp cut", RDP, Cut(rdp, 9), kMore},
      {"rdp wrong length", RDP, Hex("0300001402e0"), kNo},
  };
  for (const auto& c : cases) Check(c);
}

// Every stream sniffer over one- and two-byte beginnings: one that cannot start its protocol
// must say so at once, or the connection waits the whole sniff time-out for nothing. Only the
// DNS sniffer may wait on a lone 0x00 (the high byte of a length under 256).
TEST(StreamSniffTest, ShortPrefixes) {
  // One column for each stream sniffer, holding the verdict expected for the same few bytes.
  struct Row {
    const char* hex;
    Verdict tls, http, dns, bittorrent, ssh, rdp;
  };
  // Neighbouring rows show which byte decides. As DNS lengths, 0005 is under 12 and refused while
  // 000c is exactly 12 and waits. "S" may begin an HTTP method or an SSH banner, so both wait;
  // "SX" leaves HTTP alone. 13 42 continues with the "B" of BitTorrent, 13 41 does not.
  const Row rows[] = {
      // tls, http, dns, bittorrent, ssh, rdp
      {"00", kNo, kNo, kMore, kNo, kNo, kNo},
      {"0005", kNo, kNo, kNo, kNo, kNo, kNo},
      {"000c", kNo, kNo, kMore, kNo, kNo, kNo},
      {"0000", kNo, kNo, kNo, kNo, kNo, kNo},
      {"ff", kNo, kNo, kNo, kNo, kNo, kNo},
      {"71", kNo, kNo, kNo, kNo, kNo, kNo},      // "q"
      {"20", kNo, kNo, kNo, kNo, kNo, kNo},      // " "
      {"0d0a", kNo, kNo, kMore, kNo, kNo, kNo},  // DNS: a length of 3338
      {"16", kMore, kNo, kNo, kNo, kNo, kNo},
      {"1603", kMore, kNo, kNo, kNo, kNo, kNo},
      {"1605", kNo, kNo, kNo, kNo, kNo, kNo},
      {"160301000402", kNo, kNo, kNo, kNo, kNo, kNo},  // a handshake other than a ClientHello
      {"13", kNo, kNo, kNo, kMore, kNo, kNo},
      {"1342", kNo, kNo, kNo, kMore, kNo, kNo},
      {"1341", kNo, kNo, kNo, kNo, kNo, kNo},
      {"53", kNo, kMore, kNo, kNo, kMore, kNo},  // "S"
      {"5358", kNo, kMore, kNo, kNo, kNo, kNo},  // "SX"
      {"47", kNo, kMore, kNo, kNo, kNo, kNo},    // "G"
      {"4720", kNo, kMore, kNo, kNo, kNo, kNo},
      {"03", kNo, kNo, kMore, kNo, kNo, kMore},
      {"0300", kNo, kNo, kMore, kNo, kNo, kMore},
      {"0301", kNo, kNo, kMore, kNo, kNo, kNo},
      {"030001", kNo, kNo, kMore, kNo, kNo, kNo},  // a TPKT length over 255
  };
  // This array, `names` and `want` are matched by index, so a new sniffer has to go to the same
  // position in all three.
  const Sniff sniffers[] = {TLSClientHello, HTTPHost, StreamDomainNameQuery, BitTorrent, SSH, RDP};
  const char* names[] = {"tls", "http", "dns", "bittorrent", "ssh", "rdp"};
  for (const Row& r : rows) {
    const Verdict want[] = {r.tls, r.http, r.dns, r.bittorrent, r.ssh, r.rdp};
    for (size_t i = 0; i < std::size(sniffers); ++i) {
      // The name points into a temporary string, which lives until the end of this full expression
      // and so outlasts the Check call. Storing the Case in a variable first would leave the
      // pointer dangling.
      Check({(std::string(r.hex) + " " + names[i]).c_str(), sniffers[i], Hex(r.hex), want[i]});
    }
  }
}

TEST(PacketSniffTest, Table) {
  // A 20-byte header of zeros, the shortest the sniffer accepts, with the given first byte and
  // then the tail. The high nibble of that byte is the type and the low one the version, so 0x41
  // passes and 0x51 fails on type 5.
  auto utp = [](uint8_t first, std::string_view tail) {
    auto p = Hex("0000000000000000000000000000000000000000");
    p[0] = static_cast<std::byte>(first);
    return Cat(p, Hex(tail));
  };
  auto utp_ext = utp(0x41, "");
  // With the tail 00 02 00 ff the chain reads next type 0 and length 2, skips to offset 24 and
  // ends. With the tail 01 the length byte is missing, which is an end-of-data error and so kNo.
  utp_ext[1] = std::byte{1};  // extension chain: type 1 here, then its length and type 0
  // 48 bytes is the least the sniffer takes. The delay goes big-endian into bytes 4 to 7, the
  // first of the two times it bounds; the second stays zero. The rows try the limit itself and one
  // unit above it.
  auto ntp = [](uint32_t delay) {
    std::vector<std::byte> p(48);
    p[0] = std::byte{0x23};  // version 4, client
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::byte>(delay >> (24 - 8 * i));
    return p;
  };
  // The STUN rows differ in the length field only: 0 fits the 20 bytes given, while 4 would need
  // 24. The tracker rows differ in the action, where anything but 0 is refused.
  std::vector<Case> cases = {
      {"dns query", DomainNameQuery, DnsQuery(false, false), kYes, "dns"},
      {"dns response", DomainNameQuery, DnsQuery(true, false), kNo},
      {"dns query with answer", DomainNameQuery, DnsQuery(false, true), kNo},
      {"dns garbage", DomainNameQuery, Hex("0102"), kNo},
      {"utp", UTP, utp(0x41, ""), kYes, "bittorrent"},
      {"utp type 5", UTP, utp(0x51, ""), kNo},
      {"utp extension", UTP, Cat(utp_ext, Hex("000200ff")), kYes, "bittorrent"},
      {"utp extension past end", UTP, Cat(utp_ext, Hex("01")), kNo},
      {"utp short", UTP, Hex("41"), kNo},
      {"udp tracker", UDPTracker, Hex("0000041727101980000000000000002a"), kYes, "bittorrent"},
      {"udp tracker announce", UDPTracker, Hex("0000041727101980000000010000002a"), kNo},
      {"stun", STUNMessage, Hex("000100002112a442000000000000000000000000"), kYes, "stun"},
      {"stun length past end", STUNMessage, Hex("000100042112a442000000000000000000000000"), kNo},
      {"dtls", DTLSRecord, Hex("16fefd0000000000000000000001"), kYes, "dtls"},
      {"dtls tls version", DTLSRecord, Hex("160303000000000000000000000001"), kNo},
      {"ntp 16 s", NTP, ntp(16 << 16), kYes, "ntp"},
      {"ntp past 16 s", NTP, ntp((16 << 16) + 1), kNo},
  };
  for (const auto& c : cases) Check(c);
}

// Initial packets built by an independent implementation (tests/fixtures/quic) around a
// captured ClientHello.
TEST(QUICSniffTest, InitialPackets) {
  // The expected client follows from the frame layout. A lone CRYPTO frame is firefox and padding
  // before it is quic-go, while padding after it stays unknown because this hello lacks the traits
  // required for safari. The empty packet fails with end of data, which counts as kNo.
  std::vector<Case> cases = {
      {"v1 crypto then padding", QUICClientHello, Fixture("quic/v1-crypto-padding.bin"), kYes,
       "quic", "server.test", "unknown"},
      {"v2", QUICClientHello, Fixture("quic/v2-crypto-padding.bin"), kYes, "quic", "server.test",
       "unknown"},
      {"draft 29", QUICClientHello, Fixture("quic/d29-crypto-padding.bin"), kYes, "quic",
       "server.test", "unknown"},
      {"crypto only", QUICClientHello, Fixture("quic/v1-crypto-only.bin"), kYes, "quic",
       "server.test", "firefox"},
      {"padding then crypto", QUICClientHello, Fixture("quic/v1-padding-crypto.bin"), kYes, "quic",
       "server.test", "quic-go"},
      {"stream frame", QUICClientHello, Fixture("quic/v1-stream-frame.bin"), kNo},
      {"empty", QUICClientHello, {}, kNo},
  };
  for (const auto& c : cases) Check(c);
}

// The client Initial that RFC 9001 appendix A.2 prints, byte for byte.
TEST(QUICSniffTest, Rfc9001ClientInitial) {
  const auto packet = Fixture("quic/rfc9001-a2.bin");
  ASSERT_EQ(packet.size(), 1200u);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());

  auto initial = DecryptInitial(bytes);
  ASSERT_TRUE(initial) << initial.error().Message();
  // One CRYPTO frame with the 241-byte ClientHello, then PADDING up to 1162 bytes.
  ASSERT_EQ(initial->plaintext.size(), 1162u);
  std::vector<uint8_t> frames;
  std::vector<CryptoFragment> fragments;
  ASSERT_TRUE(ReadFrames(initial->plaintext, frames, fragments));
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].offset, 0u);
  EXPECT_EQ(fragments[0].length, 241u);
  ASSERT_EQ(fragments[0].payload.size(), 241u);
  EXPECT_EQ(fragments[0].payload[0], 0x01);  // ClientHello
  // The CRYPTO frame takes 245 bytes: one for the type, one for the offset, two for the length
  // (241 does not fit in six bits) and 241 of data. The other 917 bytes are one PADDING frame
  // each, which makes 918.
  ASSERT_EQ(frames.size(), 1u + (1162u - 245u));
  EXPECT_EQ(frames[0], 0x06);

  Metadata md;
  auto st = QUICClientHello(nullptr, md, packet);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_EQ(md.domain, "example.com");

  // A flipped bit anywhere in the protected payload fails authentication.
  auto tampered = packet;
  // Byte 600 lies in the ciphertext, well past the header, so the header still parses and the keys
  // are the same; the tag check is what fails.
  tampered[600] ^= std::byte{0x01};
  Metadata bad;
  EXPECT_FALSE(QUICClientHello(nullptr, bad, tampered));
}

TEST(QUICSniffTest, ClientHelloAcrossPackets) {
  // Shared by the three calls below: the fragments of the first packet wait in its sniff_context
  // for the second.
  Metadata md;
  auto first = Fixture("quic/v1-split-1.bin");
  auto st = QUICClientHello(nullptr, md, first);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrNeedMoreData)) << st.error().Message();
  // The protocol is already known while the hello is still incomplete.
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_TRUE(md.sniff_context);
  // The first packet again (a retransmission) adds nothing and still waits.
  st = QUICClientHello(nullptr, md, first);
  // The repeated fragments match the waiting ones in offset and length, so the list does not grow
  // and goes back into the metadata.
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrNeedMoreData));
  ASSERT_TRUE(QUICClientHello(nullptr, md, Fixture("quic/v1-split-2.bin")));
  // A completed hello leaves no fragments behind.
  EXPECT_FALSE(md.sniff_context);
  // The second packet's frames decide: a PING and a ClientHello offering 0x11EC.
  EXPECT_EQ(md.client, "quic-go");
}

TEST(QUICSniffTest, HeaderChecks) {
  auto v1 = Fixture("quic/v1-crypto-padding.bin");
  // Changes one byte in a copy of a valid packet, so that a case breaks one header field and
  // leaves the rest intact.
  auto with = [&](size_t i, uint8_t value) {
    auto p = v1;
    p[i] = static_cast<std::byte>(value);
    return p;
  };
  struct HeaderCase {
    const char* name;
    std::vector<std::byte> packet;
    std::string error;
  };
  // Byte 0 holds the type, byte 4 is the last of the version and byte 5 the connection ID length.
  // These checks run before any decryption, so the packet fails with the message of its own check
  // and not with an authentication error. 21 is one above the longest ID accepted.
  const HeaderCase cases[] = {
      {"no fixed bit", with(0, 0x80), "bad type byte"},
      {"unknown version", with(4, 0x02), "bad version"},
      {"handshake packet", with(0, 0xE1), "bad packet type"},
      {"zero-length connection id", with(5, 0), "bad destination connection id length"},
      {"21-byte connection id", with(5, 21), "bad destination connection id length"},
  };
  for (const auto& c : cases) {
    Metadata md;
    auto st = QUICClientHello(nullptr, md, c.packet);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
  Metadata md;
  // The header is whole, but its length field now reaches past the 200 bytes kept. That is refused
  // as another protocol before any key is derived, not answered with a request for more data.
  auto cut = Cut(v1, 200);
  auto st = QUICClientHello(nullptr, md, cut);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), adapter::ErrInvalidArgument)) << st.error().Message();
}

TEST(QUICSniffTest, AssemblyEndsOnZeroLengthFragments) {
  // The empty fragments share offset 0 with the real one and sort before it. They must neither
  // move the expected offset nor stall the loop; then the three bytes follow the 5-byte header,
  // which gives 8.
  std::vector<CryptoFragment> fragments = {{0, 0, {}}, {0, 0, {}}, {0, 3, {1, 2, 3}}};
  auto record = AssembleRecord(fragments);
  EXPECT_EQ(record.size(), 8u);
}

}  // namespace
}  // namespace pelorix::common::sniff
