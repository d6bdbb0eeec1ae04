/*
 * Turns single DNS records into zone-file text and back. For printing, the record's header fields
 * are joined with tabs and the rdata is formatted by the variant it holds, falling back to the
 * generic hex form where the structured text could not be read back. For parsing, the text is
 * first split into tokens that keep their quotes and escapes, then one shared cursor moves through
 * owner, TTL, class, type and rdata. The type must be known before the rdata, as it selects the
 * rdata grammar. Unescaping happens only when a token is read as a name or string.
 */
#include "kit/dns/text.h"

#include <algorithm>
#include <charconv>

#include "kit/dns/edns.h"
#include "kit/dns/internal/overload.h"
#include "kit/dns/internal/textutil.h"
#include "kit/dns/name.h"
#include "kit/dns/svcb.h"

namespace kit::dns {
namespace {

using internal::EscapeString;
using internal::Overload;

// Empty data gives "\# 0" with no trailing blank; otherwise the length counts bytes, not hex
// digits, so three bytes print as "\# 3 ABCDEF".
std::string Generic(std::span<const uint8_t> data) {
  std::string out = "\\# " + std::to_string(data.size());
  if (!data.empty()) out += " " + internal::HexEncode(data);
  return out;
}

// The rdata in generic form, from its wire encoding.
std::string GenericOf(const RR& rr) {
  // The root owner packs to a single byte, which makes the offset of the rdata the same for every
  // record.
  RR copy = rr;
  copy.name = ".";
  auto wire = PackRecord(copy);
  if (!wire) return "\\# 0";
  // Owner ".", type, class, ttl and rdlength take 11 bytes.
  return Generic(std::span<const uint8_t>(*wire).subspan(11));
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Shared by parser and printer: a tag that the parser would refuse is never printed bare but sends
// the whole rdata to the generic form.
bool ValidCaaTag(std::string_view tag) {
  return !tag.empty() && tag.size() <= 255 && std::all_of(tag.begin(), tag.end(), IsAlnum);
}

std::string Quoted(std::string_view bytes) { return "\"" + EscapeString(bytes) + "\""; }

std::string OptText(const RR& rr) {
  // An OPT record has no real class; that field carries the UDP payload size, so it is printed as
  // a number.
  std::string out = ";; OPT PSEUDOSECTION:\n; EDNS: version " + std::to_string(EdnsVersion(rr)) +
                    "; flags:" + (EdnsDnssecOk(rr) ? " do" : "") +
                    "; udp: " + std::to_string(rr.cls);
  const auto* d = rr.As<RdataOPT>();
  if (!d) return out + "\n; RDATA: " + GenericOf(rr);
  for (const auto& o : d->options) {
    out += "\n; ";
    switch (o.code) {
      case kEdnsClientSubnet:
        // A subnet that decodes is printed in readable form, and the continue moves on to the next
        // option, past the hex output below the switch. One that does not decode breaks out and is
        // shown as hex like the other options.
        if (auto s = DecodeClientSubnet(o.data)) {
          out += "SUBNET: " + s->ToText();
          continue;
        }
        out += "SUBNET: ";
        break;
      case kEdnsNsid:
        out += "NSID: ";
        break;
      case kEdnsCookie:
        out += "COOKIE: ";
        break;
      case kEdnsPadding:
        out += "PADDING: ";
        break;
      default:
        out += "OPT" + std::to_string(o.code) + ": ";
        break;
    }
    out += internal::HexEncode(o.data);
  }
  return out;
}

// ---- parsing ----

struct Tokens {
  // Views returned by Take point into these strings, so the vector must not change or go away
  // while such a view is in use.
  std::vector<std::string> items;
  size_t next = 0;

  bool Done() const { return next >= items.size(); }
  // The word passed in names the field in the error, as in "missing exchange" for an MX record
  // that ends after its preference.
  Result<std::string_view> Take(std::string_view what) {
    if (Done()) return Fail(Errorf("missing {}", what));
    return std::string_view(items[next++]);
  }
};

// Splits on blanks, keeping quoted parts and escapes inside tokens as written; drops comments
// and parentheses (which only join lines).
Result<std::vector<std::string>> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_token = false;
  int depth = 0;
  auto flush = [&] {
    if (in_token) out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it must be cleared before the next token is
    // collected.
    cur.clear();
    in_token = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      in_token = true;
      cur.push_back(c);
      // Blanks, semicolons and parentheses are plain text until the closing quote. The quote
      // neither starts nor ends a token by itself, so alpn="h2,h3" stays in one piece, and so does
      // a"b", which ParseString rejects later.
      for (++i;; ++i) {
        if (i >= text.size()) return Fail("unterminated quoted string");
        // An escaped character is copied along with its backslash, so \" does not end the string.
        // A backslash at the very end of the text is copied alone, and the next round reports the
        // missing quote.
        if (text[i] == '\\' && i + 1 < text.size()) {
          cur.push_back(text[i]);
          cur.push_back(text[++i]);
          continue;
        }
        cur.push_back(text[i]);
        if (text[i] == '"') break;
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("bad escape at end of text");
      in_token = true;
      cur.push_back(c);
      // Taking the next character unseen keeps \( or an escaped blank inside the token. For \032
      // only the first digit is taken here; the others follow as ordinary characters.
      cur.push_back(text[++i]);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else if (c == ';') {
      // A comment ends the token before it, and parentheses within the comment are not counted.
      flush();
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '(') {
      flush();
      ++depth;
    } else if (c == ')') {
      flush();
      // Checking at each closing parenthesis rejects ")(", whose final depth would be zero.
      if (--depth < 0) return Fail("unbalanced parenthesis");
    } else {
      in_token = true;
      cur.push_back(c);
    }
  }
  flush();
  if (depth != 0) return Fail("unbalanced parenthesis");
  return out;
}

bool HasUnescapedQuote(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\') {
      ++i;
    } else if (token[i] == '"') {
      return true;
    }
  }
  return false;
}

Result<std::string> ParseName(std::string_view token) {
  if (token == "@") return std::string(".");
  // The tokenizer keeps quotes in the token, so a quoted name has to be refused here. An escaped
  // quote is still allowed in a label.
  if (HasUnescapedQuote(token)) return Fail(Errorf("bad domain name {}", token));
  // Splitting and joining puts the name in one uniform spelling: "example.com" gains its final
  // dot, and \097bc.com. becomes abc.com.
  KIT_ASSIGN_OR_RETURN(auto labels, SplitLabels(token));
  return JoinLabels(labels);
}

// A character string, quoted or bare, unescaped.
Result<std::string> ParseString(std::string_view token) {
  if (!token.empty() && token.front() == '"') {
    if (token.size() < 2 || token.back() != '"') return Fail(Errorf("bad string {}", token));
    std::string_view inner = token.substr(1, token.size() - 2);
    // The closing quote must be the last character: no unescaped quote inside.
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        ++i;
      } else if (inner[i] == '"') {
        // Two strings written without a blank between them, such as "a""b", arrive as one token
        // and fail here.
        return Fail(Errorf("bad string {}", token));
      }
    }
    // Unescaping has to come after the quote checks, because afterwards \" could not be told from
    // a bare quote.
    return internal::UnescapeString(inner);
  }
  if (HasUnescapedQuote(token)) return Fail(Errorf("bad string {}", token));
  return internal::UnescapeString(token);
}

template <class T>
Result<T> ParseNumber(std::string_view token, std::string_view what) {
  // The value is read into 64 bits and then compared with the limit of T, so 65536 for a 16-bit
  // field is an error and does not wrap to 0. The whole token must be digits; "12x" fails because
  // parsing stops before its end.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size() ||
      v > std::numeric_limits<T>::max()) {
    return Fail(Errorf("bad {}: {}", what, token));
  }
  return static_cast<T>(v);
}

// A number of seconds, plain or with BIND units (1w2d3h4m5s).
Result<uint32_t> ParseTtl(std::string_view token) {
  if (token.empty()) return Fail("bad TTL: empty");
  // total holds the finished unit groups and cur the number being read. For 1d2h3m4s the sum is
  // 86400 + 7200 + 180 + 4 = 93784. Units may come in any order and may repeat, in which case they
  // add up.
  uint64_t total = 0;
  uint64_t cur = 0;
  bool digits = false;
  bool units = false;
  for (char c : token) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
      // Keeping cur within 32 bits after each digit means that neither the next digit nor the
      // product with 604800 can overflow 64 bits.
      if (cur > 0xFFFFFFFFull) return Fail(Errorf("bad TTL: {}", token));
      continue;
    }
    uint64_t mult = 0;
    // Setting bit 0x20 lowers an ASCII letter, so 1H and 1h are the same.
    switch (c | 0x20) {
      case 's':
        mult = 1;
        break;
      case 'm':
        mult = 60;
        break;
      case 'h':
        mult = 3600;
        break;
      case 'd':
        mult = 86400;
        break;
      case 'w':
        mult = 604800;
        break;
      default:
        return Fail(Errorf("bad TTL: {}", token));
    }
    // A unit needs its own number, so "h" and "1hh" are errors.
    if (!digits) return Fail(Errorf("bad TTL: {}", token));
    total += cur * mult;
    cur = 0;
    digits = false;
    units = true;
    if (total > 0xFFFFFFFFull) return Fail(Errorf("bad TTL: {}", token));
  }
  if (digits) {
    if (units) return Fail(Errorf("bad TTL: {}", token));  // "1h5": a number without a unit
    total += cur;
  }
  if (total > 0xFFFFFFFFull) return Fail(Errorf("bad TTL: {}", token));
  return static_cast<uint32_t>(total);
}

Result<Rdata> ParseGeneric(Tokens& t, const RR& header) {
  KIT_ASSIGN_OR_RETURN(auto len_tok, t.Take("rdata length"));
  KIT_ASSIGN_OR_RETURN(uint16_t len, ParseNumber<uint16_t>(len_tok, "rdata length"));
  // The hex may be spread over several tokens: ( 1234 0802 ) is joined to 12340802 before
  // decoding, so blanks may fall anywhere, even within a byte.
  std::string hex;
  while (!t.Done()) hex += t.items[t.next++];
  auto data = internal::HexDecode(hex);
  if (!data) return Fail("bad hex in generic rdata");
  if (data->size() != len) {
    return Fail(Errorf("generic rdata has {} bytes, length says {}", data->size(), len));
  }
  // Data of zero length stays raw whatever the type, without the decoding step below.
  if (data->empty()) return RdataRaw{std::move(*data)};
  // Types with a structured form are read into it, as if they came off the wire.
  RR rr = header;
  // Only the rdata of the decoded record is returned, so the real owner does not matter here. As
  // an example, type A with 01020304 comes back as an RdataA, while three bytes fail in
  // UnpackRecord.
  rr.name = ".";
  rr.data = RdataRaw{std::move(*data)};
  KIT_ASSIGN_OR_RETURN(auto wire, PackRecord(rr));
  KIT_ASSIGN_OR_RETURN(RR parsed, UnpackRecord(wire));
  return std::move(parsed.data);
}

Result<Rdata> ParseRdata(Tokens& t, const RR& header) {
  // Applies to every type. Without it, a TXT record with nothing after the type would pass through
  // its loop and come out with no strings.
  if (t.Done()) return Fail("missing rdata");
  // The token still has its backslash, so this matches only the unquoted marker. A TXT string with
  // the same characters can be written in quotes.
  if (t.items[t.next] == "\\#") {
    ++t.next;
    return ParseGeneric(t, header);
  }
  switch (header.type) {
    case kTypeA: {
      KIT_ASSIGN_OR_RETURN(auto tok, t.Take("address"));
      auto a = internal::ParseIPv4(tok);
      if (!a) return Fail(Errorf("bad IPv4 address: {}", tok));
      return RdataA{*a};
    }
    case kTypeAAAA: {
      KIT_ASSIGN_OR_RETURN(auto tok, t.Take("address"));
      auto a = internal::ParseIPv6(tok);
      if (!a) return Fail(Errorf("bad IPv6 address: {}", tok));
      return RdataAAAA{*a};
    }
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
    case kTypeDNAME: {
      KIT_ASSIGN_OR_RETURN(auto tok, t.Take("target name"));
      KIT_ASSIGN_OR_RETURN(auto name, ParseName(tok));
      return RdataName{std::move(name)};
    }
    case kTypeMX: {
      RdataMX d;
      KIT_ASSIGN_OR_RETURN(auto pref, t.Take("preference"));
      KIT_ASSIGN_OR_RETURN(d.preference, ParseNumber<uint16_t>(pref, "preference"));
      KIT_ASSIGN_OR_RETURN(auto name, t.Take("exchange"));
      KIT_ASSIGN_OR_RETURN(d.exchange, ParseName(name));
      return d;
    }
    case kTypeTXT: {
      RdataTXT d;
      while (!t.Done()) {
        KIT_ASSIGN_OR_RETURN(auto s, ParseString(t.items[t.next++]));
        // The limit counts unescaped bytes, because on the wire a single length byte precedes each
        // string; \255 counts as one.
        if (s.size() > 255) return Fail("TXT string longer than 255 bytes");
        d.strings.push_back(std::move(s));
      }
      return d;
    }
    case kTypeSOA: {
      RdataSOA d;
      KIT_ASSIGN_OR_RETURN(auto mname, t.Take("primary server"));
      KIT_ASSIGN_OR_RETURN(d.mname, ParseName(mname));
      KIT_ASSIGN_OR_RETURN(auto rname, t.Take("mailbox"));
      KIT_ASSIGN_OR_RETURN(d.rname, ParseName(rname));
      KIT_ASSIGN_OR_RETURN(auto serial, t.Take("serial"));
      KIT_ASSIGN_OR_RETURN(d.serial, ParseNumber<uint32_t>(serial, "serial"));
      // The four timers follow the serial in this order and, unlike it, accept TTL units, so 2h is
      // stored as 7200.
      for (uint32_t* field : {&d.refresh, &d.retry, &d.expire, &d.minimum}) {
        KIT_ASSIGN_OR_RETURN(auto tok, t.Take("SOA timer"));
        KIT_ASSIGN_OR_RETURN(*field, ParseTtl(tok));
      }
      return d;
    }
    case kTypeSRV: {
      RdataSRV d;
      for (auto [field, what] : {std::pair{&d.priority, "priority"}, std::pair{&d.weight, "weight"},
                                 std::pair{&d.port, "port"}}) {
        KIT_ASSIGN_OR_RETURN(auto tok, t.Take(what));
        KIT_ASSIGN_OR_RETURN(*field, ParseNumber<uint16_t>(tok, what));
      }
      KIT_ASSIGN_OR_RETURN(auto target, t.Take("target"));
      KIT_ASSIGN_OR_RETURN(d.target, ParseName(target));
      return d;
    }
    case kTypeCAA: {
      RdataCAA d;
      KIT_ASSIGN_OR_RETURN(auto flags, t.Take("flags"));
      KIT_ASSIGN_OR_RETURN(d.flags, ParseNumber<uint8_t>(flags, "CAA flags"));
      KIT_ASSIGN_OR_RETURN(auto tag, t.Take("tag"));
      if (!ValidCaaTag(tag)) return Fail(Errorf("bad CAA tag: {}", tag));
      d.tag = tag;
      KIT_ASSIGN_OR_RETURN(auto value, t.Take("value"));
      KIT_ASSIGN_OR_RETURN(d.value, ParseString(value));
      return d;
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      RdataSVCB d;
      KIT_ASSIGN_OR_RETURN(auto prio, t.Take("priority"));
      KIT_ASSIGN_OR_RETURN(d.priority, ParseNumber<uint16_t>(prio, "priority"));
      KIT_ASSIGN_OR_RETURN(auto target, t.Take("target"));
      KIT_ASSIGN_OR_RETURN(d.target, ParseName(target));
      while (!t.Done()) {
        std::string_view tok = t.items[t.next++];
        // Only the first '=' separates key from value, so the padding in ech=AEX+DQ== stays in the
        // value. Without any '=', eq is npos and the whole token becomes the key.
        size_t eq = tok.find('=');
        std::string_view key_text = tok.substr(0, eq);
        KIT_ASSIGN_OR_RETURN(uint16_t key, SvcParamKeyFromName(key_text));
        std::string value;
        if (eq != std::string_view::npos) {
          auto v = ParseString(tok.substr(eq + 1));
          if (!v) return Fail(Wrapf(v.error(), "svcb {}", key_text));
          value = std::move(*v);
        }
        // The flag tells a bare key from one with an empty value, as the string is empty in both
        // cases.
        KIT_ASSIGN_OR_RETURN(auto param, ParseSvcParam(key, value, eq != std::string_view::npos));
        // This must come before SetSvcParam, which would silently replace the earlier value.
        if (FindSvcParam(d, key)) return Fail(Errorf("svcb key {} given twice", key_text));
        SetSvcParam(d, std::move(param));
      }
      // The list is checked only once it is complete, since mandatory may name keys that are
      // written after it.
      KIT_TRY(ValidateSvcParams(d.params));
      return d;
    }
    default:
      return Fail(Errorf("rdata of type {} must be in the generic form \\# length hex",
                         TypeName(header.type)));
  }
}

}  // namespace

std::string RdataToText(const RR& rr) {
  return std::visit(
      Overload{
          [&](const RdataRaw& d) { return Generic(d.data); },
          [&](const RdataA& d) { return internal::FormatIPv4(d.addr); },
          [&](const RdataAAAA& d) { return internal::FormatIPv6(d.addr); },
          [&](const RdataName& d) { return d.target; },
          [&](const RdataMX& d) { return std::to_string(d.preference) + " " + d.exchange; },
          [&](const RdataTXT& d) {
            // No strings would print as nothing, and ParseRecord would then report missing rdata.
            if (d.strings.empty()) return GenericOf(rr);
            std::string out;
            for (const auto& s : d.strings) {
              // Each quoted string has at least its two quotes, so out is empty only before the
              // first one, even when that string is "".
              if (!out.empty()) out.push_back(' ');
              out += Quoted(s);
            }
            return out;
          },
          [&](const RdataSOA& d) {
            return d.mname + " " + d.rname + " " + std::to_string(d.serial) + " " +
                   std::to_string(d.refresh) + " " + std::to_string(d.retry) + " " +
                   std::to_string(d.expire) + " " + std::to_string(d.minimum);
          },
          [&](const RdataSRV& d) {
            return std::to_string(d.priority) + " " + std::to_string(d.weight) + " " +
                   std::to_string(d.port) + " " + d.target;
          },
          [&](const RdataCAA& d) {
            if (!ValidCaaTag(d.tag)) return GenericOf(rr);
            return std::to_string(d.flags) + " " + d.tag + " " + Quoted(d.value);
          },
          [&](const RdataSVCB& d) {
            std::string out = std::to_string(d.priority) + " " + d.target;
            for (const auto& p : d.params) {
              out += " " + SvcParamKeyName(p.key);
              // This key is written bare, as the parser expects it without a value. If a record
              // does carry bytes under it, they are still shown.
              if (p.key == kSvcNoDefaultAlpn && p.value.empty()) continue;
              out += "=" + Quoted(SvcParamValueText(p));
            }
            return out;
          },
          [&](const RdataOPT&) { return OptText(rr); },
      },
      rr.data);
}

std::string RecordToText(const RR& rr) {
  // The test is on the type and not on the variant, so an OPT record whose rdata is held raw also
  // prints as a pseudo-section, with its data in generic form.
  if (rr.type == kTypeOPT) return OptText(rr);
  return rr.name + "\t" + std::to_string(rr.ttl) + "\t" + ClassName(rr.cls) + "\t" +
         TypeName(rr.type) + "\t" + RdataToText(rr);
}

std::string QuestionToText(const Question& q) {
  return ";" + q.name + "\t" + ClassName(q.cls) + "\t" + TypeName(q.type);
}

std::string RR::ToText() const { return RecordToText(*this); }
std::string Question::ToText() const { return QuestionToText(*this); }

Result<std::optional<RR>> ParseRecord(std::string_view text) {
  // The lambda gives all the early returns a single exit, where the "parse record" prefix is added
  // once.
  auto parse = [&]() -> Result<std::optional<RR>> {
    KIT_ASSIGN_OR_RETURN(auto items, Tokenize(text));
    if (items.empty()) return std::optional<RR>();
    Tokens t{std::move(items)};
    RR rr;
    KIT_ASSIGN_OR_RETURN(rr.name, ParseName(t.items[t.next++]));
    bool have_ttl = false, have_class = false;
    rr.ttl = kDefaultTextTtl;
    rr.cls = kClassIN;
    while (!t.Done()) {
      const std::string& tok = t.items[t.next];
      // Tokens are never empty, so looking at the first character is valid. A leading digit means
      // TTL, but only once: a second number, like a second class, ends the loop and is then read
      // as the record type.
      if (!have_ttl && tok[0] >= '0' && tok[0] <= '9') {
        KIT_ASSIGN_OR_RETURN(rr.ttl, ParseTtl(tok));
        have_ttl = true;
      } else if (auto cls = ClassFromName(tok); !have_class && cls) {
        rr.cls = *cls;
        have_class = true;
      } else {
        break;
      }
      ++t.next;
    }
    KIT_ASSIGN_OR_RETURN(auto type_tok, t.Take("record type"));
    KIT_ASSIGN_OR_RETURN(rr.type, TypeFromName(type_tok));
    if (rr.type == kTypeOPT) return Fail("OPT records have no zone-file form");
    // rr already holds owner, TTL, class and type here; the generic form needs them to pack a
    // temporary record.
    KIT_ASSIGN_OR_RETURN(rr.data, ParseRdata(t, rr));
    // ParseRdata takes only the tokens its type needs, so leftovers such as a second address after
    // an A record are caught here.
    if (!t.Done()) return Fail(Errorf("unexpected text after rdata: {}", t.items[t.next]));
    KIT_TRY(ValidateRecord(rr));
    return std::optional<RR>(std::move(rr));
  };
  auto result = parse();
  if (!result) return Fail(Wrapf(result.error(), "parse record"));
  return result;
}

}  // namespace kit::dns
