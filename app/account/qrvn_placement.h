// Where the panel's own-protocol hosts go in a subscription's list, and the site rules they
// borrow from their neighbours' sidecar documents, so that sites the service routes outside the
// tunnel or blocks are treated alike whichever entry the user picks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/loose.h"
#include "app/state/state.h"

namespace app {

// The imported profiles with the own-protocol ones placed: each after the first base entry
// (the imported profiles without any of type "qrvn") named by its "after", else at its
// "afterIndex" (clamped); an empty "after" means before all. Each placed profile's sidecar
// document takes the site rules of its neighbour (withSiteRules). No own-protocol profiles: the
// imported list unchanged.
std::vector<Profile> placeQrvn(std::vector<Profile> profiles, std::vector<Profile> qrvn);

// The sidecar document of the base entry just before `position` when it has site rules, else
// that of the first base entry that has some, else "".
std::string siteRulesSource(const std::vector<Profile>& base, size_t position);

// Copies of the document's routing rules that lead to a freedom ("direct") or blackhole
// ("block") outbound, their "outboundTag" set to that word; rules with a "balancerTag" or only
// meta keys are left out.
std::vector<Json> siteRules(std::string_view config);

// `config` with its routing rules replaced by the site rules of `source`, followed by its own
// catch-all and private-address rules; `config` unchanged when the source has none or it is not
// a document with a "routing" object.
std::string withSiteRules(std::string_view config, std::string_view source);

// Exactly three keys, one of them "ip" holding the single entry "geoip:private".
bool isPrivateIPRule(const Json& rule);

}  // namespace app
