// Decoding a large platform document (2,000 route rules, 500 outbounds): it sits on the
// connect path.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "pelorix/option/options.h"

namespace {

// Writes the JSON as text, with outbounds o0 to o499 first and then rules that refer to them by
// tag. Four kinds of outbound and five kinds of rule take turns, giving 125 and 400 of each.
std::string LargeDocument() {
  std::string outbounds;
  for (int i = 0; i < 500; ++i) {
    if (!outbounds.empty()) outbounds += ",";
    switch (i % 4) {
      case 0:
        // Literal braces are doubled because fmt reads single ones as placeholders. i % 250 keeps
        // the last octet of the address valid.
        outbounds += fmt::format(
            R"({{"type":"vless","tag":"o{}","server":"203.0.113.{}","server_port":443,)"
            R"("uuid":"bf000d23-0752-40b4-affe-68f7707a9661","flow":"xtls-rprx-vision",)"
            R"("tls":{{"enabled":true,"server_name":"s{}.example.com","utls":{{"enabled":true,)"
            R"("fingerprint":"chrome"}},"reality":{{"enabled":true,"public_key":"k","short_id":"ab"}}}}}})",
            i, i % 250, i);
        break;
      case 1:
        outbounds += fmt::format(
            R"({{"type":"shadowsocks","tag":"o{}","server":"198.51.100.{}","server_port":8388,)"
            R"("method":"aes-128-gcm","password":"pw","multiplex":{{"enabled":true}}}})",
            i, i % 250);
        break;
      case 2:
        outbounds += fmt::format(
            R"({{"type":"vmess","tag":"o{}","server":"h{}.example.com","server_port":443,)"
            R"("uuid":"u","security":"auto","transport":{{"type":"ws","path":"/ray",)"
            R"("headers":{{"Host":"cdn.example.com"}}}},"tls":{{"enabled":true}}}})",
            i, i);
        break;
      default:
        // i is 3, 7 and so on up to 499 here, so the ports run from 1003 to 1499.
        outbounds +=
            fmt::format(R"({{"type":"socks","tag":"o{}","server":"127.0.0.1","server_port":{},)"
                        R"("version":"5","udp_over_tcp":true}})",
                        i, 1000 + i);
    }
  }
  // Not passed through fmt, so its braces are single. The leading comma relies on the loop having
  // written outbounds already; this is the 501st.
  outbounds += R"(,{"type":"urltest","tag":"auto","outbounds":["o0","o1","o2"],"interval":"3m"})";
  std::string rules;
  for (int i = 0; i < 2000; ++i) {
    if (!rules.empty()) rules += ",";
    switch (i % 5) {
      case 0:
        // i % 500 wraps to a tag that exists: rule 505 goes to o5.
        rules +=
            fmt::format(R"({{"domain_suffix":["s{}.example.com",".x{}.org"],"outbound":"o{}"}})", i,
                        i, i % 500);
        break;
      case 1:
        rules += fmt::format(R"({{"ip_cidr":["10.{}.0.0/16","192.168.{}.0/24"],"outbound":"o{}"}})",
                             i % 256, i % 256, i % 500);
        break;
      case 2:
        rules +=
            fmt::format(R"({{"port":[{},{}],"network":"tcp","action":"route","outbound":"o{}"}})",
                        i, i + 1, i % 500);
        break;
      case 3:
        rules += fmt::format(R"({{"process_name":"app{}","action":"reject","method":"drop"}})", i);
        break;
      default:
        // The nested rules make the decoder recurse. As i % 5 is 4 here, i % 10 is 4 or 9, and
        // just rs4 and rs9 are named.
        rules +=
            fmt::format(R"({{"type":"logical","mode":"or","rules":[{{"domain_keyword":"k{}"}},)"
                        R"({{"rule_set":"rs{}"}}],"outbound":"o{}"}})",
                        i, i % 10, i % 500);
    }
  }
  // The two lists go in as arguments, which fmt copies as they are, so their braces are not read
  // as placeholders.
  return fmt::format(
      R"({{"log":{{"level":"info","timestamp":true}},)"
      R"("dns":{{"servers":[{{"type":"udp","tag":"d","server":"1.1.1.1"}}],"final":"d"}},)"
      R"("inbounds":[{{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":2080}}],)"
      R"("outbounds":[{}],"route":{{"rules":[{}],"final":"o0"}}}})",
      outbounds, rules);
}

void BM_DecodeLargeDocument(benchmark::State& state) {
  const std::string doc = LargeDocument();
  pelorix::option::BuiltinRegistries registries;
  const pelorix::option::DecodeContext ctx = registries.Context();
  for (auto _ : state) {
    // A new object for each pass, so no decode starts from fields the last one filled. Creating
    // and destroying it is timed too.
    pelorix::option::Options options;
    auto st = options.UnmarshalJSONContext(ctx, doc);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(options);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DecodeLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
