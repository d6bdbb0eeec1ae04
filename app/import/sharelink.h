// Share links: one server written as a URL ("vless://", "vmess://", "trojan://", "ss://",
// "socks://", "socks5://", "http(s)://user:pass@host", "hy2://", "hysteria2://", "hysteria://",
// "tuic://") made into a profile, and lists of them found in text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/loose.h"
#include "app/import/import.h"
#include "app/state/state.h"
#include "kit/base/error.h"
#include "kit/url/url.h"

namespace app {

// Every link of a text, each once: the non-comment lines first; when none of them is a link,
// links found anywhere in the text. Lines that look like a server link (looksLikeServerLink) but
// give no profile are counted as skipped. Error "no uris" when there is neither.
kit::Result<Imported> parseURIList(std::string_view text);

// The text begins with "<scheme>://" and is not a plain web address (an "http" or "https" URL
// without user information): it names a server, whether or not this program reads the scheme.
bool looksLikeServerLink(std::string_view text);

// One link. Errors: the URL parser's, "not a node", "unknown scheme <scheme>", the VMess
// decoding errors, and "no server" for a link that names no host.
kit::Result<Profile> parseOneURI(std::string_view text);

kit::Result<Profile> parseVLESS(const kit::url::URL& u);
kit::Result<Profile> parseVMess(std::string_view raw);
kit::Result<Profile> parseTrojan(const kit::url::URL& u);
// `u` is absent when the whole link is one base64 blob the URL parser refuses.
kit::Result<Profile> parseShadowsocks(const kit::url::URL* u, std::string_view raw);
kit::Result<Profile> parseSocks(const kit::url::URL& u);
kit::Result<Profile> parseHTTP(const kit::url::URL& u);
kit::Result<Profile> parseHysteria2(const kit::url::URL& u);
kit::Result<Profile> parseHysteria(const kit::url::URL& u);
kit::Result<Profile> parseTUIC(const kit::url::URL& u);

// The V2Ray-family transport object for a network ("ws", "grpc", "h2"/"http", others bare), from
// the query keys "host", "path" and "serviceName"; every importer that reads a transport builds it
// here.
Json vlessTransport(const kit::url::Values& q, std::string_view network);

// Host and port at the last colon (IPv6 in brackets); no port, a port that is no decimal number
// or lies outside 1..65535 gives `def`.
std::pair<std::string, int64_t> splitHostPort(std::string_view hostport, int64_t def);

}  // namespace app
