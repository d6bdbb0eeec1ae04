/*
 * Checks the option codecs by decoding a JSON text in a strict pass, encoding the result and
 * comparing both the outcome and the new text. RunCases drives tables of such cases through
 * RoundTrip, while single checks look at decoded members that the text would not reveal. Expected
 * errors are compared word for word, so a changed message breaks these tests, and expected
 * encodings fix the key order. The later tests cover records built from these values, such as
 * dialer, transport and TLS options.
 */
#include "pelorix/option/shared.h"
#include "pelorix/option/types.h"

#include <gtest/gtest.h>

#include "pelorix/option/options.h"

namespace pelorix::option {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Decodes `text` as T in a strict pass; returns "<ok>" or the error, and the re-encoded text.
template <class T>
std::pair<std::string, std::string> RoundTrip(std::string_view text, T& out) {
  // Static, so each type T builds its registries and context once and reuses them for all its
  // cases. The registries come first because the context is made from them.
  static BuiltinRegistries registries;
  static DecodeContext ctx = registries.Context();
  // Null leaves its target alone, and callers may pass a used object, so old contents are removed
  // first.
  out = T{};
  auto st = DecodeText(text, out, &ctx);
  if (!st) return {st.error().Message(), ""};
  auto enc = EncodeText(out);
  // An encoding error is returned as text, so it shows up in the failed comparison.
  return {"<ok>", enc ? *enc : "encode: " + enc.error().Message()};
}

struct Case {
  std::string in;
  std::string result;   // "<ok>" or the error
  std::string encoded;  // expected encoding when ok ("" to skip)
};

template <class T>
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each case gets its own object, and c.in in the failure output tells which row went wrong.
    T v;
    auto [result, encoded] = RoundTrip(c.in, v);
    EXPECT_EQ(result, c.result) << c.in;
    if (result == "<ok>" && !c.encoded.empty()) {
      EXPECT_EQ(encoded, c.encoded) << c.in;
    }
  }
}

TEST(TypesTest, Durations) {
  // The quotes inside the raw strings belong to the JSON, so R"("10")" is a string and "300" a
  // number. "0" is accepted without a unit while "10" is not, and days are read but written back
  // as hours.
  RunCases<Duration>({
      {R"("1d")", "<ok>", R"("24h0m0s")"},
      {R"("1h")", "<ok>", R"("1h0m0s")"},
      {R"("90s")", "<ok>", R"("1m30s")"},
      {R"("0")", "<ok>", R"("0s")"},
      {R"("10")", "time: missing unit in duration \"10\"", ""},
      {R"("5x")", "time: unknown unit \"x\" in duration \"5x\"", ""},
      {R"("")", "time: invalid duration \"\"", ""},
      {"300", "json: cannot unmarshal number into value of type string", ""},
  });
  // The same 300 that Duration refuses is read as seconds here, while a fraction still gets
  // Duration's error.
  RunCases<UDPTimeoutCompat>({
      {"300", "<ok>", R"("5m0s")"},
      {R"("5m")", "<ok>", R"("5m0s")"},
      {"1.5", "json: cannot unmarshal number into value of type string", ""},
  });
}

TEST(TypesTest, EnumsAndMarks) {
  RunCases<DomainStrategy>({
      {R"("as_is")", "<ok>", R"("")"},
      {R"("ipv4_only")", "<ok>", R"("ipv4_only")"},
      {R"("IPv4_only")", "unknown domain strategy: IPv4_only", ""},
      {"1", "json: cannot unmarshal number into value of type string", ""},
  });
  // 0 and 65535 have mnemonics and come back as text, while 65534 has none and stays a number. The
  // lower-case "aaaa" shows that case matters.
  RunCases<DNSQueryType>({
      {"28", "<ok>", R"("AAAA")"},
      {R"("AAAA")", "<ok>", R"("AAAA")"},
      {R"("aaaa")", "unknown DNS query type: \"aaaa\"", ""},
      {"65534", "<ok>", "65534"},
      {"0", "<ok>", R"("None")"},
      {R"("Reserved")", "<ok>", R"("Reserved")"},
      {"65535", "<ok>", R"("Reserved")"},
      {"70000", "unknown DNS query type: 70000", ""},
  });
  RunCases<NetworkStrategy>({
      {R"("hybrid")", "<ok>", R"("hybrid")"},
      {R"("x")", "unknown network strategy: x", ""},
  });
  RunCases<InterfaceType>({
      {R"("cellular")", "<ok>", R"("cellular")"},
      {R"("lte")", "unknown interface type: lte", ""},
  });
  // Three spellings of one mark give the same hex text, as 0x2023 is 8192 + 32 + 3 = 8227. "017"
  // is octal, 8 + 7 = 15, hence "0xf".
  RunCases<FwMark>({
      {R"("0x2023")", "<ok>", R"("0x2023")"},
      {R"("8227")", "<ok>", R"("0x2023")"},
      {"8227", "<ok>", R"("0x2023")"},
      {R"("0b11")", "<ok>", R"("0x3")"},
      {R"("017")", "<ok>", R"("0xf")"},
      {"true",
       "invalid number or string mark: json: cannot unmarshal bool into value of type string", ""},
  });
  // A one-element array is written as a plain string. The empty string is refused as a name,
  // whereas a list that was never set stands for both networks, as checked below.
  RunCases<NetworkList>({
      {R"("tcp")", "<ok>", R"("tcp")"},
      {R"(["tcp"])", "<ok>", R"("tcp")"},
      {R"("")", "unknown network: ", ""},
      {R"(["tcp","icmp"])", "unknown network: icmp", ""},
  });
  EXPECT_EQ(NetworkList{}.Build(), (std::vector<std::string>{"tcp", "udp"}));
}

TEST(TypesTest, Listables) {
  // Null and an empty array both end as "[]", and a single element loses its array. A value that
  // fits neither form reports both failed attempts, joined by a bar.
  RunCases<Listable<std::string>>({
      {"null", "<ok>", "[]"},
      {"[]", "<ok>", "[]"},
      {R"("a")", "<ok>", R"("a")"},
      {R"(["a","b"])", "<ok>", R"(["a","b"])"},
      {"1",
       "(json: cannot unmarshal number 1 into value of type string | json: cannot unmarshal "
       "number 1 into value of type array)",
       ""},
  });
  // Keys match regardless of letter case but are written in the declared one. The second row
  // checks only that decoding works.
  RunCases<Listable<User>>({
      {R"({"username":"u","password":"p"})", "<ok>", R"({"Username":"u","Password":"p"})"},
      {R"([{"Username":"u"},{"Username":"v"}])", "<ok>", ""},
  });
  Listable<User> users;
  // The unknown key makes the single-record attempt fail, and the object then fails as an array,
  // so both reasons appear.
  EXPECT_EQ(RoundTrip(R"({"username":"u","extra":1})", users).first,
            "(json: unknown field \"extra\" | json: cannot unmarshal object into value of type "
            "array)");
  Listable<uint16_t> ports;
  // 8443.0 is a whole number, so it is accepted for an integer type and written without the
  // fraction.
  EXPECT_EQ(RoundTrip("[443, 8443.0]", ports).second, "[443,8443]");
}

TEST(TypesTest, AddressesAndSizes) {
  RunCases<Prefixable>({
      {R"("192.168.1.1")", "<ok>", R"("192.168.1.1")"},
      {R"("10.0.0.0/8")", "<ok>", R"("10.0.0.0/8")"},
      {R"("fe80::1%eth0")", "<ok>", R"("fe80::1")"},
  });
  Prefixable p;
  ASSERT_EQ(RoundTrip(R"("192.168.1.1")", p).first, "<ok>");
  // The text form hides the length of a single address, so it is checked directly.
  EXPECT_EQ(p.value.Bits(), 32);
  RunCases<MemorySize>({
      {R"("512 MB")", "<ok>", R"("512 MB")"},
      {R"("1kb")", "<ok>", R"("1kb")"},
      {"4096", "<ok>", "4096"},
      {R"("512")", "unsupported unit: ", ""},
      {R"("MB")", "invalid format: MB", ""},
  });
  MemorySize m;
  ASSERT_EQ(RoundTrip(R"("512 MB")", m).first, "<ok>");
  // 512 * 1048576, which shows that units are powers of 1024.
  EXPECT_EQ(m.value, 536870912u);
  // The last six bits of 1, 2, 255 are all ones, which is "/" in the standard base64 alphabet, so
  // this also pins down which alphabet is used.
  RunCases<Bytes>({
      {"[1,2,255]", "<ok>", R"("AQL/")"},
      {R"("AQL/")", "<ok>", R"("AQL/")"},
  });
  EXPECT_TRUE(IsDomainName("dns.google"));
  // Underscores and one trailing dot are allowed; the cases below refuse an IP address, a leading
  // hyphen and an empty label.
  EXPECT_TRUE(IsDomainName("a_b.example."));
  EXPECT_FALSE(IsDomainName("1.1.1.1"));
  EXPECT_FALSE(IsDomainName("-a.com"));
  EXPECT_FALSE(IsDomainName("a..com"));

  // A server entry becomes a destination: IP literals as addresses, other texts as names.
  ServerOptions ip{"2001:db8::1", 443};
  EXPECT_TRUE(ip.Build().IsIp());
  EXPECT_EQ(ip.Build().Port(), 443);
  ServerOptions name{"Example.COM", 80};
  EXPECT_TRUE(name.ServerIsDomain());
  EXPECT_TRUE(name.Build().IsFqdn());
  // The name keeps the case in which it was written.
  EXPECT_EQ(name.Build().Fqdn(), "Example.COM");
  ServerOptions numeric{"1234", 80};
  EXPECT_FALSE(numeric.ServerIsDomain());
  EXPECT_FALSE(numeric.Build().IsValid()) << "an all-digit text is neither an address nor a name";
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  // The map keeps both spellings as separate entries; only BuildHeaders merges them, in the order
  // written.
  HeaderMap h = {{"host", {"a"}}, {"Host", {"b", "c"}}};
  auto built = BuildHeaders(h);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].second, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TypesTest, IntegersKeepFullPrecision) {
  // The first value is the largest for 64 bits and the last is one more, which must fail instead
  // of wrapping to 0. An exponent is fine as long as the result is whole.
  RunCases<uint64_t>({
      {"18446744073709551615", "<ok>", "18446744073709551615"},
      {"1e3", "<ok>", "1000"},
      {"18446744073709551616",
       "json: cannot unmarshal number 18446744073709551616 into value of type uint64", ""},
  });
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; passing through one
  // would end in 992.
  RunCases<int64_t>({
      {"-9223372036854775808", "<ok>", "-9223372036854775808"},
      {"9007199254740993", "<ok>", "9007199254740993"},
  });
}

TEST(TypesTest, SharedRecords) {
  // A resolver with only a server shrinks to a plain string. The key "anything" is accepted even
  // in this strict pass, and a strategy without a server is an error.
  RunCases<DomainResolveOptions>({
      {R"("dns-direct")", "<ok>", R"("dns-direct")"},
      {R"({"server":"dns-direct","anything":1})", "<ok>", R"("dns-direct")"},
      {R"({"server":"d","strategy":"ipv4_only"})", "<ok>",
       R"({"server":"d","strategy":"ipv4_only"})"},
      {R"({"strategy":"ipv4_only"})", "empty domain_resolver.server", ""},
  });
  // The expected keys are in the encoder's order, not that of the input. An explicit false for
  // udp_fragment is written back, so it differs from a missing one.
  RunCases<DialerOptions>({
      {R"({"domain_resolver":"local","network_type":"wifi","connect_timeout":"5s"})", "<ok>",
       R"({"connect_timeout":"5s","domain_resolver":"local","network_type":"wifi"})"},
      {R"({"udp_fragment":false})", "<ok>", R"({"udp_fragment":false})"},
      {R"({"detour":"x","bogus":1})", "json: unknown field \"bogus\"", ""},
  });
  // Both keys are written even when they hold nothing.
  RunCases<ServerOptions>({{"{}", "<ok>", R"({"server":"","server_port":0})"}});
}

TEST(TypesTest, TLSTransportAndProtocolRecords) {
  // Version 2 is written as the bare bool and version 1 needs the object. "v" shows that unknown
  // keys are refused.
  RunCases<UDPOverTCPOptions>({
      {"true", "<ok>", "true"},
      {R"({"enabled":true,"version":2})", "<ok>", "true"},
      {R"({"enabled":true,"version":1})", "<ok>", R"({"enabled":true,"version":1})"},
      {R"({"enabled":true,"v":1})", "json: unknown field \"v\"", ""},
  });
  // "path" is known to "ws" but not to "grpc", so the type decides which keys are valid. Without a
  // type, decoding fails with an empty name in the message.
  RunCases<V2RayTransportOptions>({
      {R"({"type":"ws","path":"/x","headers":{"Host":"a"}})", "<ok>",
       R"({"type":"ws","path":"/x","headers":{"Host":"a"}})"},
      {R"({"type":"grpc","path":"/x"})", "json: unknown field \"path\"", ""},
      {R"({"path":"/x"})", "unknown transport type: ", ""},
      {R"({"type":"quic"})", "<ok>", R"({"type":"quic"})"},
  });
  V2RayTransportOptions empty;
  EXPECT_EQ(EncodeText(empty).error().Message(), "missing transport type");
  // The provider selects the valid keys in the same way: a key that the chosen provider lacks is
  // reported as unknown.
  RunCases<ACMEDNS01ChallengeOptions>({
      {R"({"provider":"cloudflare","api_token":"t"})", "<ok>",
       R"({"provider":"cloudflare","api_token":"t"})"},
      {R"({"provider":"cloudflare","api_token":"t","access_key_id":"k"})",
       "json: unknown field \"access_key_id\"", ""},
      {"{}", "unknown provider type: ", ""},
  });
  ACMEDNS01ChallengeOptions no_provider;
  EXPECT_EQ(EncodeText(no_provider).error().Message(), "missing provider type");

  VLESSOutboundOptions absent, present;
  ASSERT_EQ(RoundTrip(R"({"server":"h","uuid":"u"})", absent).first, "<ok>");
  ASSERT_EQ(RoundTrip(R"({"server":"h","uuid":"u","packet_encoding":""})", present).first, "<ok>");
  // An absent key and an empty text must stay apart, so the member is an optional, and the
  // encoding below keeps the empty text.
  EXPECT_FALSE(absent.packet_encoding);
  ASSERT_TRUE(present.packet_encoding);
  EXPECT_EQ(RoundTrip(R"({"server":"h","uuid":"u","packet_encoding":""})", present).second,
            R"({"server":"h","server_port":0,"uuid":"u","packet_encoding":""})");
  InboundRealityOptions reality;
  // "handshake" appears although the input did not have it, because its server part is written
  // even when empty.
  EXPECT_EQ(RoundTrip(R"({"enabled":true})", reality).second,
            R"({"enabled":true,"handshake":{"server":"","server_port":0}})");
}

}  // namespace
}  // namespace pelorix::option
