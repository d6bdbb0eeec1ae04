/*
 * Packs DNS messages and single records into wire bytes, reads them back, and shortens a message
 * until it fits a size limit. Writing runs from Pack through WriteSection and WriteRecord to
 * WriteRdata, all appending to one Writer whose earlier names serve as compression targets.
 * Reading goes through ReadRecord to ReadRdata on one Reader, whose end is narrowed to the current
 * rdata. StructuredIndex ties both directions to the alternatives of the Rdata variant. Truncate
 * repeats the writing steps on a scratch Writer to measure what fits, then edits the message.
 */
#include "kit/dns/msg.h"

#include <cstring>

#include "kit/dns/internal/overload.h"
#include "kit/dns/internal/wire.h"
#include "kit/dns/name.h"
#include "kit/dns/svcb.h"

namespace kit::dns {

const Error& ErrShortRead = *new Error("short read");
const Error& ErrMessageTooLarge = *new Error("message too large");

namespace {

using internal::Overload;
using internal::Reader;
using internal::Writer;

// Which rdata alternative a type's structured form uses; RdataRaw for the others.
size_t StructuredIndex(uint16_t type) {
  // The numbers are positions in the Rdata variant, counted from 0 for RdataRaw: MX gives 4
  // because RdataMX is the fifth alternative. Reordering the variant means changing these numbers
  // and the case labels in ReadRdata too.
  switch (type) {
    case kTypeA:
      return 1;
    case kTypeAAAA:
      return 2;
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
    case kTypeDNAME:
      return 3;
    case kTypeMX:
      return 4;
    case kTypeTXT:
      return 5;
    case kTypeSOA:
      return 6;
    case kTypeSRV:
      return 7;
    case kTypeCAA:
      return 8;
    case kTypeSVCB:
    case kTypeHTTPS:
      return 9;
    case kTypeOPT:
      return 10;
    default:
      return 0;
  }
}

// RFC 1035 types whose rdata names may be compressed (RFC 3597, section 4).
bool CompressibleRdata(uint16_t type) {
  // DNAME shares RdataName with NS but is left out here, so its target is written in full.
  return type == kTypeNS || type == kTypeCNAME || type == kTypePTR || type == kTypeMX ||
         type == kTypeSOA;
}

// RdataRaw has index 0 and passes for any type. A type without a structured form also maps to 0,
// so pairing it with RdataA fails, as does RdataA under AAAA (1 against 2).
Status CheckRdataFits(const RR& rr) {
  size_t index = rr.data.index();
  if (index != 0 && index != StructuredIndex(rr.type)) {
    return Fail(Errorf("rdata does not fit record type {}", TypeName(rr.type)));
  }
  return {};
}

// The alternative held picks the branch, not rr.type, so CheckRdataFits must run first or the
// bytes would belong to another type. No rdata length is written here; WriteRecord fills it in.
Status WriteRdata(Writer& w, const RR& rr) {
  const bool comp = CompressibleRdata(rr.type);
  return std::visit(Overload{
                        [&](const RdataRaw& d) -> Status {
                          w.Bytes(d.data);
                          return {};
                        },
                        [&](const RdataA& d) -> Status {
                          w.Bytes(d.addr);
                          return {};
                        },
                        [&](const RdataAAAA& d) -> Status {
                          w.Bytes(d.addr);
                          return {};
                        },
                        [&](const RdataName& d) -> Status { return w.Name(d.target, comp); },
                        [&](const RdataMX& d) -> Status {
                          w.U16(d.preference);
                          return w.Name(d.exchange, comp);
                        },
                        [&](const RdataTXT& d) -> Status {
                          for (const auto& s : d.strings) {
                            // The length has to fit one byte: 256 would be cast to 0 and the
                            // string's own bytes would be read as further lengths. With no strings
                            // nothing is written, and ReadRdata returns such a record as RdataRaw.
                            if (s.size() > 255) return Fail("TXT string longer than 255 bytes");
                            w.U8(static_cast<uint8_t>(s.size()));
                            w.Bytes(s);
                          }
                          return {};
                        },
                        [&](const RdataSOA& d) -> Status {
                          KIT_TRY(w.Name(d.mname, comp));
                          KIT_TRY(w.Name(d.rname, comp));
                          w.U32(d.serial);
                          w.U32(d.refresh);
                          w.U32(d.retry);
                          w.U32(d.expire);
                          w.U32(d.minimum);
                          return {};
                        },
                        [&](const RdataSRV& d) -> Status {
                          w.U16(d.priority);
                          w.U16(d.weight);
                          w.U16(d.port);
                          return w.Name(d.target, false);
                        },
                        [&](const RdataCAA& d) -> Status {
                          // The tag's size takes one byte. The value carries no length of its own
                          // because it runs to the end of the rdata.
                          if (d.tag.empty() || d.tag.size() > 255)
                            return Fail("CAA tag must be 1 to 255 bytes");
                          w.U8(d.flags);
                          w.U8(static_cast<uint8_t>(d.tag.size()));
                          w.Bytes(d.tag);
                          w.Bytes(d.value);
                          return {};
                        },
                        [&](const RdataSVCB& d) -> Status {
                          KIT_TRY(ValidateSvcParams(d.params));
                          w.U16(d.priority);
                          KIT_TRY(w.Name(d.target, false));
                          for (const auto& p : d.params) {
                            if (p.value.size() > 0xFFFF) return Fail("SvcParam value too long");
                            w.U16(p.key);
                            w.U16(static_cast<uint16_t>(p.value.size()));
                            w.Bytes(p.value);
                          }
                          return {};
                        },
                        [&](const RdataOPT& d) -> Status {
                          for (const auto& o : d.options) {
                            if (o.data.size() > 0xFFFF) return Fail("EDNS option too long");
                            w.U16(o.code);
                            w.U16(static_cast<uint16_t>(o.data.size()));
                            w.Bytes(o.data);
                          }
                          return {};
                        },
                    },
                    rr.data);
}

// `ttl_override` replaces the TTL field (used for the extended rcode bits of the OPT record).
Status WriteRecord(Writer& w, const RR& rr, const uint32_t* ttl_override = nullptr) {
  KIT_TRY(CheckRdataFits(rr));
  KIT_TRY(w.Name(rr.name, true));
  w.U16(rr.type);
  w.U16(rr.cls);
  w.U32(ttl_override ? *ttl_override : rr.ttl);
  // The rdata length is unknown until its names are compressed, so two zero bytes hold the place
  // and are patched below. For an A record with len_at 20 the writer ends at 26, and 26 - 20 - 2
  // gives 4.
  size_t len_at = w.size();
  w.U16(0);
  KIT_TRY(WriteRdata(w, rr));
  size_t len = w.size() - len_at - 2;
  if (len > 0xFFFF) return Fail(Errorf("rdata of {} record too long", TypeName(rr.type)));
  w.PutU16At(len_at, static_cast<uint16_t>(len));
  return {};
}

// Expects the reader's end to be set to `end` already, so that a field running past the rdata
// fails. Bytes left unread are not noticed here; ReadRecord checks for them.
Result<Rdata> ReadRdata(Reader& r, uint16_t type, size_t end) {
  // Empty rdata (dynamic update deletions, for one) is kept raw, whatever the type.
  if (r.pos() == end && type != kTypeOPT) return RdataRaw{};
  switch (StructuredIndex(type)) {
    case 1: {
      KIT_ASSIGN_OR_RETURN(auto b, r.Bytes(4));
      RdataA d;
      std::memcpy(d.addr.data(), b.data(), 4);
      return d;
    }
    case 2: {
      KIT_ASSIGN_OR_RETURN(auto b, r.Bytes(16));
      RdataAAAA d;
      std::memcpy(d.addr.data(), b.data(), 16);
      return d;
    }
    case 3: {
      KIT_ASSIGN_OR_RETURN(auto n, r.Name());
      return RdataName{std::move(n)};
    }
    case 4: {
      RdataMX d;
      KIT_ASSIGN_OR_RETURN(d.preference, r.U16());
      KIT_ASSIGN_OR_RETURN(d.exchange, r.Name());
      return d;
    }
    case 5: {
      RdataTXT d;
      // A length of 0 yields an empty string, and one beyond the rdata makes Bytes fail. Each
      // round consumes at least the length byte, so the loop ends.
      while (r.pos() < end) {
        KIT_ASSIGN_OR_RETURN(uint8_t n, r.U8());
        KIT_ASSIGN_OR_RETURN(auto b, r.Bytes(n));
        d.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return d;
    }
    case 6: {
      RdataSOA d;
      KIT_ASSIGN_OR_RETURN(d.mname, r.Name());
      KIT_ASSIGN_OR_RETURN(d.rname, r.Name());
      KIT_ASSIGN_OR_RETURN(d.serial, r.U32());
      KIT_ASSIGN_OR_RETURN(d.refresh, r.U32());
      KIT_ASSIGN_OR_RETURN(d.retry, r.U32());
      KIT_ASSIGN_OR_RETURN(d.expire, r.U32());
      KIT_ASSIGN_OR_RETURN(d.minimum, r.U32());
      return d;
    }
    case 7: {
      RdataSRV d;
      KIT_ASSIGN_OR_RETURN(d.priority, r.U16());
      KIT_ASSIGN_OR_RETURN(d.weight, r.U16());
      KIT_ASSIGN_OR_RETURN(d.port, r.U16());
      KIT_ASSIGN_OR_RETURN(d.target, r.Name());
      return d;
    }
    case 8: {
      RdataCAA d;
      KIT_ASSIGN_OR_RETURN(d.flags, r.U8());
      KIT_ASSIGN_OR_RETURN(uint8_t n, r.U8());
      if (n == 0) return Fail("CAA tag is empty");
      KIT_ASSIGN_OR_RETURN(auto tag, r.Bytes(n));
      d.tag.assign(reinterpret_cast<const char*>(tag.data()), tag.size());
      // Whatever follows the tag is the value, possibly nothing. With rdlength 22 and the tag
      // "issue", 22 - 2 - 5 leaves 15 bytes.
      KIT_ASSIGN_OR_RETURN(auto value, r.Bytes(end - r.pos()));
      d.value.assign(reinterpret_cast<const char*>(value.data()), value.size());
      return d;
    }
    case 9: {
      RdataSVCB d;
      KIT_ASSIGN_OR_RETURN(d.priority, r.U16());
      KIT_ASSIGN_OR_RETURN(d.target, r.Name());
      while (r.pos() < end) {
        SvcParam p;
        KIT_ASSIGN_OR_RETURN(p.key, r.U16());
        KIT_ASSIGN_OR_RETURN(uint16_t n, r.U16());
        KIT_ASSIGN_OR_RETURN(auto v, r.Bytes(n));
        p.value.assign(v.begin(), v.end());
        d.params.push_back(std::move(p));
      }
      KIT_TRY(ValidateSvcParams(d.params));
      return d;
    }
    case 10: {
      // An OPT record without options becomes an RdataOPT with an empty list, which is why the
      // early return above excludes its type.
      RdataOPT d;
      while (r.pos() < end) {
        EdnsOption o;
        KIT_ASSIGN_OR_RETURN(o.code, r.U16());
        KIT_ASSIGN_OR_RETURN(uint16_t n, r.U16());
        KIT_ASSIGN_OR_RETURN(auto v, r.Bytes(n));
        o.data.assign(v.begin(), v.end());
        d.options.push_back(std::move(o));
      }
      return d;
    }
    default: {
      KIT_ASSIGN_OR_RETURN(auto b, r.Bytes(end - r.pos()));
      return RdataRaw{std::vector<uint8_t>(b.begin(), b.end())};
    }
  }
}

Result<RR> ReadRecord(Reader& r) {
  RR rr;
  KIT_ASSIGN_OR_RETURN(rr.name, r.Name());
  KIT_ASSIGN_OR_RETURN(rr.type, r.U16());
  KIT_ASSIGN_OR_RETURN(rr.cls, r.U16());
  KIT_ASSIGN_OR_RETURN(rr.ttl, r.U32());
  KIT_ASSIGN_OR_RETURN(uint16_t rdlength, r.U16());
  // This must come before SetEnd, which accepts any value: an rdlength of 9 with 4 bytes left
  // would move the end past the message.
  if (rdlength > r.remaining()) {
    return Fail(Errorf("rdlength {} of {} record overruns the message ({} bytes left)", rdlength,
                       TypeName(rr.type), r.remaining()));
  }
  const size_t end = r.pos() + rdlength;
  const size_t outer_end = r.end();
  r.SetEnd(end);
  // The error is held back until the outer end is restored, then gets the type name added. Without
  // the restore the next record would be read against this record's end.
  auto data = ReadRdata(r, rr.type, end);
  r.SetEnd(outer_end);
  if (!data) return Fail(Wrapf(data.error(), "{} record", TypeName(rr.type)));
  if (r.pos() != end) {
    return Fail(Errorf("{} record: {} bytes of rdata left over", TypeName(rr.type), end - r.pos()));
  }
  rr.data = std::move(*data);
  return rr;
}

// The counts are parameters because Truncate writes a header before it knows how many records
// stay; Pack passes the real sizes.
Status WriteHeader(Writer& w, const Msg& m, size_t qd, size_t an, size_t ns, size_t ar) {
  w.U16(m.id);
  uint16_t flags = 0;
  if (m.response) flags |= 0x8000;
  flags |= static_cast<uint16_t>((m.opcode & 0xF) << 11);
  if (m.authoritative) flags |= 0x0400;
  if (m.truncated) flags |= 0x0200;
  if (m.recursion_desired) flags |= 0x0100;
  if (m.recursion_available) flags |= 0x0080;
  if (m.zero) flags |= 0x0040;
  if (m.authenticated_data) flags |= 0x0020;
  if (m.checking_disabled) flags |= 0x0010;
  flags |= static_cast<uint16_t>(m.rcode & 0xF);
  w.U16(flags);
  for (size_t n : {qd, an, ns, ar}) {
    if (n > 0xFFFF) return Fail("too many records for one message section");
    w.U16(static_cast<uint16_t>(n));
  }
  return {};
}

// The OPT TTL field with the extended rcode bits of the message's rcode.
Result<uint32_t> OptTtl(const Msg& m, const RR* opt) {
  if (m.rcode < 0 || m.rcode > 0xFFF) return Fail(Errorf("rcode {} out of range", m.rcode));
  // The 0 returned without an OPT record is a filler: no record compares equal to a null `opt`, so
  // it is not written.
  if (!opt) {
    if (m.rcode > 0xF) {
      return Fail(Errorf("rcode {} needs an OPT record for its extended bits", m.rcode));
    }
    return 0u;
  }
  // The top byte of the stored TTL is replaced, not merged, so bits of an earlier rcode do not
  // survive. For rcode 23, 23 >> 4 puts 1 there while the header carries 7.
  return (opt->ttl & 0x00FFFFFF) | (static_cast<uint32_t>(m.rcode >> 4) << 24);
}

Status WriteSection(Writer& w, const std::vector<RR>& rrs, const RR* opt, uint32_t opt_ttl,
                    const char* section) {
  for (size_t i = 0; i < rrs.size(); ++i) {
    const RR& rr = rrs[i];
    // Compared by address, so `rrs` has to be the message's own vector and not a copy. A second
    // OPT record, or one outside the additional section, keeps its TTL as stored.
    auto st = WriteRecord(w, rr, &rr == opt ? &opt_ttl : nullptr);
    if (!st) return Fail(Wrapf(st.error(), "pack {} record {}", section, i));
  }
  return {};
}

}  // namespace

// The result points into `extra` and is no longer valid once that vector reallocates or is
// replaced.
RR* Msg::Opt() {
  for (auto& rr : extra) {
    if (rr.type == kTypeOPT) return &rr;
  }
  return nullptr;
}

const RR* Msg::Opt() const {
  for (const auto& rr : extra) {
    if (rr.type == kTypeOPT) return &rr;
  }
  return nullptr;
}

Result<std::vector<uint8_t>> Msg::Pack(bool compress) const {
  const RR* opt = Opt();
  KIT_ASSIGN_OR_RETURN(uint32_t opt_ttl, OptTtl(*this, opt));
  Writer w(compress);
  w.buf().reserve(512);
  KIT_TRY(WriteHeader(w, *this, question.size(), answer.size(), ns.size(), extra.size()));
  for (size_t i = 0; i < question.size(); ++i) {
    const auto& q = question[i];
    auto st = w.Name(q.name, true);
    if (!st) return Fail(Wrapf(st.error(), "pack question {}", i));
    w.U16(q.type);
    w.U16(q.cls);
  }
  KIT_TRY(WriteSection(w, answer, opt, opt_ttl, "answer"));
  KIT_TRY(WriteSection(w, ns, opt, opt_ttl, "authority"));
  KIT_TRY(WriteSection(w, extra, opt, opt_ttl, "additional"));
  if (w.size() > kMaxMessageSize) return Fail(ErrMessageTooLarge);
  return std::move(w.buf());
}

// Does the full work of Pack and drops the bytes, so it costs as much and fails in the same cases.
Result<size_t> Msg::PackedLen(bool compress) const {
  KIT_ASSIGN_OR_RETURN(auto wire, Pack(compress));
  return wire.size();
}

Result<Msg> Msg::Unpack(std::span<const std::byte> wire) {
  return Unpack(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
}

Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  // This covers the six 16-bit reads below, 12 bytes, which is why they are dereferenced without a
  // test.
  if (wire.size() < kHeaderSize) {
    return Fail(Wrapf(ErrShortRead, "unpack header: {} of 12 bytes", wire.size()));
  }
  Reader r(wire);
  Msg m;
  m.id = *r.U16();
  uint16_t flags = *r.U16();
  m.response = flags & 0x8000;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursion_desired = flags & 0x0100;
  m.recursion_available = flags & 0x0080;
  m.zero = flags & 0x0040;
  m.authenticated_data = flags & 0x0020;
  m.checking_disabled = flags & 0x0010;
  m.rcode = flags & 0xF;
  uint16_t counts[4];
  for (auto& c : counts) c = *r.U16();

  // The counts are just claims of the input, so nothing is reserved for them: a short message
  // announcing 65535 entries fails at the first missing one.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.Name();
    if (!name) return Fail(Wrapf(name.error(), "unpack question {}", i));
    q.name = std::move(*name);
    auto type = r.U16();
    auto cls = r.U16();
    if (!type || !cls) return Fail(Wrapf(ErrShortRead, "unpack question {}", i));
    q.type = *type;
    q.cls = *cls;
    m.question.push_back(std::move(q));
  }
  struct Section {
    std::vector<RR>* rrs;
    uint16_t count;
    const char* name;
  };
  for (const Section& s :
       {Section{&m.answer, counts[1], "answer"}, Section{&m.ns, counts[2], "authority"},
        Section{&m.extra, counts[3], "additional"}}) {
    for (uint16_t i = 0; i < s.count; ++i) {
      auto rr = ReadRecord(r);
      if (!rr) return Fail(Wrapf(rr.error(), "unpack {} record {}", s.name, i));
      s.rrs->push_back(std::move(*rr));
    }
  }
  // This has to wait until the additional section is read. A TTL of 0x01000000 and a header value
  // of 7 give 16 | 7 = 23.
  if (const RR* opt = m.Opt()) m.rcode |= static_cast<int>((opt->ttl >> 24) << 4);
  return m;
}

Status Msg::Truncate(size_t max_size) {
  KIT_ASSIGN_OR_RETURN(size_t full, PackedLen(true));
  if (full <= max_size) return {};

  const RR* opt = Opt();
  KIT_ASSIGN_OR_RETURN(uint32_t opt_ttl, OptTtl(*this, opt));
  // Room kept for the OPT records, which stay whatever else goes.
  size_t reserved = 0;
  for (const auto& rr : extra) {
    if (rr.type != kTypeOPT) continue;
    Writer tmp(false);
    // Written uncompressed, so the size is an upper bound: 11 bytes for a root owner without
    // options. The override does not affect it, as a TTL takes 4 bytes whatever its value.
    KIT_TRY(WriteRecord(tmp, rr, &opt_ttl));
    reserved += tmp.size();
  }
  Writer w(true);
  // Zero counts will do, since the header is 12 bytes either way and w serves for measuring alone.
  KIT_TRY(WriteHeader(w, *this, question.size(), 0, 0, 0));
  for (const auto& q : question) {
    KIT_TRY(w.Name(q.name, true));
    w.U16(q.type);
    w.U16(q.cls);
  }
  if (w.size() + reserved > max_size) {
    return Fail(
        Errorf("cannot truncate the message to {} bytes: header, question and OPT "
               "record need {}",
               max_size, w.size() + reserved));
  }
  bool full_so_far = true;
  // Returns how many leading records fit. After the first that does not, full_so_far is false and
  // later calls return 0, even where a smaller record would fit, so what stays is a prefix across
  // the sections.
  auto keep = [&](const std::vector<RR>& rrs) -> Result<size_t> {
    size_t n = 0;
    for (; full_so_far && n < rrs.size(); ++n) {
      size_t mark = w.Mark();
      KIT_TRY(WriteRecord(w, rrs[n]));
      if (w.size() + reserved > max_size) {
        w.Rollback(mark);
        full_so_far = false;
        break;
      }
    }
    return n;
  };
  KIT_ASSIGN_OR_RETURN(size_t n_answer, keep(answer));
  KIT_ASSIGN_OR_RETURN(size_t n_ns, keep(ns));
  std::vector<RR> kept_extra;
  // OPT records are moved over even after the room ran out; others stop at the first that does not
  // fit. The moves empty entries of `extra`, where `opt` points, so do not read `opt` from here
  // on.
  for (auto& rr : extra) {
    if (rr.type == kTypeOPT) {
      kept_extra.push_back(std::move(rr));
      continue;
    }
    if (!full_so_far) continue;
    size_t mark = w.Mark();
    KIT_TRY(WriteRecord(w, rr));
    if (w.size() + reserved > max_size) {
      w.Rollback(mark);
      full_so_far = false;
      continue;
    }
    kept_extra.push_back(std::move(rr));
  }
  // Only missing answer or authority data makes the reply truncated (RFC 2181, section 9).
  if (n_answer < answer.size() || n_ns < ns.size()) truncated = true;
  answer.resize(n_answer);
  ns.resize(n_ns);
  extra = std::move(kept_extra);
  return {};
}

// Without compression the bytes hold no offsets into a message and can stand alone. An OPT
// record's TTL is written as stored.
Result<std::vector<uint8_t>> PackRecord(const RR& rr) {
  Writer w(false);
  KIT_TRY(WriteRecord(w, rr));
  return std::move(w.buf());
}

Result<RR> UnpackRecord(std::span<const uint8_t> wire) {
  Reader r(wire);
  KIT_ASSIGN_OR_RETURN(RR rr, ReadRecord(r));
  if (r.remaining() != 0) {
    return Fail(Errorf("{} bytes after the record", r.remaining()));
  }
  return rr;
}

// Packs the record and discards the bytes, so the owner name is checked as well.
Status ValidateRecord(const RR& rr) {
  KIT_TRY(PackRecord(rr));
  return {};
}

}  // namespace kit::dns
