// One outbound object of an imported document made into a profile: the sidecar (Xray) shape
// with "protocol", "settings" and "streamSettings", and the platform's own flat shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/loose.h"
#include "app/state/state.h"

namespace app {

// `v` when it lies in 1..65535, else `def`.
int64_t portOr(int64_t v, int64_t def);

// The platform outbound with only the keys its type may carry from outside. Keys that would
// let a document start programs, touch local files or sockets, or change the namespace, the
// routing mark or the bound interface are dropped, at any depth.
Json sanitizeImportedOutbound(const Json& outbound);

// A sidecar document with the same kind of keys dropped at any depth (certificate and key files,
// socket marks, bound interfaces).
Json sanitizeImportedSidecar(const Json& doc);

// Chooses the shape of `obj` and makes the profile; nullopt when it carries no proxy or cannot
// be read. `fallbackName` is the document's name, possibly empty.
std::optional<Profile> outboundToProfileEx(const Json& obj, std::string_view fallbackName);

// The sidecar shape only.
std::optional<Profile> xrayOutboundToProfile(const Json& obj, std::string_view fallbackName);

// Adds "transport" and "tls" to a platform outbound from sidecar stream settings (an object or
// nullptr).
void applyXrayStream(Json& outbound, const Json* stream, std::string_view server);

// The platform shape: a sanitised copy of the object with type, server, name and port read
// from it. The type and outbound may come out empty; callers check.
Profile outboundToProfile(const Json& obj);

}  // namespace app
