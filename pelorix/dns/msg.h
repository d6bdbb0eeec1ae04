// Small DNS helpers shared by the client, the router, hijacking and the DNS outbound: the
// compact text of questions and records, log lines of query outcomes, packing a reply for a
// UDP client with truncation, the client subnet option, the response-code error and the cache
// key with a transport tag.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "kit/dns/msg.h"
#include "kit/net/addr.h"
#include "kit/net/buffer.h"
#include "pelorix/log/log.h"

namespace pelorix::dns {

// The compact one-line form of a question's or record's text: leading ';' removed, tabs, line
// breaks and comment markers turned into single spaces, trimmed.
std::string FormatQuestion(std::string_view text);

// An error carrying a DNS response code. Its text is the code's mnemonic ("NXDOMAIN"), empty
// for a code without one.
struct RcodePayload {
  int code = 0;
};
kit::Error RcodeError(int code);
// The response code carried anywhere in the error's chain.
std::optional<int> RcodeOf(const kit::Error& err);

// Log lines of a query's outcome; nothing happens without a logger or without a question.
void LogCachedResponse(log::ContextLogger* logger, const log::Context& ctx,
                       const kit::dns::Msg& reply, int64_t ttl);
void LogExchangedResponse(log::ContextLogger* logger, const log::Context& ctx,
                          const kit::dns::Msg& reply, uint32_t ttl);
void LogRejectedResponse(log::ContextLogger* logger, const log::Context& ctx,
                         const kit::dns::Msg& reply);

// Packs `reply` for a UDP client: cut down to the request's UDP size (512 bytes, or the
// request's EDNS payload size when larger) with the truncated flag set when it does not fit.
// The buffer has `headroom` free bytes in front of the packed message. `reply` is not changed.
kit::Result<kit::net::Buffer> TruncateDNSMessage(const kit::dns::Msg& request,
                                                 const kit::dns::Msg& reply, size_t headroom);

// A copy of `msg` whose OPT record carries an EDNS0 client subnet option for `prefix` (the
// OPT record and the option are added when missing; the option's scope length is kept).
// `msg` is never changed.
kit::Result<kit::dns::Msg> SetClientSubnet(const kit::dns::Msg& msg,
                                           const kit::net::Prefix& prefix);

// A question plus the tag of the transport it was asked through.
struct TransportCacheKey {
  kit::dns::Question question;
  std::string transport_tag;
  bool operator==(const TransportCacheKey&) const = default;
};
struct TransportCacheKeyHash {
  size_t operator()(const TransportCacheKey& key) const;
};
struct QuestionHash {
  size_t operator()(const kit::dns::Question& q) const;
};

}  // namespace pelorix::dns
