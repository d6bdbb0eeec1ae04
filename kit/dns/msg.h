// DNS messages (RFC 1035) with their records, packed and unpacked with name compression.
//
// A message is a plain value: copying it copies everything (a deep copy). Records of the
// types below keep structured data; every other type keeps its rdata as raw bytes. The OPT
// pseudo-record (RFC 6891) stays where it was in the additional section.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/base/error.h"
#include "kit/dns/types.h"

namespace kit::dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMinUdpSize = 512;

// The data ended in the middle of a field.
extern const Error& ErrShortRead;  // "short read"
// A packed message would exceed 65535 bytes.
extern const Error& ErrMessageTooLarge;  // "message too large"

struct Question {
  std::string name;  // presentation form, see name.h
  uint16_t type = 0;
  uint16_t cls = kClassIN;

  // ";name<TAB>CLASS<TAB>TYPE", as in the question section of a zone-style dump.
  std::string ToText() const;
  bool operator==(const Question&) const = default;
};

// Rdata of a type without a structured form, or of any type given in the generic form.
struct RdataRaw {
  std::vector<uint8_t> data;
  bool operator==(const RdataRaw&) const = default;
};
struct RdataA {
  std::array<uint8_t, 4> addr{};
  bool operator==(const RdataA&) const = default;
};
struct RdataAAAA {
  std::array<uint8_t, 16> addr{};
  bool operator==(const RdataAAAA&) const = default;
};
// NS, CNAME, PTR and DNAME: one domain name.
struct RdataName {
  std::string target;
  bool operator==(const RdataName&) const = default;
};
struct RdataMX {
  uint16_t preference = 0;
  std::string exchange;
  bool operator==(const RdataMX&) const = default;
};
// Character strings of at most 255 bytes each.
struct RdataTXT {
  std::vector<std::string> strings;
  bool operator==(const RdataTXT&) const = default;
};
struct RdataSOA {
  std::string mname;
  std::string rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
  bool operator==(const RdataSOA&) const = default;
};
// RFC 2782.
struct RdataSRV {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const RdataSRV&) const = default;
};
// RFC 8659 (6844).
struct RdataCAA {
  uint8_t flags = 0;
  std::string tag;    // 1 to 255 bytes
  std::string value;  // raw bytes
  bool operator==(const RdataCAA&) const = default;
};
// One SvcParam of an SVCB or HTTPS record (RFC 9460): its key and its wire-form value.
// svcb.h reads and builds the values of the known keys.
struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  bool operator==(const SvcParam&) const = default;
};
// SVCB and HTTPS. Parameters are kept in strictly increasing key order.
struct RdataSVCB {
  uint16_t priority = 0;  // 0: alias form
  std::string target;
  std::vector<SvcParam> params;
  bool operator==(const RdataSVCB&) const = default;
};
// One EDNS0 option (RFC 6891); edns.h reads and builds client subnet options.
struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  bool operator==(const EdnsOption&) const = default;
};
// The OPT pseudo-record's options. Its class is the UDP payload size and its TTL holds the
// extended response code, the EDNS version and the flags (edns.h).
struct RdataOPT {
  std::vector<EdnsOption> options;
  bool operator==(const RdataOPT&) const = default;
};

using Rdata = std::variant<RdataRaw, RdataA, RdataAAAA, RdataName, RdataMX, RdataTXT, RdataSOA,
                           RdataSRV, RdataCAA, RdataSVCB, RdataOPT>;

// One resource record. The rdata alternative must fit the type (RdataRaw fits every type):
// A RdataA, AAAA RdataAAAA, NS/CNAME/PTR/DNAME RdataName, MX RdataMX, TXT RdataTXT,
// SOA RdataSOA, SRV RdataSRV, CAA RdataCAA, SVCB/HTTPS RdataSVCB, OPT RdataOPT.
struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  uint32_t ttl = 0;
  Rdata data;

  template <class T>
  T* As() {
    return std::get_if<T>(&data);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&data);
  }

  // Zone-file form: "name<TAB>ttl<TAB>CLASS<TAB>TYPE<TAB>rdata" (see text.h).
  std::string ToText() const;
  bool operator==(const RR&) const = default;
};

struct Msg {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = kOpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  // The full response code: the header's 4 bits, plus the OPT record's 8 extended bits.
  // Codes above 15 need an OPT record in the additional section.
  int rcode = kRcodeSuccess;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // Wire form. With compression on, owner names and the names inside NS, CNAME, PTR, MX and
  // SOA data point back to earlier occurrences. Fails on names that are not fully qualified
  // or too long, rdata that does not fit its type, or a result over 65535 bytes.
  Result<std::vector<uint8_t>> Pack(bool compress = true) const;
  // Length of Pack(compress).
  Result<size_t> PackedLen(bool compress = true) const;

  // Reads a message; bytes after the last record are ignored. Truncated data, compression
  // pointers that lead forward, loop or leave the message, labels over 63 bytes, names over
  // 255 bytes, rdlengths past the end and rdata that does not fit its type are errors.
  static Result<Msg> Unpack(std::span<const uint8_t> wire);
  static Result<Msg> Unpack(std::span<const std::byte> wire);

  // A copy that shares nothing with this message.
  Msg Copy() const { return *this; }

  // Drops records until the compressed message fits in max_size bytes (RFC 2181 section 9,
  // RFC 6891 section 7): answer, then authority, then additional records are kept in order
  // while they fit; the OPT record is always kept, in place. The truncated flag is set when
  // an answer or authority record was dropped. Fails when the header, question and OPT
  // record alone do not fit.
  Status Truncate(size_t max_size);

  // The first OPT record of the additional section, or nullptr.
  RR* Opt();
  const RR* Opt() const;

  bool operator==(const Msg&) const = default;
};

// One record in wire form, alone (no compression), as configuration files carry it.
Result<std::vector<uint8_t>> PackRecord(const RR& rr);
// The whole input must be exactly one record.
Result<RR> UnpackRecord(std::span<const uint8_t> wire);

// Checks that the rdata alternative fits the record type and that its contents can be packed
// (names, string lengths, parameter order).
Status ValidateRecord(const RR& rr);

}  // namespace kit::dns
