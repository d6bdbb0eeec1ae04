/*
 * Turns the bytes of a binary rule set into a RuleSet. Read checks the magic and the version, has
 * Inflate unpack the rest into one buffer, and parses that buffer front to back through a single
 * Reader, whose position is the state all the helpers share. ReadRule dispatches on a type byte to
 * ReadDefaultRule, a loop over coded items, or to ReadLogicalRule, which calls ReadRule again for
 * its children. The layout carries no padding or resynchronisation marks, so each helper must
 * consume exactly its own bytes. The first failure ends the whole read, gathering context on its
 * way up.
 */
#include "pelorix/common/srs/srs.h"

#include <zlib.h>

#include <string>

#include "pelorix/adapter/errors.h"
#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/ipset/ipset.h"

namespace pelorix::common::srs {

namespace {

using option::DefaultHeadlessRule;
using option::HeadlessRule;
using option::LogicalHeadlessRule;

// Logical rules nest by reading themselves; a file cannot make the reader recurse deeper.
constexpr int kMaxDepth = 64;

// Item codes of a default rule.
enum Item : uint8_t {
  kQueryType = 0,
  kNetwork = 1,
  kDomain = 2,
  kDomainKeyword = 3,
  kDomainRegex = 4,
  kSourceIPCIDR = 5,
  kIPCIDR = 6,
  kSourcePort = 7,
  kSourcePortRange = 8,
  kPort = 9,
  kPortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kPackageName = 13,
  kWifiSSID = 14,
  kWifiBSSID = 15,
  kAdGuardDomain = 16,
  kProcessPathRegex = 17,
  kNetworkType = 18,
  kNetworkIsExpensive = 19,
  kNetworkIsConstrained = 20,
  // These codes are part of the file format, so renumbering one changes how existing files are
  // read. A code from 21 to 254 has no case in ReadDefaultRule and fails the read, because without
  // knowing an item its length is unknown too.
  kFinal = 255,
};

// The decompressed body, read as far as the rules need it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  // Reports the end of the data as ErrEOF, while Take and Count say "unexpected EOF", so the error
  // text shows which kind of read ran out.
  kit::Result<uint8_t> Byte() {
    if (pos_ >= b_.size()) return kit::Fail(kit::ErrEOF);
    return b_[pos_++];
  }
  // The returned span points into the body and is valid only while that buffer lives; callers copy
  // what they keep.
  kit::Result<std::span<const uint8_t>> Take(uint64_t n) {
    // Comparing with what is left, rather than testing pos_ + n, keeps a huge n from wrapping
    // around and passing.
    if (n > b_.size() - pos_) return kit::Fail(kit::Error("unexpected EOF"));
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last. The
  // bytes AC 02 give 0x2C | 2 << 7 = 44 + 256 = 300.
  kit::Result<uint64_t> Uvarint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      KIT_ASSIGN_OR_RETURN(uint8_t b, Byte());
      // At shift 63 only one bit of the result is left, so the tenth byte may be 0 or 1. A set
      // continuation bit also makes it larger than 1, which ends the loop after ten bytes at the
      // latest.
      if (shift == 63 && b > 1) return kit::Fail("binary: varint overflows a 64-bit integer");
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // Big-endian, first byte highest: 01 BB becomes 1 << 8 | 0xBB = 443. More than eight bytes would
  // push the first ones out of the result; the callers ask for 2 or 8.
  kit::Result<uint64_t> Be(size_t bytes) {
    KIT_ASSIGN_OR_RETURN(auto s, Take(bytes));
    uint64_t v = 0;
    for (uint8_t b : s) v = v << 8 | b;
    return v;
  }
  // A count that the remaining data could hold at `unit` bytes per element at least.
  kit::Result<uint64_t> Count(size_t unit) {
    KIT_ASSIGN_OR_RETURN(uint64_t n, Uvarint());
    // Lets callers reserve by the count without a short file claiming billions of elements. With
    // 20 bytes left and a unit of 8, at most 2 is accepted. Dividing the remainder avoids the
    // overflow that n * unit could cause.
    if (unit > 0 && n > (b_.size() - pos_) / unit) return kit::Fail(kit::Error("unexpected EOF"));
    return n;
  }

 private:
  std::span<const uint8_t> b_;
  // Never exceeds b_.size(), which the subtractions in Take and Count depend on, since they are
  // unsigned.
  size_t pos_ = 0;
};

// A count, then for each string its length and its bytes. One byte per element is the least
// possible, as an empty string still has its length byte. Strings are copied out of the body and
// may contain NUL bytes.
kit::Result<std::vector<std::string>> ReadStrings(Reader& r) {
  auto n = r.Count(1);
  if (!n) return kit::Fail(kit::Wrapf(n.error(), "read string list length"));
  std::vector<std::string> out;
  out.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = r.Uvarint();
    if (!len) return kit::Fail(kit::Wrapf(len.error(), "read string length [{}]", i));
    auto bytes = r.Take(*len);
    if (!bytes) return kit::Fail(kit::Wrapf(bytes.error(), "read string [{}]", i));
    out.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return out;
}

kit::Result<std::vector<uint16_t>> ReadUint16s(Reader& r) {
  auto n = r.Count(2);
  if (!n) return kit::Fail(kit::Wrapf(n.error(), "read uint16 list length"));
  std::vector<uint16_t> out;
  out.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = r.Be(2);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "read uint16 [{}]", i));
    out.push_back(static_cast<uint16_t>(*v));
  }
  return out;
}

kit::Result<std::vector<uint8_t>> ReadBytes(Reader& r) {
  auto n = r.Count(1);
  if (!n) return kit::Fail(kit::Wrapf(n.error(), "read byte list length"));
  auto bytes = r.Take(*n);
  if (!bytes) return kit::Fail(kit::Wrapf(bytes.error(), "read byte list"));
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// Eight-byte big-endian words behind a varint count. The caller's label in `what` tells the two
// word lists of a domain set apart in errors.
kit::Result<std::vector<uint64_t>> ReadWords(Reader& r, const char* what) {
  auto n = r.Count(8);
  if (!n) return kit::Fail(kit::Wrapf(n.error(), "read {} length", what));
  std::vector<uint64_t> out;
  out.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = r.Be(8);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "read {} [{}]", what, i));
    out.push_back(*v);
  }
  return out;
}

kit::Result<domain::SuccinctSet> ReadDomainSet(Reader& r) {
  // This byte has to be consumed to reach the leaf bits, but its value is not looked at.
  auto reserved = r.Byte();
  if (!reserved) return kit::Fail(kit::Wrapf(reserved.error(), "read domain set"));
  KIT_ASSIGN_OR_RETURN(auto leaves, ReadWords(r, "leaf bits"));
  KIT_ASSIGN_OR_RETURN(auto label_bits, ReadWords(r, "label bits"));
  auto labels = ReadBytes(r);
  if (!labels) return kit::Fail(kit::Wrapf(labels.error(), "read labels"));
  return domain::SuccinctSet::FromArrays(std::move(leaves), std::move(label_bits),
                                         std::string(labels->begin(), labels->end()));
}

kit::Result<std::shared_ptr<const ipset::IPSet>> ReadIPSet(Reader& r) {
  KIT_ASSIGN_OR_RETURN(uint8_t version, r.Byte());
  // Fails with the bare adapter error, so the message names the rule but not the IP set.
  if (version != 1) return kit::Fail(adapter::ErrInvalidArgument);
  auto count = r.Be(8);
  if (!count) return kit::Fail(kit::Wrapf(count.error(), "read IP range count"));
  uint64_t n = *count;
  // The count comes in two forms: a nonzero eight-byte number, or eight zero bytes followed by a
  // varint. The varint is checked against two bytes per range, the two length bytes being the
  // least a range can take. The fixed number is not checked, but nothing is reserved from it, so
  // one that is too large ends in a read error when the data runs out.
  if (n == 0) {
    auto c = r.Count(2);
    if (!c) return kit::Fail(kit::Wrapf(c.error(), "read IP range count"));
    n = *c;
  }
  std::vector<ipset::Range4> v4;
  std::vector<ipset::Range6> v6;
  for (uint64_t i = 0; i < n; ++i) {
    // Index 0 is the first address of the range and index 1 the last, both inclusive. Each has its
    // own length prefix, so their sizes are compared once both are read.
    ipset::U128 bounds[2] = {0, 0};
    size_t sizes[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      auto len = r.Uvarint();
      if (!len) return kit::Fail(kit::Wrapf(len.error(), "read IP range [{}]", i));
      auto bytes = r.Take(*len);
      if (!bytes) return kit::Fail(kit::Wrapf(bytes.error(), "read IP range [{}]", i));
      if (bytes->size() != 4 && bytes->size() != 16) {
        return kit::Fail(
            kit::Errorf("read IP range [{}]: invalid address of {} bytes", i, bytes->size()));
      }
      for (uint8_t b : *bytes) bounds[k] = bounds[k] << 8 | b;
      sizes[k] = bytes->size();
    }
    // A range that mixes a 4-byte and a 16-byte address is refused here too, under the same
    // message.
    if (sizes[0] != sizes[1] || bounds[0] > bounds[1]) {
      return kit::Fail(kit::Errorf("read IP range [{}]: first address after the last", i));
    }
    // The ranges are searched by bisection: a list out of order would answer wrongly.
    if (sizes[0] == 4) {
      if (!v4.empty() && bounds[0] <= v4.back().last) {
        return kit::Fail(kit::Errorf("read IP range [{}]: ranges not sorted or overlapping", i));
      }
      v4.push_back({static_cast<uint32_t>(bounds[0]), static_cast<uint32_t>(bounds[1])});
    } else {
      if (!v6.empty() && bounds[0] <= v6.back().last) {
        return kit::Fail(kit::Errorf("read IP range [{}]: ranges not sorted or overlapping", i));
      }
      v6.push_back({bounds[0], bounds[1]});
    }
  }
  return ipset::IPSet::FromSortedRanges(std::move(v4), std::move(v6));
}

// Reads first and replaces the field afterwards, so a failed read leaves the field as it was and a
// repeated item overrides the earlier one instead of adding to it.
template <class T, class F>
kit::Status Assign(option::Listable<T>& field, F&& read) {
  KIT_ASSIGN_OR_RETURN(auto values, read());
  field.assign(values.begin(), values.end());
  return kit::Ok();
}

// Declared ahead because ReadLogicalRule and ReadRule call each other.
kit::Result<HeadlessRule> ReadRule(Reader& r, int depth);

kit::Status ReadDefaultRule(Reader& r, DefaultHeadlessRule& rule) {
  // Kept for the error text alone. It is 0 before the first item, which reads the same as a
  // preceding kQueryType.
  uint8_t last = 0;
  for (;;) {
    KIT_ASSIGN_OR_RETURN(uint8_t item, r.Byte());
    auto strings = [&] { return ReadStrings(r); };
    auto u16s = [&] { return ReadUint16s(r); };
    switch (item) {
      // Converted one by one because the field holds DNSQueryType, not plain numbers; clearing
      // first gives the same replacing behaviour as Assign.
      case kQueryType: {
        KIT_ASSIGN_OR_RETURN(auto v, ReadUint16s(r));
        rule.query_type.clear();
        for (uint16_t t : v) rule.query_type.push_back(option::DNSQueryType{t});
        break;
      }
      case kNetwork:
        KIT_TRY(Assign(rule.network, strings));
        break;
      // The set arrives already compiled, so the matcher is built from its arrays and the plain
      // domain names are not restored.
      case kDomain: {
        KIT_ASSIGN_OR_RETURN(auto set, ReadDomainSet(r));
        rule.domain_matcher = domain::Matcher::FromSet(std::move(set));
        break;
      }
      case kDomainKeyword:
        KIT_TRY(Assign(rule.domain_keyword, strings));
        break;
      case kDomainRegex:
        KIT_TRY(Assign(rule.domain_regex, strings));
        break;
      case kSourceIPCIDR: {
        KIT_ASSIGN_OR_RETURN(rule.source_ip_set, ReadIPSet(r));
        break;
      }
      case kIPCIDR: {
        KIT_ASSIGN_OR_RETURN(rule.ip_set, ReadIPSet(r));
        break;
      }
      case kSourcePort:
        KIT_TRY(Assign(rule.source_port, u16s));
        break;
      case kSourcePortRange:
        KIT_TRY(Assign(rule.source_port_range, strings));
        break;
      case kPort:
        KIT_TRY(Assign(rule.port, u16s));
        break;
      case kPortRange:
        KIT_TRY(Assign(rule.port_range, strings));
        break;
      case kProcessName:
        KIT_TRY(Assign(rule.process_name, strings));
        break;
      case kProcessPath:
        KIT_TRY(Assign(rule.process_path, strings));
        break;
      case kPackageName:
        KIT_TRY(Assign(rule.package_name, strings));
        break;
      case kWifiSSID:
        KIT_TRY(Assign(rule.wifi_ssid, strings));
        break;
      case kWifiBSSID:
        KIT_TRY(Assign(rule.wifi_bssid, strings));
        break;
      case kAdGuardDomain: {
        KIT_ASSIGN_OR_RETURN(auto set, ReadDomainSet(r));
        rule.adguard_domain_matcher = domain::AdGuardMatcher::FromSet(std::move(set));
        break;
      }
      case kProcessPathRegex:
        KIT_TRY(Assign(rule.process_path_regex, strings));
        break;
      case kNetworkType: {
        KIT_ASSIGN_OR_RETURN(auto v, ReadBytes(r));
        rule.network_type.clear();
        for (uint8_t t : v) rule.network_type.push_back(static_cast<option::InterfaceType>(t));
        break;
      }
      // This flag and the next have no payload: the presence of the code means true, and the
      // following byte is already the next item.
      case kNetworkIsExpensive:
        rule.network_is_expensive = true;
        break;
      case kNetworkIsConstrained:
        rule.network_is_constrained = true;
        break;
      // The one successful way out of the loop. The invert byte belongs to the end marker and must
      // be consumed, or the next rule would start one byte early.
      case kFinal: {
        KIT_ASSIGN_OR_RETURN(uint8_t invert, r.Byte());
        rule.invert = invert != 0;
        return kit::Ok();
      }
      default:
        return kit::Fail(kit::Errorf("unknown rule item type: {}, last type: {}", item, last));
    }
    last = item;
  }
}

// Mode byte, child count, children, then the invert byte after the last child. A failing child
// adds its index at each level, as in "read logical rule [0]: ...".
kit::Status ReadLogicalRule(Reader& r, LogicalHeadlessRule& rule, int depth) {
  KIT_ASSIGN_OR_RETURN(uint8_t mode, r.Byte());
  if (mode == 0) {
    rule.mode = "and";
  } else if (mode == 1) {
    rule.mode = "or";
  } else {
    return kit::Fail(kit::Errorf("unknown logical mode: {}", mode));
  }
  KIT_ASSIGN_OR_RETURN(uint64_t n, r.Count(1));
  for (uint64_t i = 0; i < n; ++i) {
    auto sub = ReadRule(r, depth + 1);
    if (!sub) return kit::Fail(kit::Wrapf(sub.error(), "read logical rule [{}]", i));
    rule.rules.push_back(std::move(*sub));
  }
  KIT_ASSIGN_OR_RETURN(uint8_t invert, r.Byte());
  rule.invert = invert != 0;
  return kit::Ok();
}

kit::Result<HeadlessRule> ReadRule(Reader& r, int depth) {
  // Checked before anything is read. Read starts at depth 0 and each logical rule adds one, so
  // depths 0 to 64 are accepted and 65 fails.
  if (depth > kMaxDepth) return kit::Fail("logical rules nested too deeply");
  KIT_ASSIGN_OR_RETURN(uint8_t type, r.Byte());
  HeadlessRule rule;
  if (type == 0) {
    rule.type = "default";
    KIT_TRY(ReadDefaultRule(r, rule.default_options));
  } else if (type == 1) {
    rule.type = "logical";
    KIT_TRY(ReadLogicalRule(r, rule.logical_options, depth));
  } else {
    return kit::Fail(kit::Errorf("unknown rule type: {}", type));
  }
  return rule;
}

// A body larger than this is refused rather than held in memory.
constexpr size_t kMaxBody = 128 << 20;

// Inflates the body: a zlib stream of which only the bytes before its end are used.
kit::Result<std::vector<uint8_t>> Inflate(std::span<const std::byte> in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return kit::Fail("zlib: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<uint8_t> out;
  int ret = Z_OK;
  // Grows the output by 64 KiB per pass and trims what inflate left unused. When the input ends
  // early, inflate stops returning Z_OK once it can make no progress, which also ends the loop.
  while (ret == Z_OK) {
    size_t have = out.size();
    out.resize(have + 64 * 1024);
    z.next_out = out.data() + have;
    z.avail_out = 64 * 1024;
    ret = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    // Tested after each chunk, so the buffer passes the limit of 134217728 bytes by at most 64 KiB
    // before the read is refused.
    if (out.size() > kMaxBody) {
      inflateEnd(&z);
      return kit::Fail("rule-set body too large");
    }
  }
  inflateEnd(&z);
  if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR) {
    return kit::Fail(kit::Errorf("zlib: {}", z.msg ? z.msg : "invalid data"));
  }
  // A stream cut short still yields what it holds; reading past it fails with EOF below.
  return out;
}

}  // namespace

// The checks run in order: an empty file gives EOF, one or two bytes give "unexpected EOF", and
// three bytes are compared with the magic before the absent version byte is reported.
kit::Result<RuleSet> Read(std::span<const std::byte> file) {
  if (file.empty()) return kit::Fail(kit::ErrEOF);
  if (file.size() < 3) return kit::Fail(kit::Error("unexpected EOF"));
  if (std::string_view(reinterpret_cast<const char*>(file.data()), 3) != "SRS") {
    return kit::Fail("invalid Pelorix rule-set file");
  }
  if (file.size() < 4) return kit::Fail(kit::ErrEOF);
  RuleSet set;
  set.version = static_cast<uint8_t>(file[3]);
  // The version is checked and stored but does not steer the parsing: versions 0 to 3 share one
  // layout here.
  if (set.version > kMaxVersion)
    return kit::Fail(kit::Errorf("unsupported version: {}", set.version));
  KIT_ASSIGN_OR_RETURN(std::vector<uint8_t> body, Inflate(file.subspan(4)));
  // The reader only views `body`, so the vector has to outlive it.
  Reader r(body);
  KIT_ASSIGN_OR_RETURN(uint64_t n, r.Count(1));
  // Parsing stops after n rules; bytes that follow them in the body are not examined.
  for (uint64_t i = 0; i < n; ++i) {
    auto rule = ReadRule(r, 0);
    if (!rule) return kit::Fail(kit::Wrapf(rule.error(), "read rule[{}]", i));
    set.rules.push_back(std::move(*rule));
  }
  return set;
}

}  // namespace pelorix::common::srs
