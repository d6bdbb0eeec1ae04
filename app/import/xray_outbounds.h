// Classification of the outbounds of a sidecar (or platform) document.
#pragma once

#include <string_view>
#include <vector>

#include "app/core/loose.h"

namespace app {

// True for outbound kinds that carry no proxy: the empty kind, "dns", "nlb", "block",
// "direct", "freedom", "urltest", "loopback", "selector", "blackhole". Expects lower case.
bool skipOutboundKind(std::string_view kind);

// The proxy outbounds of a document, in document order: the elements of "outbounds" with a
// non-empty "protocol" that is not skipped; when there are none, those without "protocol" whose
// "type" is non-empty and not skipped (a document in the platform's own format). The pointers
// point into `doc`.
std::vector<const Json*> xrayProxyOutbounds(const Json& doc);

}  // namespace app
