/*
 * Turns a ClientHello into wire bytes and back. ParseClientHello keeps the extensions in wire
 * order as raw bodies, and Marshal writes them out in that order; Find looks one up, and Groups
 * and KeyShares decode theirs on request. The free encoders build length-prefixed extension
 * bodies. When `pad_to_512` is set, Marshal works out the padding extension itself and ignores its
 * stored data.
 */
#include "kit/tls/hello.h"

#include "kit/base/bytes.h"

namespace kit::tls {

// GREASE values have two equal bytes whose low nibble is a: 0x1a1a matches, while 0x1a2a passes
// the mask but fails the byte comparison.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// The prefix counts bytes, not entries: {0x001d, 0x0017} with a 2-byte length gives 00 04 00 1d 00
// 17. A 1-byte length has room for 127 entries.
std::vector<uint8_t> EncodeU16List(const std::vector<uint16_t>& v, int len_bytes) {
  std::vector<uint8_t> out;
  size_t n = v.size() * 2;
  if (len_bytes == 2) out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  for (uint16_t x : v) {
    out.push_back(static_cast<uint8_t>(x >> 8));
    out.push_back(static_cast<uint8_t>(x));
  }
  return out;
}

// {"h2"} becomes 00 03 02 68 32. A name must fit its single length byte, so 255 bytes at most.
std::vector<uint8_t> EncodeAlpn(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> list;
  for (const auto& p : protocols) {
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  std::vector<uint8_t> out = {static_cast<uint8_t>(list.size() >> 8),
                              static_cast<uint8_t>(list.size())};
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The pointer leads into `extensions`, so adding or removing entries can invalidate it. Null means
// the type is absent.
Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const Extension* ClientHello::Find(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Replaces an existing ALPN body; a hello without the extension is left unchanged.
void ClientHello::SetAlpn(const std::vector<std::string>& protocols) {
  if (Extension* e = Find(ext::kAlpn)) e->data = EncodeAlpn(protocols);
}

std::vector<uint16_t> ClientHello::Groups() const {
  std::vector<uint16_t> out;
  const Extension* e = Find(ext::kSupportedGroups);
  if (!e || e->data.size() < 2) return out;
  // Starts after the 2-byte list length and reads to the end of the data without consulting that
  // length. An odd last byte is ignored.
  for (size_t i = 2; i + 1 < e->data.size(); i += 2) {
    out.push_back(static_cast<uint16_t>(e->data[i] << 8 | e->data[i + 1]));
  }
  return out;
}

std::vector<KeyShareEntry> ClientHello::KeyShares() const {
  std::vector<KeyShareEntry> out;
  const Extension* e = Find(ext::kKeyShare);
  if (!e || e->data.size() < 2) return out;
  const auto& d = e->data;
  for (size_t i = 2; i + 4 <= d.size();) {
    KeyShareEntry k;
    k.group = static_cast<uint16_t>(d[i] << 8 | d[i + 1]);
    size_t len = static_cast<size_t>(d[i + 2] << 8 | d[i + 3]);
    // An entry that runs past the data ends the walk, and the entries before it are still
    // returned.
    if (i + 4 + len > d.size()) break;
    k.public_key.assign(d.begin() + static_cast<long>(i + 4),
                        d.begin() + static_cast<long>(i + 4 + len));
    out.push_back(std::move(k));
    i += 4 + len;
  }
  return out;
}

std::vector<uint8_t> ClientHello::Marshal() const {
  auto put16 = [](std::vector<uint8_t>& o, size_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
  };
  auto exts = [&](size_t padding, bool with_padding) {
    std::vector<uint8_t> o;
    for (const auto& e : extensions) {
      if (e.type == ext::kPadding && pad_to_512) {
        if (!with_padding) continue;
        put16(o, e.type);
        put16(o, padding);
        o.insert(o.end(), padding, 0);
        continue;
      }
      put16(o, e.type);
      put16(o, e.data.size());
      o.insert(o.end(), e.data.begin(), e.data.end());
    }
    return o;
  };
  std::vector<uint8_t> head;
  put16(head, legacy_version);
  head.insert(head.end(), random.begin(), random.end());
  head.push_back(static_cast<uint8_t>(session_id.size()));
  head.insert(head.end(), session_id.begin(), session_id.end());
  put16(head, cipher_suites.size() * 2);
  for (uint16_t c : cipher_suites) put16(head, c);
  head.push_back(static_cast<uint8_t>(compression_methods.size()));
  head.insert(head.end(), compression_methods.begin(), compression_methods.end());

  // Built without padding first, because the padding depends on the size of all the rest.
  std::vector<uint8_t> block = exts(0, false);
  size_t padding = 0;
  if (pad_to_512 && Find(ext::kPadding)) {
    // Hellos between 256 and 511 bytes are padded to 512 (some middleboxes mishandle them).
    size_t len = 4 + head.size() + 2 + block.size();
    // The extension's own 4-byte header counts: at 300 bytes, 212 are missing, so 208 zeros are
    // added. With fewer than 5 missing, one zero is used and the result passes 512: 510 becomes
    // 515.
    if (len > 0xff && len < 0x200) {
      padding = 0x200 - len;
      padding = padding >= 5 ? padding - 4 : 1;
      block = exts(padding, true);
    }
  }
  std::vector<uint8_t> out = {1, 0, 0, 0};
  out.insert(out.end(), head.begin(), head.end());
  // With no extensions even the block's length is left out, a form ParseClientHello accepts.
  if (!extensions.empty()) {
    put16(out, block.size());
    out.insert(out.end(), block.begin(), block.end());
  }
  size_t body = out.size() - 4;
  out[1] = static_cast<uint8_t>(body >> 16);
  out[2] = static_cast<uint8_t>(body >> 8);
  out[3] = static_cast<uint8_t>(body);
  return out;
}

// `m` must be exactly one message with its 4-byte header.
Result<ClientHello> ParseClientHello(std::span<const uint8_t> m) {
  ByteReader r(m);
  const auto bad = [] { return Fail(Error("tls: malformed ClientHello message")); };
  if (r.U8() != 1) return bad();
  // Below four bytes the subtraction wraps around, but the reader has then run short and r.ok()
  // refuses the input.
  if (r.U24() != m.size() - 4 || !r.ok()) return bad();
  ClientHello h;
  h.legacy_version = r.U16();
  auto random = r.Take(32);
  if (!r.ok()) return bad();
  std::copy(random.begin(), random.end(), h.random.begin());
  auto sid = r.Vec(1);
  if (!r.ok() || sid.size() > 32) return bad();
  h.session_id.assign(sid.begin(), sid.end());
  auto suites = r.Vec(2);
  if (!r.ok() || suites.empty() || suites.size() % 2) return bad();
  for (size_t i = 0; i < suites.size(); i += 2) {
    h.cipher_suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  }
  auto comp = r.Vec(1);
  if (!r.ok() || comp.empty()) return bad();
  h.compression_methods.assign(comp.begin(), comp.end());
  if (r.Empty()) return h;
  ByteReader exts(r.Vec(2));
  if (!r.ok() || !r.Empty()) return bad();
  while (exts.ok() && !exts.Empty()) {
    Extension e;
    e.type = exts.U16();
    auto data = exts.Vec(2);
    if (!exts.ok()) break;
    e.data.assign(data.begin(), data.end());
    if (h.Find(e.type)) return bad();  // duplicates are forbidden (RFC 8446 4.2)
    h.extensions.push_back(std::move(e));
  }
  // A truncated extension leaves the loop early and is refused here.
  if (!exts.ok()) return bad();
  return h;
}

}  // namespace kit::tls
