// The proxies of a Clash-style YAML document. This is a line reader for the "proxies:" list,
// not a YAML parser: block items and one-line flow items, each flattened into one map from key
// to text, then made into profiles for eight proxy types.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/import.h"
#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

using ClashItem = std::map<std::string, std::string, std::less<>>;

// Items with a "server" that give no profile (an unknown type, no type) are counted as skipped;
// items without one (names listed under a group's "proxies:") are no servers. Errors "not
// clash" (neither "proxies:" nor "type:" in the text) and "no clash proxies" (no item with a
// server).
kit::Result<Imported> parseClashYAML(std::string_view text);

// Errors "bad clash item" (no server or no type) and "clash type <type>".
kit::Result<Profile> clashItem(const ClashItem& item);

// The item of a line holding "{...}"; empty when the line has no "{".
ClashItem parseClashFlowLine(std::string_view line);

// "k: v, k2: {nested}, k3: [a, b], 'k4': \"v4\"" into a map; nested braces, brackets and quoted
// text never split.
ClashItem parseFlowPairs(std::string_view text);

}  // namespace app
