/*
 * Builds, reads, checks and prints SvcParams, each of which is a key number with its value as wire
 * bytes. The Make functions encode typed values and the Read functions decode them, failing on
 * malformed bytes. ParseSvcParam turns text into a parameter through the Make functions, and
 * SvcParamValueText turns it back through the Read functions. SetSvcParam keeps the list of a
 * record sorted by key, which is the order ValidateSvcParams demands.
 */
#include "kit/dns/svcb.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kit/base/bytes.h"
#include "kit/dns/internal/textutil.h"

namespace kit::dns {
namespace {

using internal::EscapeString;

// The index of a name is its key number, so the order must match the kSvc constants from
// kSvcMandatory to kSvcIpv6Hint.
constexpr std::string_view kKeyNames[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                          "ipv4hint",  "ech",  "ipv6hint"};

// Keeps empty items: "a,,b" gives three items and "" gives one empty item, so callers reject stray
// commas when they parse the items. The views point into the given text and must not outlive it.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Checks a value made of fixed-size items. With a unit of 4, 8 bytes pass as two items, while 0 or
// 6 bytes fail. The unit must not be zero.
Status CheckListOf(const SvcParam& p, size_t unit) {
  if (p.value.empty() || p.value.size() % unit != 0) {
    return Fail(Errorf("svcb {}: value of {} bytes is not a non-empty list of {}-byte items",
                       SvcParamKeyName(p.key), p.value.size(), unit));
  }
  return {};
}

}  // namespace

std::string SvcParamKeyName(uint16_t key) {
  if (key < std::size(kKeyNames)) return std::string(kKeyNames[key]);
  return "key" + std::to_string(key);
}

Result<uint16_t> SvcParamKeyFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kKeyNames); ++i) {
    if (kKeyNames[i] == name) return static_cast<uint16_t>(i);
  }
  // The generic form needs at least one digit after "key". The end check refuses trailing
  // characters as in "key12x", and a number too large for unsigned is reported through ec.
  if (name.size() > 3 && name.substr(0, 3) == "key") {
    std::string_view digits = name.substr(3);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // No leading zeros, so that each key has one name.
    if (ec == std::errc() && end == digits.data() + digits.size() && v < kSvcInvalidKey &&
        !(digits.size() > 1 && digits[0] == '0')) {
      return static_cast<uint16_t>(v);
    }
  }
  return Fail(Errorf("unknown svcb key: {}", name));
}

Status ValidateSvcParam(const SvcParam& p) {
  switch (p.key) {
    case kSvcMandatory: {
      // ReadMandatory accepts an empty value, so the non-empty rule has to be enforced here.
      KIT_TRY(CheckListOf(p, 2));
      KIT_ASSIGN_OR_RETURN(auto keys, ReadMandatory(p));
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == kSvcMandatory) return Fail("svcb mandatory: lists the key mandatory");
        // Strict order also rules out a key listed twice.
        if (i > 0 && keys[i] <= keys[i - 1]) {
          return Fail("svcb mandatory: keys not in strictly increasing order");
        }
      }
      return {};
    }
    case kSvcAlpn:
      KIT_TRY(ReadAlpn(p));
      return {};
    case kSvcNoDefaultAlpn:
      if (!p.value.empty()) return Fail("svcb no-default-alpn: value must be empty");
      return {};
    case kSvcPort:
      KIT_TRY(ReadPort(p));
      return {};
    case kSvcIpv4Hint:
      return CheckListOf(p, 4);
    case kSvcIpv6Hint:
      return CheckListOf(p, 16);
    case kSvcInvalidKey:
      // Reserved (RFC 9460, section 14.3.2): it has no name to be written with.
      return Fail("svcb key 65535 is reserved");
    // Reached by ech as well as by keys without a name: their bytes are accepted unchecked.
    default:
      return {};
  }
}

Status ValidateSvcParams(const std::vector<SvcParam>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0 && params[i].key <= params[i - 1].key) {
      return Fail(Errorf("svcb keys not in strictly increasing order: {} after {}",
                         SvcParamKeyName(params[i].key), SvcParamKeyName(params[i - 1].key)));
    }
    KIT_TRY(ValidateSvcParam(params[i]));
  }
  // Every key that mandatory lists must be present (RFC 9460, section 8).
  if (!params.empty() && params[0].key == kSvcMandatory) {
    KIT_ASSIGN_OR_RETURN(auto keys, ReadMandatory(params[0]));
    for (uint16_t k : keys) {
      bool found = false;
      for (const auto& p : params) found = found || p.key == k;
      if (!found) {
        return Fail(Errorf("svcb mandatory: key {} is missing", SvcParamKeyName(k)));
      }
    }
  }
  return {};
}

// Writes the keys in the order given. The caller supplies them sorted and without duplicates if
// the result is to pass ValidateSvcParam.
SvcParam MakeMandatory(const std::vector<uint16_t>& keys) {
  SvcParam p{kSvcMandatory, {}};
  for (uint16_t k : keys) AppendU16BE(p.value, k);
  return p;
}

// Each id is stored after a one-byte length: {"h2", "h3"} becomes 02 'h' '2' 02 'h' '3'. Ids must
// be 1 to 255 bytes long, which ParseSvcParam checks before calling.
SvcParam MakeAlpn(const std::vector<std::string>& ids) {
  SvcParam p{kSvcAlpn, {}};
  for (const auto& id : ids) {
    p.value.push_back(static_cast<uint8_t>(id.size()));
    p.value.insert(p.value.end(), id.begin(), id.end());
  }
  return p;
}

SvcParam MakeNoDefaultAlpn() { return SvcParam{kSvcNoDefaultAlpn, {}}; }

// Stores the port in network byte order: 8443 becomes 0x20 0xFB.
SvcParam MakePort(uint16_t port) {
  SvcParam p{kSvcPort, {}};
  AppendU16BE(p.value, port);
  return p;
}

SvcParam MakeIpv4Hint(const std::vector<std::array<uint8_t, 4>>& addrs) {
  SvcParam p{kSvcIpv4Hint, {}};
  for (const auto& a : addrs) p.value.insert(p.value.end(), a.begin(), a.end());
  return p;
}

SvcParam MakeEch(std::vector<uint8_t> config_list) {
  return SvcParam{kSvcEch, std::move(config_list)};
}

SvcParam MakeIpv6Hint(const std::vector<std::array<uint8_t, 16>>& addrs) {
  SvcParam p{kSvcIpv6Hint, {}};
  for (const auto& a : addrs) p.value.insert(p.value.end(), a.begin(), a.end());
  return p;
}

// Decodes without judging the content: an empty value gives an empty list, and order and
// duplicates are left to ValidateSvcParam.
Result<std::vector<uint16_t>> ReadMandatory(const SvcParam& p) {
  if (p.value.size() % 2 != 0) return Fail("svcb mandatory: odd value length");
  std::vector<uint16_t> keys;
  for (size_t i = 0; i < p.value.size(); i += 2) keys.push_back(GetU16BE(p.value.data() + i));
  return keys;
}

Result<std::vector<std::string>> ReadAlpn(const SvcParam& p) {
  if (p.value.empty()) return Fail("svcb alpn: empty value");
  std::vector<std::string> ids;
  // Walks the length-prefixed ids; i stands on a length byte at the start of each round and moves
  // past the id at the end.
  for (size_t i = 0; i < p.value.size();) {
    size_t n = p.value[i];
    if (n == 0) return Fail("svcb alpn: empty protocol id");
    // Must come before the bytes are read: with a length byte of 5 and three bytes left after it,
    // the copy would run past the value.
    if (i + 1 + n > p.value.size()) return Fail("svcb alpn: protocol id overruns the value");
    ids.emplace_back(reinterpret_cast<const char*>(p.value.data() + i + 1), n);
    i += 1 + n;
  }
  return ids;
}

Result<uint16_t> ReadPort(const SvcParam& p) {
  if (p.value.size() != 2) return Fail("svcb port: value must be 2 bytes");
  return GetU16BE(p.value.data());
}

Result<std::vector<std::array<uint8_t, 4>>> ReadIpv4Hint(const SvcParam& p) {
  // Makes the division below exact, so the copies cover the whole value and stay inside it.
  KIT_TRY(CheckListOf(p, 4));
  std::vector<std::array<uint8_t, 4>> out(p.value.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), p.value.data() + 4 * i, 4);
  return out;
}

Result<std::vector<std::array<uint8_t, 16>>> ReadIpv6Hint(const SvcParam& p) {
  KIT_TRY(CheckListOf(p, 16));
  std::vector<std::array<uint8_t, 16>> out(p.value.size() / 16);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), p.value.data() + 16 * i, 16);
  return out;
}

// Scans the list and so does not depend on its order. The pointer refers into rdata.params and can
// be invalidated by SetSvcParam or RemoveSvcParam.
const SvcParam* FindSvcParam(const RdataSVCB& rdata, uint16_t key) {
  for (const auto& p : rdata.params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// The binary search needs params to be sorted by key already. It finds either the entry with this
// key, which is replaced, or the place where inserting keeps the order: adding key 3 to 1, 4 puts
// it before 4.
void SetSvcParam(RdataSVCB& rdata, SvcParam param) {
  auto it = std::lower_bound(rdata.params.begin(), rdata.params.end(), param.key,
                             [](const SvcParam& p, uint16_t key) { return p.key < key; });
  if (it != rdata.params.end() && it->key == param.key) {
    *it = std::move(param);
  } else {
    rdata.params.insert(it, std::move(param));
  }
}

void RemoveSvcParam(RdataSVCB& rdata, uint16_t key) {
  std::erase_if(rdata.params, [key](const SvcParam& p) { return p.key == key; });
}

// Formats according to the key. A value that its reader refuses leaves the switch and is returned
// as its raw bytes, so a malformed parameter can still be shown.
std::string SvcParamValueText(const SvcParam& p) {
  auto raw = [&] {
    return std::string_view(reinterpret_cast<const char*>(p.value.data()), p.value.size());
  };
  std::string out;
  // An empty result means no item has been added yet. This works because the items joined here are
  // not empty: ReadAlpn, for one, refuses empty ids.
  auto join = [&](const std::string& item) {
    if (!out.empty()) out.push_back(',');
    out += item;
  };
  switch (p.key) {
    case kSvcMandatory:
      if (auto keys = ReadMandatory(p); keys && !p.value.empty()) {
        for (uint16_t k : *keys) join(SvcParamKeyName(k));
        return out;
      }
      break;
    case kSvcAlpn:
      if (auto ids = ReadAlpn(p)) {
        // Commas and backslashes inside an id are escaped for the value list.
        for (const auto& id : *ids) {
          std::string item;
          for (char c : id) {
            // An id "a,b" comes out as a\,b, which ParseSvcParam reads back as one id and not two.
            if (c == ',' || c == '\\') item.push_back('\\');
            item.push_back(c);
          }
          join(item);
        }
        return out;
      }
      break;
    case kSvcNoDefaultAlpn:
      if (p.value.empty()) return out;
      break;
    case kSvcPort:
      if (auto port = ReadPort(p)) return std::to_string(*port);
      break;
    case kSvcIpv4Hint:
      if (auto addrs = ReadIpv4Hint(p)) {
        for (const auto& a : *addrs) join(internal::FormatIPv4(a));
        return out;
      }
      break;
    case kSvcEch:
      return internal::Base64Encode(p.value);
    case kSvcIpv6Hint:
      if (auto addrs = ReadIpv6Hint(p)) {
        for (const auto& a : *addrs) join(internal::FormatIPv6(a));
        return out;
      }
      break;
    default:
      break;
  }
  return std::string(raw());
}

// Keys with a name get their own syntax, and other keys take the text as their bytes. The parsers
// refuse bad input with an error that says which key was at fault.
Result<SvcParam> ParseSvcParam(uint16_t key, std::string_view value, bool has_value) {
  const std::string name = SvcParamKeyName(key);
  // Handled before the missing-value check, since this is the one named key that may stand bare.
  // An explicit empty value is accepted too.
  if (key == kSvcNoDefaultAlpn) {
    if (has_value && !value.empty()) return Fail("svcb no-default-alpn: takes no value");
    return MakeNoDefaultAlpn();
  }
  // Keys above ipv6hint may be bare and then get the value passed in.
  if (!has_value && key <= kSvcIpv6Hint) return Fail(Errorf("svcb {}: missing value", name));
  switch (key) {
    case kSvcMandatory: {
      std::vector<uint16_t> keys;
      for (auto item : SplitCommas(value)) {
        auto k = SvcParamKeyFromName(item);
        if (!k) return Fail(Wrapf(k.error(), "svcb mandatory"));
        keys.push_back(*k);
      }
      // The text may list keys in any order, but the wire form needs them increasing: "port,alpn"
      // is stored as 1, 3. Sorting also brings duplicates side by side for adjacent_find.
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        return Fail("svcb mandatory: key listed twice");
      }
      SvcParam p = MakeMandatory(keys);
      // Catches the key mandatory listed in its own value.
      KIT_TRY(ValidateSvcParam(p));
      return p;
    }
    case kSvcAlpn: {
      std::vector<std::string> ids;
      std::string cur;
      for (size_t i = 0; i < value.size(); ++i) {
        // A backslash takes the next character literally, so an escaped comma does not split the
        // id. A lone backslash at the end is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
          cur.push_back(value[++i]);
        } else if (value[i] == ',') {
          ids.push_back(std::move(cur));
          cur.clear();
        } else {
          cur.push_back(value[i]);
        }
      }
      // The last id has no comma after it. For an empty value or a trailing comma this adds an
      // empty id, which the check below refuses.
      ids.push_back(std::move(cur));
      for (const auto& id : ids) {
        if (id.empty() || id.size() > 255) return Fail("svcb alpn: ids must be 1 to 255 bytes");
      }
      return MakeAlpn(ids);
    }
    case kSvcPort: {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole text must be a number in range: "443x" fails on the end check and "65536" on the
      // limit, which has to be tested before the cast to 16 bits.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v > 65535) {
        return Fail(Errorf("svcb port: bad port {}", value));
      }
      return MakePort(static_cast<uint16_t>(v));
    }
    case kSvcIpv4Hint: {
      std::vector<std::array<uint8_t, 4>> addrs;
      for (auto item : SplitCommas(value)) {
        auto a = internal::ParseIPv4(item);
        if (!a) return Fail(Errorf("svcb ipv4hint: bad address {}", item));
        addrs.push_back(*a);
      }
      return MakeIpv4Hint(addrs);
    }
    case kSvcEch: {
      auto b = internal::Base64Decode(value);
      if (!b) return Fail("svcb ech: value is not base64");
      return MakeEch(std::move(*b));
    }
    case kSvcIpv6Hint: {
      std::vector<std::array<uint8_t, 16>> addrs;
      for (auto item : SplitCommas(value)) {
        auto a = internal::ParseIPv6(item);
        if (!a) return Fail(Errorf("svcb ipv6hint: bad address {}", item));
        addrs.push_back(*a);
      }
      return MakeIpv6Hint(addrs);
    }
    default:
      // The length of a value is a 16-bit field on the wire.
      if (value.size() > 0xFFFF) return Fail(Errorf("svcb {}: value too long", name));
      return SvcParam{key, std::vector<uint8_t>(value.begin(), value.end())};
  }
}

}  // namespace kit::dns
