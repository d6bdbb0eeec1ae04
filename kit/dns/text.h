// The zone-file (presentation) form of single records (RFC 1035 section 5, RFC 3597 for
// types without a structured form), as predefined answers are written and the log shows them.
//
//   example.com.	300	IN	A	1.2.3.4
//   example.com.	300	IN	TXT	"v=spf1 -all" "second string"
//   _443._tcp.example.com.	60	IN	HTTPS	1 . alpn="h2,h3" ipv4hint="1.2.3.4"
//   example.com.	300	IN	TYPE65534	\# 3 ABCDEF
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "kit/dns/msg.h"

namespace kit::dns {

// Fields separated by tabs; rdata of an RdataRaw (or of a type with no structured form) in
// the generic form "\# length hex". OPT records print as EDNS pseudo-section lines.
std::string RecordToText(const RR& rr);
// The rdata part alone.
std::string RdataToText(const RR& rr);
// ";name<TAB>CLASS<TAB>TYPE".
std::string QuestionToText(const Question& q);

// Reads one record: "owner [ttl] [class] type rdata", ttl and class in either order (ttl 3600
// and class IN when absent; ttl may use BIND units such as 1h30m). Names are taken as
// absolute ("@" is the root). Comments after ';' and parentheses spanning lines are allowed.
// Text that holds no record (blank, or a comment alone) gives std::nullopt.
Result<std::optional<RR>> ParseRecord(std::string_view text);

inline constexpr uint32_t kDefaultTextTtl = 3600;

}  // namespace kit::dns
