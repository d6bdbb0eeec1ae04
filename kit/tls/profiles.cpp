// Browser ClientHello profiles. Chrome 133 was checked against a hello captured from Debian's
// Chromium on a local listener; the others are written from the browsers' published
// ClientHello descriptions (their suites, extension order, groups and signature schemes), as
// those browsers do not run here.
#include <algorithm>
#include <random>

#include "kit/tls/hello.h"

namespace kit::tls {
namespace {

using V = std::vector<uint16_t>;

ExtensionSpec E(uint16_t type) { return ExtensionSpec{type, {}, {}, {}}; }
ExtensionSpec Values(uint16_t type, V values) {
  return ExtensionSpec{type, std::move(values), {}, {}};
}
ExtensionSpec Raw(uint16_t type, std::vector<uint8_t> raw) {
  return ExtensionSpec{type, {}, {}, std::move(raw)};
}
ExtensionSpec Alpn(std::vector<std::string> p) {
  return ExtensionSpec{ext::kAlpn, {}, std::move(p), {}};
}
ExtensionSpec Alps(uint16_t type, std::vector<std::string> p) {
  return ExtensionSpec{type, {}, std::move(p), {}};
}
ExtensionSpec Grease(std::vector<uint8_t> raw = {}) { return Raw(kGrease, std::move(raw)); }

// status_request: OCSP, no responder ids, no request extensions.
const std::vector<uint8_t> kOcsp = {1, 0, 0, 0, 0};
const std::vector<uint8_t> kPointFormats = {1, 0};
const std::vector<uint8_t> kRenegotiation = {0};
const std::vector<uint8_t> kPskDhe = {1, 1};
const V kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const V kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                         0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
// compress_certificate with one algorithm: 1 zlib, 2 brotli, 3 zstd.
std::vector<uint8_t> Compress(uint8_t alg) { return {2, 0, alg}; }

HelloSpec Chrome133() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      Grease(),
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      Values(ext::kSupportedGroups, {kGrease, 0x11ec, 0x001d, 0x0017, 0x0018}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Raw(ext::kSessionTicket, {}),
      Alpn({"h2", "http/1.1"}),
      Raw(ext::kStatusRequest, kOcsp),
      Values(ext::kSignatureAlgorithms, kChromeSigAlgs),
      Raw(ext::kSct, {}),
      Values(ext::kKeyShare, {kGrease, 0x11ec, 0x001d}),
      Raw(ext::kPskKeyExchangeModes, kPskDhe),
      Values(ext::kSupportedVersions, {kGrease, 0x0304, 0x0303}),
      Raw(ext::kCompressCertificate, Compress(2)),
      Alps(ext::kApplicationSettings, {"h2"}),
      E(ext::kEncryptedClientHello),
      Grease({0}),
  };
  s.shuffle_extensions = true;
  s.ech_grease_payload = 176;
  return s;
}

HelloSpec Firefox120() {
  HelloSpec s;
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                     0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      Values(ext::kSupportedGroups, {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Raw(ext::kSessionTicket, {}),
      Alpn({"h2", "http/1.1"}),
      Raw(ext::kStatusRequest, kOcsp),
      Raw(ext::kDelegatedCredentials, EncodeU16List({0x0403, 0x0503, 0x0603, 0x0203})),
      Values(ext::kKeyShare, {0x001d, 0x0017}),
      Values(ext::kSupportedVersions, {0x0304, 0x0303}),
      Values(ext::kSignatureAlgorithms, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401,
                                         0x0501, 0x0601, 0x0203, 0x0201}),
      Raw(ext::kPskKeyExchangeModes, {1, 1}),
      Raw(ext::kRecordSizeLimit, {0x40, 0x01}),
      E(ext::kEncryptedClientHello),
  };
  s.ech_grease_payload = 239;
  return s;
}

// Chromium 85 as Edge shipped it.
HelloSpec Edge85() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      Grease(),
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      Values(ext::kSupportedGroups, {kGrease, 0x001d, 0x0017, 0x0018}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Raw(ext::kSessionTicket, {}),
      Alpn({"h2", "http/1.1"}),
      Raw(ext::kStatusRequest, kOcsp),
      Values(ext::kSignatureAlgorithms, kChromeSigAlgs),
      Raw(ext::kSct, {}),
      Values(ext::kKeyShare, {kGrease, 0x001d}),
      Raw(ext::kPskKeyExchangeModes, kPskDhe),
      Values(ext::kSupportedVersions, {kGrease, 0x0304, 0x0303, 0x0302, 0x0301}),
      Raw(ext::kCompressCertificate, Compress(2)),
      Grease({0}),
      E(ext::kPadding),
  };
  return s;
}

std::vector<ExtensionSpec> AppleExtensions(bool compress) {
  std::vector<ExtensionSpec> e = {
      Grease(),
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      Values(ext::kSupportedGroups, {kGrease, 0x001d, 0x0017, 0x0018, 0x0019}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Alpn({"h2", "http/1.1"}),
      Raw(ext::kStatusRequest, kOcsp),
      Values(ext::kSignatureAlgorithms, kAppleSigAlgs),
      Raw(ext::kSct, {}),
      Values(ext::kKeyShare, {kGrease, 0x001d}),
      Raw(ext::kPskKeyExchangeModes, kPskDhe),
      Values(ext::kSupportedVersions, {kGrease, 0x0304, 0x0303, 0x0302, 0x0301}),
  };
  if (compress) e.push_back(Raw(ext::kCompressCertificate, Compress(1)));
  e.push_back(Grease({0}));
  e.push_back(E(ext::kPadding));
  return e;
}

HelloSpec Safari16() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                     0xc030,  0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                     0x009d,  0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = AppleExtensions(true);
  return s;
}

HelloSpec IOS14() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                     0xcca8,  0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                     0x009d,  0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = AppleExtensions(false);
  return s;
}

// The platform's own stack on Android 11 (BoringSSL through Conscrypt).
HelloSpec Android11() {
  HelloSpec s;
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      Values(ext::kSupportedGroups, {0x001d, 0x0017, 0x0018}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Raw(ext::kSessionTicket, {}),
      Alpn({"h2", "http/1.1"}),
      Raw(ext::kStatusRequest, kOcsp),
      Values(ext::kSignatureAlgorithms,
             {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
      Values(ext::kKeyShare, {0x001d}),
      Raw(ext::kPskKeyExchangeModes, kPskDhe),
      Values(ext::kSupportedVersions, {0x0304, 0x0303}),
      E(ext::kPadding),
  };
  return s;
}

// 360 Browser 7.5: a Chromium of the TLS 1.2 era (no supported_versions), with NPN-era
// extensions and SPDY in its ALPN list.
HelloSpec Browser360() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xcc14,
                     0xcc13,  0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  s.extensions = {
      Grease(),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kSessionTicket, {}),
      Values(ext::kSignatureAlgorithms,
             {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
      Raw(ext::kStatusRequest, kOcsp),
      Raw(ext::kSct, {}),
      Alpn({"h2", "spdy/3.1", "http/1.1"}),
      Raw(ext::kChannelId, {}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Values(ext::kSupportedGroups, {kGrease, 0x001d, 0x0017, 0x0018}),
      Grease({0}),
      E(ext::kPadding),
  };
  return s;
}

// QQ Browser 11.1: a Chromium of the application-settings era.
HelloSpec QQ11() {
  HelloSpec s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      Grease(),
      E(ext::kServerName),
      Raw(ext::kExtendedMasterSecret, {}),
      Raw(ext::kRenegotiationInfo, kRenegotiation),
      Values(ext::kSupportedGroups, {kGrease, 0x001d, 0x0017, 0x0018}),
      Raw(ext::kEcPointFormats, kPointFormats),
      Raw(ext::kSessionTicket, {}),
      Alpn({"h2", "http/1.1"}),
      Raw(ext::kStatusRequest, kOcsp),
      Values(ext::kSignatureAlgorithms, kChromeSigAlgs),
      Raw(ext::kSct, {}),
      Values(ext::kKeyShare, {kGrease, 0x001d}),
      Raw(ext::kPskKeyExchangeModes, kPskDhe),
      Values(ext::kSupportedVersions, {kGrease, 0x0304, 0x0303}),
      Raw(ext::kCompressCertificate, Compress(2)),
      Alps(ext::kApplicationSettingsOld, {"h2"}),
      Grease({0}),
      E(ext::kPadding),
  };
  return s;
}

// A hello drawn at random from the weights below: TLS 1.3 is always the highest version and
// X25519 always carries the first key share.
HelloSpec Randomized(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  HelloSpec s;
  V tls13 = {0x1301, 0x1302, 0x1303};
  V tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
             0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::shuffle(tls13.begin(), tls13.end(), rng);
  std::shuffle(tls12.begin(), tls12.end(), rng);
  if (chance(0.4)) {
    // Drop some suites, keeping one of each family that this engine can run.
    tls13.resize(1 + rng() % tls13.size());
    V kept;
    for (uint16_t c : tls12) {
      if (kept.empty() ? (c >= 0xc02b) : chance(0.5)) kept.push_back(c);
    }
    if (kept.empty()) kept.push_back(0xc02f);
    tls12 = kept;
  }
  s.cipher_suites = tls13;
  s.cipher_suites.insert(s.cipher_suites.end(), tls12.begin(), tls12.end());

  V sigalgs = kChromeSigAlgs;
  if (chance(0.63)) sigalgs.push_back(0x0203);
  if (chance(0.59)) sigalgs.push_back(0x0603);
  if (chance(0.51) && std::find(sigalgs.begin(), sigalgs.end(), 0x0804) == sigalgs.end()) {
    sigalgs.push_back(0x0804);
  }
  if (chance(0.9)) {
    sigalgs.erase(std::remove_if(sigalgs.begin(), sigalgs.end(),
                                 [](uint16_t v) { return v == 0x0805 || v == 0x0806; }),
                  sigalgs.end());
    sigalgs.push_back(0x0805);
    sigalgs.push_back(0x0806);
  }
  V groups = {0x001d, 0x0017, 0x0018};
  if (chance(0.46)) groups.push_back(0x0019);
  V shares = {0x001d};
  if (chance(0.5)) shares.push_back(groups[1 + rng() % (groups.size() - 1)]);

  std::vector<ExtensionSpec> e = {
      E(ext::kServerName),
      Values(ext::kSupportedGroups, groups),
      Raw(ext::kEcPointFormats, kPointFormats),
      Values(ext::kSignatureAlgorithms, sigalgs),
      Values(ext::kKeyShare, shares),
      Raw(ext::kPskKeyExchangeModes, kPskDhe),
      Values(ext::kSupportedVersions, {0x0304, 0x0303}),
  };
  if (chance(0.7)) e.push_back(Alpn({"h2", "http/1.1"}));
  if (chance(0.74)) e.push_back(Raw(ext::kStatusRequest, kOcsp));
  if (chance(0.46)) e.push_back(Raw(ext::kSct, {}));
  if (chance(0.75)) e.push_back(Raw(ext::kRenegotiationInfo, kRenegotiation));
  if (chance(0.77)) e.push_back(Raw(ext::kExtendedMasterSecret, {}));
  if (chance(0.33)) e.push_back(Alps(ext::kApplicationSettingsOld, {"h2"}));
  std::shuffle(e.begin(), e.end(), rng);
  if (chance(0.62)) e.push_back(E(ext::kPadding));
  s.extensions = std::move(e);
  return s;
}

}  // namespace

HelloSpec SpecFor(Fingerprint f, uint64_t seed) {
  switch (f) {
    case Fingerprint::kChrome133:
      return Chrome133();
    case Fingerprint::kFirefox120:
      return Firefox120();
    case Fingerprint::kEdge85:
      return Edge85();
    case Fingerprint::kSafari16:
      return Safari16();
    case Fingerprint::kBrowser360:
      return Browser360();
    case Fingerprint::kQQ11:
      return QQ11();
    case Fingerprint::kIOS14:
      return IOS14();
    case Fingerprint::kAndroid11:
      return Android11();
    case Fingerprint::kRandomized:
      return Randomized(seed);
  }
  return Chrome133();
}

}  // namespace kit::tls
