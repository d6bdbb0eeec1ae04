/*
 * Builds the ClientHello a connection sends, and rebuilds it when the server asks for a retry. A
 * fingerprint's spec gives the order and content of suites and extensions, the configuration
 * filters or replaces parts of it, and the random source fills in the rest. The order of the late
 * steps matters: the edit hook runs first, then the session id generator, then ECH sealing, so
 * each works on the result of the one before. The private key shares travel with the hello,
 * because the handshake needs them once the server answers.
 */
#include "kit/tls/internal/builder.h"

#include <algorithm>
#include <random>

#include "kit/base/bytes.h"
#include "kit/tls/internal/certs.h"

namespace kit::tls::internal {
namespace {

// Keeps the high four bits of one random byte, sets the low four to 0xa and repeats the byte. A
// random 0x3c becomes 0x3a and gives 0x3a3a, so there are sixteen possible results.
uint16_t RandomGrease(const RandomSource& random) {
  uint8_t b = 0;
  random({&b, 1});
  uint8_t v = static_cast<uint8_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

// Writes the group, a two-byte key length and the key, so a 32-byte key makes a 36-byte entry.
Bytes KeyShareEntryBytes(uint16_t group, const Bytes& key) {
  Bytes out;
  AppendU16BE(out, group);
  AppendU16BE(out, static_cast<uint16_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// The body must not exceed 65535 bytes, since the cast keeps only the low 16 bits of its size.
Bytes WithLength16(const Bytes& body) {
  Bytes out;
  AppendU16BE(out, static_cast<uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// An extension case that uses `continue` leaves the extension out of the hello altogether, while
// `break` reaches the push at the end of the loop, even with empty data.
Result<BuiltHello> BuildHello(const ClientConfig& config, const RandomSource& random) {
  HelloSpec spec = SpecFor(config.fingerprint, config.seed);
  if (spec.shuffle_extensions) {
    // GREASE, padding and pre_shared_key keep their places; the rest is permuted.
    std::vector<size_t> movable;
    // Collects positions, not extensions, so the permuted ones can go back into the same slots.
    // With GREASE, A, B, padding the movable slots are 1 and 2, and only A and B can trade places.
    for (size_t i = 0; i < spec.extensions.size(); ++i) {
      uint16_t t = spec.extensions[i].type;
      if (t != kGrease && t != ext::kPadding && t != ext::kPreSharedKey) movable.push_back(i);
    }
    std::vector<ExtensionSpec> picked;
    for (size_t i : movable) picked.push_back(spec.extensions[i]);
    uint64_t seed = 0;
    random({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    std::shuffle(picked.begin(), picked.end(), std::mt19937_64(seed));
    for (size_t k = 0; k < movable.size(); ++k) spec.extensions[movable[k]] = picked[k];
  }

  const uint16_t grease_cipher = RandomGrease(random);
  const uint16_t grease_group = RandomGrease(random);
  const uint16_t grease_version = RandomGrease(random);
  uint16_t grease_ext[2] = {RandomGrease(random), RandomGrease(random)};
  // An extension type may appear only once in a hello. Flipping bit 4 of both bytes makes the
  // second value differ and keeps it a GREASE value: 0x3a3a becomes 0x2a2a.
  if (grease_ext[0] == grease_ext[1]) grease_ext[1] ^= 0x1010;
  int grease_ext_used = 0;
  // Zero means unset, which gives the range TLS 1.0 to TLS 1.3.
  const uint16_t min_v = config.min_version ? config.min_version : 0x0301;
  const uint16_t max_v = config.max_version ? config.max_version : 0x0304;

  BuiltHello b;
  ClientHello& h = b.hello;
  random(h.random);
  h.session_id.resize(32);
  random(h.session_id);
  for (uint16_t c : spec.cipher_suites) {
    if (c == kGrease) {
      h.cipher_suites.push_back(grease_cipher);
    } else if (config.cipher_suites.empty() ||
               std::find(config.cipher_suites.begin(), config.cipher_suites.end(), c) !=
                   config.cipher_suites.end()) {
      h.cipher_suites.push_back(c);
    }
  }
  // When the filter leaves nothing but GREASE, the configured suites share none with the
  // fingerprint. They are then offered as configured, after the GREASE entry if there is one.
  bool any = std::any_of(h.cipher_suites.begin(), h.cipher_suites.end(),
                         [](uint16_t c) { return !IsGrease(c); });
  if (!any) {
    h.cipher_suites.insert(h.cipher_suites.end(), config.cipher_suites.begin(),
                           config.cipher_suites.end());
  }
  if (h.cipher_suites.empty()) return Fail(Error("tls: no cipher suite to offer"));

  for (const ExtensionSpec& s : spec.extensions) {
    Extension e;
    e.type = s.type;
    switch (s.type) {
      case kGrease:
        // The first GREASE extension takes value 0 and later ones value 1.
        e.type = grease_ext[std::min(grease_ext_used++, 1)];
        e.data = s.raw;
        break;
      case ext::kServerName: {
        // The server name extension carries host names only, so an address literal is sent without
        // it.
        if (config.server_name.empty() || IsIpLiteral(config.server_name)) continue;
        const std::string& n = config.server_name;
        // The 5 bytes are the name type, the name's length and the list's length. An 11-byte name
        // gives a 14-byte entry and 16 bytes of data.
        if (n.size() > 0xffff - 5) return Fail(Error("tls: server name too long"));
        Bytes entry = {0};
        AppendU16BE(entry, static_cast<uint16_t>(n.size()));
        entry.insert(entry.end(), n.begin(), n.end());
        e.data = WithLength16(entry);
        break;
      }
      case ext::kSupportedGroups: {
        std::vector<uint16_t> groups;
        for (uint16_t g : s.values) {
          groups.push_back(g == kGrease ? grease_group : g);
        }
        e.data = EncodeU16List(groups);
        break;
      }
      case ext::kSignatureAlgorithms:
        e.data = EncodeU16List(s.values);
        break;
      case ext::kSupportedVersions: {
        std::vector<uint16_t> versions;
        for (uint16_t v : s.values) {
          if (v == kGrease) {
            versions.push_back(grease_version);
          } else if (v >= min_v && v <= max_v) {
            versions.push_back(v);
          }
        }
        e.data = EncodeU16List(versions, 1);
        break;
      }
      case ext::kKeyShare: {
        if (max_v < 0x0304) continue;
        Bytes entries;
        for (uint16_t g : s.values) {
          if (g == kGrease) {
            // Uses the same GREASE value as the supported groups list, since a key share must name
            // a group listed there. Its key is a single zero byte and no private half is kept.
            Bytes one = KeyShareEntryBytes(grease_group, {0});
            entries.insert(entries.end(), one.begin(), one.end());
            continue;
          }
          KIT_ASSIGN_OR_RETURN(auto share, KeyShare::Generate(g, random));
          Bytes one = KeyShareEntryBytes(g, share->public_key());
          entries.insert(entries.end(), one.begin(), one.end());
          b.shares.push_back(std::move(share));
        }
        e.data = WithLength16(entries);
        break;
      }
      case ext::kAlpn:
        e.data = EncodeAlpn(config.alpn.empty() ? s.protocols : config.alpn);
        break;
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsOld: {
        Bytes list;
        for (const auto& p : s.protocols) {
          list.push_back(static_cast<uint8_t>(p.size()));
          list.insert(list.end(), p.begin(), p.end());
        }
        e.data = WithLength16(list);
        break;
      }
      case ext::kEncryptedClientHello: {
        // A GREASE ECH offer (outer hello, HKDF-SHA256, AES-128-GCM) with random content.
        Bytes d = {0, 0x00, 0x01, 0x00, 0x01, 0};
        random({&d[5], 1});
        Bytes enc(32);
        random(enc);
        Bytes ench = WithLength16(enc);
        d.insert(d.end(), ench.begin(), ench.end());
        Bytes payload(spec.ech_grease_payload);
        random(payload);
        Bytes p = WithLength16(payload);
        d.insert(d.end(), p.begin(), p.end());
        e.data = std::move(d);
        break;
      }
      case ext::kPadding:
        h.pad_to_512 = true;
        break;
      case ext::kSessionTicket:
        if (config.disable_session_tickets) continue;
        e.data = s.raw;
        break;
      default:
        e.data = s.raw;
        break;
    }
    h.extensions.push_back(std::move(e));
  }
  // A hello that cannot offer TLS 1.3 still needs a TLS 1.2 suite; the legacy version stays
  // TLS 1.2 either way.
  if (config.edit_hello) {
    Secret priv;
    for (const auto& s : b.shares) {
      // The hook receives the private key of the first X25519 share (group 0x001d), or an empty
      // view if there is none.
      if (s->group() == 0x001d && priv.empty()) priv = s->PrivateKey();
    }
    KIT_TRY(config.edit_hello(h, priv.view()));
  }
  if (config.session_id_generator) {
    // The generator sees the marshalled hello with 32 zero bytes where the id will go, so its
    // result can depend on every other byte. The hello must not change afterwards, except by ECH
    // sealing.
    h.session_id.assign(32, 0);
    Bytes zeroed = h.Marshal();
    std::array<uint8_t, 32> id{};
    KIT_TRY(config.session_id_generator(zeroed, id));
    h.session_id.assign(id.begin(), id.end());
  }
  if (!config.ech_config_list.empty()) {
    if (config.max_version && config.max_version < 0x0304) {
      return Fail(Error("tls: encrypted client hello needs TLS 1.3"));
    }
    KIT_ASSIGN_OR_RETURN(EchOffer offer, SealEch(h, config.ech_config_list, random));
    // `h` refers to the hello being returned, so this makes the outer hello the one sent. It must
    // copy before the offer is moved away.
    h = offer.outer;
    b.ech = std::move(offer);
  }
  return b;
}

// Generates the new share before changing anything, so a failure there leaves the built hello as
// it was. The old shares are dropped, as the server's answer must now use the new one.
Status RebuildForRetry(BuiltHello& built, uint16_t group, const Bytes& cookie,
                       const RandomSource& random) {
  KIT_ASSIGN_OR_RETURN(auto share, KeyShare::Generate(group, random));
  Bytes entry = KeyShareEntryBytes(group, share->public_key());
  built.shares.clear();
  built.shares.push_back(std::move(share));
  auto edit = [&](ClientHello& h) {
    std::vector<Extension> out;
    for (auto& e : h.extensions) {
      // Early data may not be repeated after a retry, and an old cookie would stand beside the new
      // one. The remaining extensions keep their order.
      if (e.type == ext::kEarlyData || e.type == ext::kCookie) continue;
      if (e.type == ext::kKeyShare) {
        e.data = WithLength16(entry);
        out.push_back(e);
        if (!cookie.empty()) out.push_back(Extension{ext::kCookie, WithLength16(cookie)});
        continue;
      }
      out.push_back(e);
    }
    h.extensions = std::move(out);
  };
  edit(built.hello);
  if (built.ech) {
    // Both hellos change alike and the inner one is sealed again into the outer one.
    edit(built.ech->inner);
    built.ech->outer = built.hello;
    KIT_TRY(ResealEch(*built.ech));
    built.hello = built.ech->outer;
  }
  return Ok();
}

}  // namespace kit::tls::internal
