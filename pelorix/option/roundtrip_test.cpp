// Driven by the record tables: no two keys of a record are equal without regard to case, every
// key decodes to a value that is written back under the same key, and encode-then-decode is the
// identity (the second encoding equals the first).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "kit/text/text.h"
#include "pelorix/option/options.h"

namespace pelorix::option {
namespace {

// Sample values tried in this order for every key; the first that decodes and is written back is
// used. Samples avoid values such as false or 0, because a default may be left out of the encoding
// and the key would then seem lost. A key whose type accepts none of these needs a new sample
// here.
const char* const kCandidates[] = {
    "true",
    "1",
    R"("1s")",
    R"("prefer_ipv4")",
    R"("tcp")",
    R"("cellular")",
    R"("hybrid")",
    R"("drop")",
    R"("1.2.3.4")",
    R"("10.0.0.0/8")",
    R"("AQ==")",
    "[1]",
    R"(["x"])",
    R"({"Username":"u"})",
    R"({"enabled":true})",
    R"({"type":"ws"})",
    R"({"provider":"cloudflare"})",
    R"({"path":"p"})",
    R"({"server":"s"})",
    R"({"k":"v"})",
    R"({"k":"1.2.3.4"})",
    R"([{"outbound":"x"}])",
    R"([{"type":"block"}])",
    R"([{"type":"local"}])",
    R"([{"tag":"t","rules":[]}])",
    R"([{"domain":"x"}])",
    R"({"stats":{"enabled":true}})",
    R"({"final":"x"})",
    R"({"http_proxy":{"enabled":true}})",
    R"({"level":"info"})",
    R"({"secret":"s"})",
    R"({"listen":"x"})",
    R"({"key_id":"k"})",
    R"({"debug":{"listen":"x"}})",
    R"([{"type":"mixed"}])",
    R"([{"type":"wireguard"}])",
    R"([{"public_key":"k"}])",
    R"([{"Username":"u"}])",
    R"("a.com. 60 IN A 1.1.1.1")",
};

// Built on first use and kept until the program ends, so the context that Decode stores can go on
// referring to it.
BuiltinRegistries& Registries() {
  static BuiltinRegistries r;
  return r;
}

// A record type seen through its table and value operations, so the check below is compiled
// once rather than once per record.
struct RecordType {
  // The text from typeid depends on the compiler and may be mangled; it only labels failures.
  const char* name;
  const Table* table;
  const ValueOps* ops;
  // `make` and `free` must belong to the same record type, since a void pointer no longer carries
  // it. TypeOf fills in both from one R.
  void* (*make)();
  void (*free)(void*);
};

template <class R>
RecordType TypeOf() {
  // `new R{}` starts each member at its default, and the cast back to R before delete runs the
  // right destructor. The lambdas capture nothing, so they convert to plain function pointers.
  return {typeid(R).name(), &RecordTable<R>::Get(), &ValueOpsOf<R>::kOps,
          [] { return static_cast<void*>(new R{}); },
          [](void* p) { delete static_cast<R*>(p); }};
}

using Owned = std::unique_ptr<void, void (*)(void*)>;

// Decodes a single record through its value operations, not a whole document through
// Options::UnmarshalJSONContext.
kit::Status Decode(const RecordType& t, const Json& j, void* out) {
  static const DecodeContext ctx = Registries().Context();
  return SubPass(&ctx, true, [&](Decoder& d) { return t.ops->decode(j, out, d); });
}

void CheckRecord(const RecordType& t) {
  SCOPED_TRACE(t.name);
  const auto& rows = t.table->rows;
  // Each decode gets a new record, so what a rejected sample left behind cannot make a later one
  // look accepted.
  auto fresh = [&t] { return Owned(t.make(), t.free); };
  std::set<std::string> folded;
  for (const auto& row : rows) {
    // insert reports false when the lowercased key is already there: "Level" and "level" would
    // both become "level".
    EXPECT_TRUE(folded.insert(kit::text::ToLowerAscii(row.key)).second)
        << "keys collide without regard to case: " << row.key;
  }
  Json full = Json::object();
  for (const auto& row : rows) {
    if (row.key == "services") continue;  // no service type is registered
    bool found = false;
    for (const char* candidate : kCandidates) {
      Json one = Json::object();
      one[std::string(row.key)] = *ReadDocument(candidate);
      Owned v = fresh();
      // A refused sample is not a failure, only the wrong type for this key. For a port, "true"
      // does not fit and "1" is the next one tried.
      if (!Decode(t, one, v.get())) continue;
      Json enc;
      // A sample that decodes but is not written under its own key is passed over as well, so
      // `found` proves both directions.
      if (!t.ops->encode(v.get(), enc) || !enc.contains(std::string(row.key))) continue;
      full[std::string(row.key)] = one[std::string(row.key)];
      found = true;
      break;
    }
    EXPECT_TRUE(found) << "no sample value decodes for key " << row.key;
  }
  Owned first = fresh();
  // All the samples now go in together, which shows up keys that work alone but not side by side.
  auto st = Decode(t, full, first.get());
  ASSERT_TRUE(st) << st.error().Message() << " in " << WriteDocument(full);
  Json once;
  ASSERT_TRUE(t.ops->encode(first.get(), once));
  for (const auto& row : rows) {
    if (row.key == "services") continue;
    EXPECT_TRUE(once.contains(std::string(row.key))) << "key not written: " << row.key;
  }
  Owned second = fresh();
  ASSERT_TRUE(Decode(t, once, second.get())) << WriteDocument(once);
  Json twice;
  ASSERT_TRUE(t.ops->encode(second.get(), twice));
  // Compares the two encodings with each other and not with `full`, since a value may be written
  // in another form than the sample had.
  EXPECT_EQ(WriteDocument(twice), WriteDocument(once));
}

template <class... R>
void CheckAll(const char*) {
  // A failed ASSERT in CheckRecord returns from that call only, so the remaining records are still
  // checked.
  for (const RecordType& t : {TypeOf<R>()...}) CheckRecord(t);
}

// These lists are kept by hand: a new record is not checked until it is added to one of them.
TEST(RoundTripTest, SharedAndTLSRecords) {
  CheckAll<User, InboundOptions, ListenOptions, DialerOptions, ServerOptions, OutboundUTLSOptions,
           OutboundRealityOptions, OutboundECHOptions, OutboundTLSOptions, InboundECHOptions,
           InboundRealityHandshakeOptions, InboundRealityOptions, ACMEExternalAccountOptions,
           ACMEDNS01AliDNSOptions, ACMEDNS01CloudflareOptions, InboundACMEOptions,
           InboundTLSOptions>("shared");
}

TEST(RoundTripTest, TransportAndProtocolRecords) {
  CheckAll<V2RayHTTPOptions, V2RayWebsocketOptions, V2RayGRPCOptions, V2RayHTTPUpgradeOptions,
           BrutalOptions, OutboundMultiplexOptions, HTTPProxyOptions, TunPlatformOptions,
           TunInboundOptions, DirectInboundOptions, SocksInboundOptions, HTTPMixedInboundOptions,
           RedirectInboundOptions, TProxyInboundOptions, DirectOutboundOptions,
           SelectorOutboundOptions, URLTestOutboundOptions, SOCKSOutboundOptions,
           HTTPOutboundOptions, ShadowsocksOutboundOptions, VMessOutboundOptions,
           TrojanOutboundOptions, VLESSOutboundOptions, TorOutboundOptions, SSHOutboundOptions,
           ShadowTLSOutboundOptions, AnyTLSOutboundOptions, LegacyWireGuardPeer,
           LegacyWireGuardOutboundOptions, WireGuardPeer, WireGuardEndpointOptions,
           V2RayXHTTPOptions>("protocol");
}

// Ends with the root record, whose `services` key is the one the check skips; its typed lists need
// the built-in registries to decode.
TEST(RoundTripTest, RouteDNSAndRootRecords) {
  CheckAll<RawRouteOptionsActionOptions, RouteActionOptions, RouteActionSniff, RouteActionResolve,
           DNSRouteActionOptions, DNSRouteActionPredefined, RawDefaultDNSRule, RawDefaultRule,
           DefaultHeadlessRule, LocalRuleSet, RemoteRuleSet, DNSClientOptions,
           LegacyDNSFakeIPOptions, LocalDNSServerOptions, DNSServerAddressOptions,
           RemoteDNSServerOptions, RemoteTLSDNSServerOptions, RemoteHTTPSDNSServerOptions,
           HostsDNSServerOptions, FakeIPDNSServerOptions, DHCPDNSServerOptions,
           LegacyDNSServerOptions, LogOptions, NTPOptions, GeoIPOptions, GeositeOptions,
           RouteOptions, CacheFileOptions, ClashAPIOptions, V2RayStatsServiceOptions,
           V2RayAPIOptions, DebugOptions, ExperimentalOptions, Options>("route");
}

}  // namespace
}  // namespace pelorix::option
