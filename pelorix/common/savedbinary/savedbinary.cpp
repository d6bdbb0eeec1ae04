/*
 * Turns two kinds of saved state into bytes and back. SavedBinary is a version byte, the content,
 * an eight-byte time and the etag, with varint lengths before the two strings; FakeIPMetadata is
 * four entries, each behind a two-byte length. Decoding goes through Reader, which checks bounds
 * on every step, and must take the fields in the order they were written. Fields are assigned as
 * they are decoded, so a failure midway leaves the earlier ones already changed.
 */
#include "pelorix/common/savedbinary/savedbinary.h"

namespace pelorix::common::savedbinary {

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed.
const kit::Error& ErrUnknownVersion = *new kit::Error("unknown saved binary version");

namespace {

constexpr uint8_t kVersion = 1;

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC,
// 0x02.
void PutUvarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  kit::Result<uint8_t> Byte() {
    if (pos_ >= data_.size()) return kit::Fail(kit::ErrEOF);
    return data_[pos_++];
  }
  kit::Result<uint64_t> Uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      KIT_ASSIGN_OR_RETURN(uint8_t b, Byte());
      // The tenth byte has room for only bit 63, so anything above 1, a continuation bit included,
      // is an overflow.
      if (shift == 63 && b > 1) return kit::Fail("uvarint overflows a 64-bit integer");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return kit::Fail("uvarint overflows a 64-bit integer");
  }
  // Returns a view into the input, not a copy, so it is valid only as long as the caller's data.
  // pos_ never passes the size, so the subtraction in the check cannot wrap, whereas pos_ + n
  // could.
  kit::Result<std::span<const uint8_t>> Bytes(uint64_t n) {
    // Never trust a length beyond the data that remains.
    if (n > data_.size() - pos_) return kit::Fail(kit::ErrEOF);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

std::string ToString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// An invalid address gives no bytes, IPv4 gives 4, and IPv6 gives 16 followed by the zone text if
// asked for.
std::vector<uint8_t> AddrBytes(const kit::url::Addr& a, bool with_zone) {
  std::vector<uint8_t> out;
  if (!a.IsValid()) return out;
  if (a.Is4()) {
    auto b = a.As4();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.As16();
    out.assign(b.begin(), b.end());
    if (with_zone) out.insert(out.end(), a.Zone().begin(), a.Zone().end());
  }
  return out;
}

std::vector<uint8_t> PrefixBytes(const kit::url::Prefix& p) {
  if (!p.addr().IsValid()) return {0xff};
  auto out = AddrBytes(p.addr(), false);
  out.push_back(static_cast<uint8_t>(p.Bits()));
  return out;
}

kit::Result<kit::url::Addr> ParseAddrBytes(std::span<const uint8_t> b) {
  if (b.empty()) return kit::url::Addr();
  if (b.size() == 4) return kit::url::Addr::FromBytes(b.data(), 4);
  // Whatever follows the first 16 bytes is the zone, so no separate length is stored for it.
  if (b.size() >= 16) {
    std::array<uint8_t, 16> raw{};
    std::copy(b.begin(), b.begin() + 16, raw.begin());
    return kit::url::Addr::V6(raw, ToString(b.subspan(16)));
  }
  return kit::Fail(kit::Errorf("unexpected address length {}", b.size()));
}

kit::Result<kit::url::Prefix> ParsePrefixBytes(std::span<const uint8_t> b) {
  if (b.size() == 1 && b[0] == 0xff) return kit::url::Prefix();
  // Has to come before the next line, where size() - 1 would wrap on an empty entry.
  if (b.empty()) return kit::Fail("unexpected prefix length 0");
  KIT_ASSIGN_OR_RETURN(kit::url::Addr a, ParseAddrBytes(b.first(b.size() - 1)));
  // An entry longer than 17 bytes ends up here, its surplus having been read as a zone.
  if (!a.Zone().empty()) return kit::Fail("prefix address has a zone");
  int bits = b.back();
  // Also catches a single byte other than 0xff, which leaves no address in front of the length.
  // For IPv4, 32 passes and 33 fails.
  if (!a.IsValid() || bits > a.BitLen()) {
    return kit::Fail(kit::Errorf("prefix length {} too large for the address", bits));
  }
  return kit::url::Prefix(a, bits);
}

}  // namespace

std::vector<uint8_t> SavedBinary::MarshalBinary() const {
  std::vector<uint8_t> out;
  out.push_back(kVersion);
  PutUvarint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  // A time before 1970 goes through as two's complement, and the cast back to int64_t on reading
  // restores its sign.
  auto secs = static_cast<uint64_t>(last_updated.time_since_epoch().count());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(secs >> (8 * i)));
  PutUvarint(out, last_etag.size());
  out.insert(out.end(), last_etag.begin(), last_etag.end());
  return out;
}

kit::Status SavedBinary::UnmarshalBinary(std::span<const uint8_t> data) {
  Reader r(data);
  KIT_ASSIGN_OR_RETURN(uint8_t version, r.Byte());
  // Checked before any field is assigned, so data of another version leaves the object untouched.
  if (version != kVersion) return kit::Fail(ErrUnknownVersion);
  KIT_ASSIGN_OR_RETURN(uint64_t n, r.Uvarint());
  KIT_ASSIGN_OR_RETURN(auto body, r.Bytes(n));
  content = ToString(body);
  KIT_ASSIGN_OR_RETURN(auto time_bytes, r.Bytes(8));
  uint64_t secs = 0;
  // Rebuilds the number from its most significant byte down, matching the order MarshalBinary
  // writes.
  for (uint8_t b : time_bytes) secs = (secs << 8) | b;
  last_updated = Seconds(std::chrono::seconds(static_cast<int64_t>(secs)));
  KIT_ASSIGN_OR_RETURN(uint64_t m, r.Uvarint());
  KIT_ASSIGN_OR_RETURN(auto etag, r.Bytes(m));
  last_etag = ToString(etag);
  return kit::Ok();
}

std::vector<uint8_t> FakeIPMetadata::MarshalBinary() const {
  std::vector<uint8_t> out;
  // This order is the format: entries carry no tag and there is no version byte, so
  // UnmarshalBinary relies on position alone.
  for (const auto& entry : {PrefixBytes(inet4_range), PrefixBytes(inet6_range),
                            AddrBytes(inet4_current, true), AddrBytes(inet6_current, true)}) {
    // High byte first: an IPv4 range of five bytes is preceded by 0, 5.
    out.push_back(static_cast<uint8_t>(entry.size() >> 8));
    out.push_back(static_cast<uint8_t>(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

kit::Status FakeIPMetadata::UnmarshalBinary(std::span<const uint8_t> data) {
  Reader r(data);
  // Reads one length and the bytes it covers. A length of zero is valid here and yields an empty
  // span, which ParseAddrBytes accepts as an unset address but ParsePrefixBytes refuses.
  auto entry = [&]() -> kit::Result<std::span<const uint8_t>> {
    KIT_ASSIGN_OR_RETURN(uint8_t hi, r.Byte());
    KIT_ASSIGN_OR_RETURN(uint8_t lo, r.Byte());
    return r.Bytes((static_cast<uint64_t>(hi) << 8) | lo);
  };
  KIT_ASSIGN_OR_RETURN(auto e1, entry());
  KIT_ASSIGN_OR_RETURN(inet4_range, ParsePrefixBytes(e1));
  KIT_ASSIGN_OR_RETURN(auto e2, entry());
  KIT_ASSIGN_OR_RETURN(inet6_range, ParsePrefixBytes(e2));
  KIT_ASSIGN_OR_RETURN(auto e3, entry());
  KIT_ASSIGN_OR_RETURN(inet4_current, ParseAddrBytes(e3));
  KIT_ASSIGN_OR_RETURN(auto e4, entry());
  KIT_ASSIGN_OR_RETURN(inet6_current, ParseAddrBytes(e4));
  return kit::Ok();
}

}  // namespace pelorix::common::savedbinary
