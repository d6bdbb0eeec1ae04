/*
 * Turns DNS questions, records and replies into log text, packs replies for UDP clients, and
 * supplies the response-code error and cache key hashes. The three public log functions share
 * LogRecords, which passes each record through FormatQuestion to get it onto one line. Nothing
 * here keeps state between calls.
 */
#include "pelorix/dns/msg.h"

#include <cstring>

#include "kit/dns/edns.h"
#include "kit/dns/text.h"
#include "kit/dns/types.h"

namespace pelorix::dns {

namespace {

// Builds a new string rather than replacing in place (g++ 12 at -O2 warns, wrongly, about
// overlapping copies inside std::string::replace).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Works left to right and does not look at its own output again, so four spaces replaced
  // pairwise leave two. `from` must not be empty, or `start` would never advance.
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out.append(to);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// Needs at least one question, which LogResponse checks first. "example.org." becomes
// "example.org", and the root name "." becomes empty.
std::string DomainOf(const kit::dns::Msg& reply) {
  std::string name = reply.question.front().name;
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

void LogRecords(log::ContextLogger* logger, const log::Context& ctx, const kit::dns::Msg& reply,
                std::string_view prefix) {
  for (const auto* section : {&reply.answer, &reply.ns, &reply.extra}) {
    for (const auto& rr : *section) {
      logger->InfoContext(ctx, prefix, kit::dns::TypeName(rr.type), " ",
                          FormatQuestion(rr.ToText()));
    }
  }
}

void LogResponse(log::ContextLogger* logger, const log::Context& ctx, const kit::dns::Msg& reply,
                 std::string_view prefix, int64_t ttl) {
  if (!logger || reply.question.empty()) return;
  // One debug line sums up the reply, such as "cached example.org NOERROR 300"; the records follow
  // at info level, so they can show up without it.
  logger->DebugContext(ctx, prefix, DomainOf(reply), " ", kit::dns::RcodeName(reply.rcode), " ",
                       ttl);
  LogRecords(logger, ctx, reply, prefix);
}

}  // namespace

std::string FormatQuestion(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && text[start] == ';') ++start;
  std::string s(text.substr(start));
  ReplaceAll(s, "\t", " ");
  ReplaceAll(s, "\n", " ");
  // Has to run before the "; " step, which would match only the second semicolon of ";; " and
  // leave the first behind. Tabs and line breaks are already spaces by now, so a marker followed
  // by one is matched too.
  ReplaceAll(s, ";; ", " ");
  ReplaceAll(s, "; ", " ");
  while (s.find("  ") != std::string::npos) ReplaceAll(s, "  ", " ");
  // Text with nothing but whitespace left gives an empty string.
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

kit::Error RcodeError(int code) {
  return kit::Error::WithPayload(std::string(kit::dns::RcodeName(code)), RcodePayload{code});
}

// An error without a payload gives nullopt, which keeps it apart from a carried code of 0.
std::optional<int> RcodeOf(const kit::Error& err) {
  if (const auto* p = kit::As<RcodePayload>(err)) return p->code;
  return std::nullopt;
}

void LogCachedResponse(log::ContextLogger* logger, const log::Context& ctx,
                       const kit::dns::Msg& reply, int64_t ttl) {
  LogResponse(logger, ctx, reply, "cached ", ttl);
}

void LogExchangedResponse(log::ContextLogger* logger, const log::Context& ctx,
                          const kit::dns::Msg& reply, uint32_t ttl) {
  LogResponse(logger, ctx, reply, "exchanged ", ttl);
}

void LogRejectedResponse(log::ContextLogger* logger, const log::Context& ctx,
                         const kit::dns::Msg& reply) {
  // Has no summary line, unlike the other two outcomes: only the records are logged, so a reply
  // without records leaves no trace.
  if (!logger || reply.question.empty()) return;
  LogRecords(logger, ctx, reply, "rejected ");
}

kit::Result<kit::net::Buffer> TruncateDNSMessage(const kit::dns::Msg& request,
                                                 const kit::dns::Msg& reply, size_t headroom) {
  const size_t limit = kit::dns::MaxUdpPayload(request);
  KIT_ASSIGN_OR_RETURN(size_t reply_len, reply.PackedLen());
  std::optional<kit::dns::Msg> truncated;
  // Copied only when too long: with a limit of 512, a 1400-byte reply is copied and cut, while a
  // 300-byte one is packed as it is.
  if (reply_len > limit) {
    truncated = reply.Copy();
    KIT_TRY(truncated->Truncate(limit));
  }
  const kit::dns::Msg& out = truncated ? *truncated : reply;
  KIT_ASSIGN_OR_RETURN(auto wire, out.Pack());
  // Sized by the untruncated length, which also has room for a shortened message. A 300-byte reply
  // with headroom 1024 asks for 1325 bytes.
  auto buffer = kit::net::Buffer::Get(reply_len + headroom + 1, headroom);
  buffer.Append(std::as_bytes(std::span(wire)));
  return buffer;
}

kit::Result<kit::dns::Msg> SetClientSubnet(const kit::dns::Msg& msg,
                                           const kit::net::Prefix& prefix) {
  if (!prefix.IsValid()) return kit::Fail("invalid client subnet prefix");
  kit::net::IpAddr addr = prefix.Addr();
  std::vector<uint8_t> bytes;
  // The address family decides the byte count, 4 or 16. The prefix length is at most 128, so the
  // cast to uint8_t below loses nothing.
  if (addr.Is4()) {
    auto b = addr.Asio().to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = addr.Asio().to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  KIT_ASSIGN_OR_RETURN(auto subnet,
                       kit::dns::MakeClientSubnet(bytes, static_cast<uint8_t>(prefix.Bits())));
  return kit::dns::SetClientSubnet(msg, subnet);
}

size_t QuestionHash::operator()(const kit::dns::Question& q) const {
  size_t h = std::hash<std::string>()(q.name);
  // Type and class are packed into one number before mixing: type 1 with class 1 gives 65537.
  // Mixing in shifted copies of h makes the result depend on the order of the steps.
  h ^= (static_cast<size_t>(q.type) << 16 | q.cls) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

size_t TransportCacheKeyHash::operator()(const TransportCacheKey& key) const {
  // Builds on the question's hash, so the same question asked through two transports normally
  // lands on different values.
  size_t h = QuestionHash()(key.question);
  h ^= std::hash<std::string>()(key.transport_tag) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace pelorix::dns
