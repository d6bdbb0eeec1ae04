/*
 * Turns a state snapshot and a few extra inputs into the JSON records the page draws. buildView
 * goes over the profiles once for the rows, the selected row and the group counts, then derives
 * the groups, the active group and the cabinets, and puts the parts together last. The stats and
 * the about record are built apart from it. The functions keep nothing between calls, and
 * OrderedJson holds its keys in the order they are assigned.
 */
#include "app/bridge/view.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "app/core/device.h"
#include "app/core/labels.h"
#include "app/core/loose.h"
#include "app/core/profile_ops.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::json::OrderedJson;

std::string upper(std::string s) {
  // toupper takes an unsigned char value here, because a negative char, such as a UTF-8 byte where
  // char is signed, is outside its range.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::string groupName(std::string_view key) {
  if (key == "manual") return std::string(kManualGroupName);
  // A key of 32 characters stays whole; one of 33 keeps its first 32 and gets an ellipsis.
  return clipStr(key, 32);
}

TunStatus tunStatus(bool root) {
  TunStatus t;
  t.ok = root;
  if (!root) t.reason = std::string(kRunWithRootText);
  return t;
}

namespace {

// An empty reason or action is left out, so with root rights the record is just {"ok":true}.
OrderedJson tunJson(const TunStatus& t) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = t.ok;
  if (!t.reason.empty()) o["reason"] = t.reason;
  if (!t.action.empty()) o["action"] = t.action;
  return o;
}

}  // namespace

OrderedJson toViewProfile(const Profile& p) {
  OrderedJson o = OrderedJson::object();
  auto [flag, title] = splitFlag(p.name);
  std::string server = p.server;
  // A profile without its own server may still have one in its outbound. The test of p.outbound
  // has to come before the dereference.
  if (server.empty() && p.outbound) server = asString(member(&*p.outbound, "server"));
  o["id"] = p.id;
  o["name"] = p.name;
  o["flag"] = flag;
  // A name that is only a flag leaves no title; the whole name then stands in, so the row is not
  // blank.
  o["title"] = title.empty() ? p.name : title;
  // A blank type counts as none: " " becomes PROXY, while "vless" becomes VLESS.
  o["type"] = upper(first({p.type, "proxy"}));
  o["server"] = server;
  o["port"] = p.port;
  // An empty group and "manual" are one group to the page. buildView counts by this value, not by
  // p.group.
  o["group"] = p.group.empty() ? std::string("manual") : p.group;
  o["latency"] = p.latency;
  o["xray"] = !p.xrayJson.empty();
  o["label"] = profileLabel(p);
  const std::string description(kit::text::TrimSpace(p.description));
  if (!description.empty()) o["description"] = description;
  // This key, "locked" and "description" are present only when they apply; a missing key means no.
  if (isPointer(p)) o["pointer"] = true;
  if (p.type == "qrvn") o["locked"] = true;
  return o;
}

std::string tunLeftoverCommand(const std::vector<std::string>& commands) {
  // The script goes to sh in single quotes, inside which only a single quote needs care: it
  // ends the quoted part, an escaped quote follows, and a new quoted part begins.
  std::string script;
  for (size_t i = 0; i < commands.size(); ++i) {
    // Joined with a semicolon and not with &&, so the commands after a failing one still run.
    if (i) script += "; ";
    script += commands[i];
  }
  std::string quoted = "'";
  // For example echo 'a' comes out as 'echo '\''a'\''' once the closing quote is added.
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "sudo sh -c " + quoted + "'";
}

std::string tunLeftoverLogLine(const std::vector<std::string>& commands) {
  return "tun: the routing rules that a killed run in \"tun\" mode left (rules from priority 9000 "
         "on, table 2022) block the network; start the program as root to remove them, or run: " +
         tunLeftoverCommand(commands);
}

OrderedJson buildView(const snapshot& snap, const ViewInputs& in) {
  const State& st = snap.state;
  OrderedJson v = OrderedJson::object();
  v["running"] = snap.running;
  v["connecting"] = in.connecting;
  v["connectingDetail"] = in.connectingDetail;
  v["connectedAt"] = snap.running ? snap.connectedAt : 0;
  v["selectedId"] = st.selectedId;

  OrderedJson rows = OrderedJson::array();
  OrderedJson selected;  // null
  std::unordered_map<std::string, int64_t> counts;
  std::vector<std::string> seen;
  for (const auto& p : st.profiles) {
    OrderedJson row = toViewProfile(p);
    // Read back from the row, where an empty group has already become "manual".
    const std::string group = row["group"].get<std::string>();
    // The first row of a group records its key, as the map itself keeps no order to list the
    // groups in.
    if (counts[group]++ == 0) seen.push_back(group);
    // Has to copy the row before it is moved away below. If two profiles share the id, the first
    // one is taken.
    if (!st.selectedId.empty() && p.id == st.selectedId && selected.is_null()) selected = row;
    rows.push_back(std::move(row));
  }

  OrderedJson groups = OrderedJson::array();
  std::unordered_set<std::string> subKeys;
  for (const auto& sub : st.subscriptions) {
    subKeys.insert(sub.url);
    OrderedJson g = OrderedJson::object();
    g["key"] = sub.url;
    g["name"] = sub.name;
    g["isSub"] = true;
    auto it = counts.find(sub.url);
    // A subscription without profiles is still listed, with the count 0.
    g["count"] = it == counts.end() ? 0 : it->second;
    g["sub"] = ToJson(sub);
    groups.push_back(std::move(g));
  }
  for (const auto& key : seen) {
    // Already listed as a subscription. What remains is "manual" and keys that match no stored
    // subscription.
    if (subKeys.count(key)) continue;
    OrderedJson g = OrderedJson::object();
    g["key"] = key;
    g["name"] = groupName(key);
    g["isSub"] = false;
    g["count"] = counts[key];
    groups.push_back(std::move(g));
  }

  // The stored choice holds only while a group has that key. After it come the selected row's
  // group, which is in the list by construction, and the first group; with no groups the value
  // stays empty.
  std::string active;
  for (const auto& g : groups) {
    if (g["key"] == st.ui.activeSubUrl) {
      active = st.ui.activeSubUrl;
      break;
    }
  }
  if (active.empty() && !selected.is_null()) active = selected["group"].get<std::string>();
  if (active.empty() && !groups.empty()) active = groups[0]["key"].get<std::string>();

  OrderedJson cabinets = OrderedJson::array();
  for (const auto& entry : builtinCabinets()) {
    std::string email;
    bool bound = false;
    // An account without a refresh token does not bind its cabinet, and its email is not shown.
    // The search does not stop at a match, so of several bound accounts the last one gives the
    // email.
    for (const auto& acc : st.cabinet) {
      if (acc.project == entry.id && !acc.refreshToken.empty()) {
        email = acc.email;
        bound = true;
      }
    }
    OrderedJson c = OrderedJson::object();
    c["id"] = entry.id;
    c["title"] = entry.title;
    c["site"] = entry.site;
    c["email"] = email;
    c["bound"] = bound;
    cabinets.push_back(std::move(c));
  }

  // These moves come after the active group is worked out, since that reads both the selected row
  // and the groups.
  v["selected"] = std::move(selected);
  v["profiles"] = std::move(rows);
  v["groups"] = std::move(groups);
  v["activeGroup"] = active;
  v["settings"] = ToJson(st.settings);
  v["ui"] = ToJson(st.ui);
  v["tun"] = tunJson(tunStatus(in.root));
  v["cabinets"] = std::move(cabinets);
  v["version"] = kVersion;
  v["platform"] = platformLabel();
  v["os"] = kViewOS;
  v["hwid"] = st.deviceId;
  v["dataDir"] = in.dataDir;
  v["elevated"] = in.root;
  v["tray"] = false;
  if (in.update) v["update"] = toJson(*in.update);
  v["viaSudo"] = false;
  if (!in.tunLeftover.empty()) {
    OrderedJson left = OrderedJson::object();
    left["text"] = kTunLeftoverText;
    left["command"] = tunLeftoverCommand(in.tunLeftover);
    v["tunLeftover"] = std::move(left);
  }
  v["now"] = in.nowMs;
  return v;
}

std::string torBootstrapDetail(int progress, std::string_view summary) {
  // Tor's summaries are short phrases; a longer one would not fit the window's line.
  constexpr size_t kMaxSummary = 80;
  std::string clean;
  for (char c : summary) {
    // The limit counts the characters kept, before trimming, so spaces at the ends use it up too.
    if (clean.size() == kMaxSummary) break;
    // A byte from 0x80 up fails one of the two comparisons whether char is signed or not. Of a
    // colour code only the escape byte goes: "[31m" stays.
    if (c >= 0x20 && c < 0x7f) clean += c;
  }
  clean = std::string(kit::text::TrimSpace(clean));
  std::string out = "Tor: " + std::to_string(std::clamp(progress, 0, 100)) + "%";
  if (!clean.empty()) out += " · " + clean;
  return out;
}

Stats statsFrom(const snapshot& snap, bool connecting) {
  Stats s;
  s.running = snap.running;
  s.connecting = connecting;
  // A start time left in the snapshot is not reported once the connection is down.
  s.connectedAt = snap.running ? snap.connectedAt : 0;
  s.up = snap.upBps;
  s.down = snap.downBps;
  s.upTotal = snap.upTotal;
  s.downTotal = snap.downTotal;
  return s;
}

OrderedJson toJson(const Stats& s) {
  OrderedJson o = OrderedJson::object();
  o["running"] = s.running;
  o["connecting"] = s.connecting;
  o["connectedAt"] = s.connectedAt;
  o["up"] = s.up;
  o["down"] = s.down;
  o["upTotal"] = s.upTotal;
  o["downTotal"] = s.downTotal;
  return o;
}

std::string defaultUserAgent() { return "Quorvanta/" + std::string(kVersion); }

OrderedJson aboutInfo(const AboutInputs& in) {
  const Device& dev = currentDevice();
  OrderedJson o = OrderedJson::object();
  o["app"] = kVersion;
  o["xray"] = in.versions.first;
  o["pelorix"] = in.versions.second;
  o["os"] = dev.Pretty + archSuffix();
  o["device"] = dev.Name;
  o["hwid"] = in.hwid;
  // A setting of spaces alone counts as unset and gives the default.
  o["userAgent"] = first({in.userAgentSetting, defaultUserAgent()});
  o["defaultUa"] = defaultUserAgent();
  return o;
}

}  // namespace app
