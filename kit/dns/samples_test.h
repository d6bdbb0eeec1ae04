// Records of every structured type (and a few unstructured ones) shared by the tests.
#pragma once

#include <vector>

#include "kit/dns/msg.h"
#include "kit/dns/svcb.h"

namespace kit::dns::testing {

// Builds a record in class IN, so the samples state just owner, type, TTL and data.
inline RR Rec(std::string name, uint16_t type, uint32_t ttl, Rdata data) {
  return RR{std::move(name), type, kClassIN, ttl, std::move(data)};
}

inline std::vector<RR> SampleRecords() {
  // The parameters are added out of key order on purpose of coverage: SetSvcParam has to place
  // them as 0 to 6 and then 65000. The mandatory list names alpn and port, which are both present,
  // so the finished set passes ValidateSvcParams.
  RdataSVCB https{1, ".", {}};
  SetSvcParam(https, MakeAlpn({"h2", "h3"}));
  SetSvcParam(https, MakeIpv4Hint({{1, 2, 3, 4}, {5, 6, 7, 8}}));
  SetSvcParam(https, MakeEch({0x00, 0x45, 0xfe, 0x0d}));
  SetSvcParam(https, MakeIpv6Hint({{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  SetSvcParam(https, MakePort(8443));
  SetSvcParam(https, MakeNoDefaultAlpn());
  SetSvcParam(https, MakeMandatory({kSvcAlpn, kSvcPort}));
  // A key without a name, whose value holds a space, a quote and a control byte that text output
  // has to cope with.
  SetSvcParam(https, SvcParam{65000, {'h', 'i', ' ', '"', 0x01}});
  // Edge cases to keep when editing: a TXT record with an empty string and with bytes 0x00 and
  // 0xff (its length is explicit because the literal starts with a NUL), an SVCB record without
  // parameters, types held as RdataRaw, and an owner name whose first label is "a.b c".
  return {
      Rec("example.com.", kTypeA, 300, RdataA{{1, 2, 3, 4}}),
      Rec("example.com.", kTypeAAAA, 300,
          RdataAAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}}),
      Rec("www.example.com.", kTypeCNAME, 60, RdataName{"cdn.example.net."}),
      Rec("example.com.", kTypeNS, 86400, RdataName{"ns1.example.com."}),
      Rec("4.3.2.1.in-addr.arpa.", kTypePTR, 600, RdataName{"host.example.com."}),
      Rec("old.example.com.", kTypeDNAME, 600, RdataName{"new.example.com."}),
      Rec("example.com.", kTypeMX, 300, RdataMX{10, "mail.example.com."}),
      Rec("example.com.", kTypeTXT, 300,
          RdataTXT{{"v=spf1 -all", "", "quote \" back\\slash", std::string("\x00\xff;", 3)}}),
      Rec("example.com.", kTypeSOA, 3600,
          RdataSOA{"ns1.example.com.", "hostmaster.example.com.", 2024010101, 7200, 900, 1209600,
                   300}),
      Rec("_sip._tcp.example.com.", kTypeSRV, 300, RdataSRV{10, 60, 5060, "sip.example.com."}),
      Rec("example.com.", kTypeCAA, 300, RdataCAA{0, "issue", "letsencrypt.org"}),
      Rec("example.com.", kTypeHTTPS, 300, https),
      Rec("_dns.example.com.", kTypeSVCB, 300, RdataSVCB{0, "svc.example.net.", {}}),
      Rec("example.com.", 65534, 300, RdataRaw{{0xAB, 0xCD, 0xEF}}),
      Rec("example.com.", kTypeDS, 300, RdataRaw{{0x12, 0x34, 0x08, 0x02, 0xAA}}),
      Rec("a\\.b\\032c.example.com.", kTypeA, 1, RdataA{{10, 0, 0, 1}}),
  };
}

}  // namespace kit::dns::testing
