/*
 * Works on a State passed by reference, with no locking, file access or network of its own. A
 * subscription and its profiles are tied together by the URL alone: the profile's group equals the
 * subscription's url, and "manual" marks profiles that came from none. Pasted servers are appended
 * to the list, while fetched ones replace their whole group and take over identifiers and
 * latencies from it. The boolean results of merging and deleting tell the caller what became of
 * the selected profile, so that it can act on the connection.
 */
#include "app/import/subscription_merge.h"

#include <algorithm>
#include <map>
#include <span>

#include "app/core/profile_ops.h"
#include "app/core/reconnect.h"
#include "kit/text/text.h"
#include "kit/url/url.h"

namespace app {

namespace {

using kit::text::TrimSpace;

bool httpWord(std::string_view w) { return w.starts_with("https://") || w.starts_with("http://"); }

// Overwrites every field, so a value the new fetch lacks does not linger from the old one. The
// title is left to the caller, since a given name takes precedence over it.
void applyMeta(Subscription& sub, const subscriptionMeta& m, int64_t now) {
  sub.expire = m.expire;
  sub.expireTs = m.expireTs;
  sub.upload = m.upload;
  sub.download = m.download;
  sub.total = m.total;
  sub.announce = m.announce;
  sub.supportUrl = m.supportUrl;
  sub.webPageUrl = m.webPageUrl;
  sub.updateIntervalSeconds = m.updateIntervalSeconds;
  sub.updatedAt = now;
}

bool matches(const Subscription& sub, std::string_view key) {
  return sub.url == key || sub.id == key;
}

}  // namespace

// Quotes go first, so blanks inside them are trimmed too: '" a "' becomes a, and nothing but
// quotes and blanks becomes empty.
std::string cleanPasted(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(TrimSpace(text));
}

std::string subscriptionURLFromText(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (size_t at = t.find("clash://install-config"); at != std::string_view::npos) {
    std::string_view rest = t.substr(at);
    if (size_t u = rest.find("url="); u != std::string_view::npos) {
      std::string_view v = rest.substr(u + 4);
      v = v.substr(0, v.find_first_of(" \t\n&"));
      // A value that cannot be unescaped is used as written. If the result is not an http(s) URL,
      // the checks below still run on the whole text.
      std::string value = kit::url::QueryUnescape(v).value_or(std::string(v));
      std::string_view trimmed = TrimSpace(value);
      if (httpWord(trimmed)) return std::string(trimmed);
    }
  }
  const std::string lower = kit::text::ToLowerAscii(t);
  for (std::string_view s : {"vless://", "vmess://", "trojan://", "ss://", "hysteria"}) {
    if (lower.find(s) != std::string::npos) return {};
  }
  size_t start = 0;
  while (start <= t.size()) {
    const size_t nl = t.find('\n', start);
    std::string_view line =
        TrimSpace(t.substr(start, nl == std::string_view::npos ? t.npos : nl - start));
    const size_t end = line.find_first_of(" \t\r\v\f");
    std::string_view word = line.substr(0, end);
    if (httpWord(word)) return std::string(word);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

// The NULs keep neighbouring fields from running together, so "ab" + "c" differs from "a" + "bc".
// Credentials are not part of the key, so a server whose password changed keeps its identifier.
std::string subscriptionProfileKey(const Profile& p) {
  if (p.qrvn && !p.qrvn->hostId.empty()) return "qrvn:" + p.qrvn->hostId;
  std::string key = p.type;
  key.push_back('\0');
  key += p.name;
  key.push_back('\0');
  key += p.server;
  key.push_back('\0');
  key += std::to_string(p.port);
  return key;
}

void appendImported(State& s, std::vector<Profile> profiles) {
  for (auto& p : profiles) {
    if (p.group.empty()) p.group = "manual";
    s.profiles.push_back(std::move(p));
  }
  if (s.selectedId.empty()) {
    if (const Profile* f = firstSelectable(s)) s.selectedId = f->id;
  }
}

bool applySubscription(State& s, const std::string& url, const std::string& name,
                       std::vector<Profile> profiles, const subscriptionMeta& meta, int64_t now) {
  // A copy, because the old profiles are dropped below while the comparison still needs the
  // previous connection settings. It stays empty when the selection lies outside this
  // subscription.
  std::optional<Profile> prev;
  if (const Profile* sel = selectedProfile(s); sel && sel->group == url) prev = *sel;
  const std::string prevName = prev ? prev->name : std::string();

  auto sub = std::find_if(s.subscriptions.begin(), s.subscriptions.end(),
                          [&](const Subscription& x) { return x.url == url; });
  if (sub != s.subscriptions.end()) {
    if (!name.empty()) {
      sub->name = name;
    } else if (!meta.title.empty()) {
      sub->name = meta.title;
    }
    applyMeta(*sub, meta, now);
  } else {
    Subscription n;
    n.id = newID();
    n.name = !name.empty()         ? name
             : !meta.title.empty() ? meta.title
                                   : std::string(kDefaultSubscriptionName);
    n.url = url;
    applyMeta(n, meta, now);
    s.subscriptions.push_back(std::move(n));
  }

  std::map<std::string, int64_t> latencyByName;
  std::map<std::string, std::string> idByKey;
  std::vector<Profile> kept;
  kept.reserve(s.profiles.size() + profiles.size());
  for (auto& p : s.profiles) {
    if (p.group == url) {
      latencyByName[p.name] = p.latency;
      idByKey[subscriptionProfileKey(p)] = p.id;
    } else {
      kept.push_back(std::move(p));
    }
  }
  // Profiles of other groups come first, so everything from this index on is new.
  const size_t firstNew = kept.size();
  for (auto& p : profiles) {
    p.group = url;
    auto lat = latencyByName.find(p.name);
    p.latency = lat == latencyByName.end() ? 0 : lat->second;
    if (auto id = idByKey.find(subscriptionProfileKey(p)); id != idByKey.end()) p.id = id->second;
    kept.push_back(std::move(p));
  }
  s.profiles = std::move(kept);
  const auto fresh = std::span(s.profiles).subspan(firstNew);

  // The selected identifier survived by key, so only changed connection settings call for a
  // reconnect.
  if (prev) {
    if (const Profile* cur = selectedProfile(s)) return !sameConnection(*prev, *cur);
  }
  // The key changed, for example through a new port, but a server of the same name takes over the
  // selection.
  if (!prevName.empty()) {
    for (const auto& p : fresh) {
      if (p.name == prevName) {
        s.selectedId = p.id;
        return !sameConnection(*prev, p);
      }
    }
  }
  // A selection outside this subscription is left alone. Otherwise the first new non-pointer
  // profile is chosen, and a reconnect is asked for only if the lost selection was in this
  // subscription.
  if (selectedProfile(s)) return false;
  for (const auto& p : fresh) {
    if (!isPointer(p)) {
      s.selectedId = p.id;
      return !prevName.empty();
    }
  }
  return false;
}

std::vector<std::string> subscriptionURLsFor(const State& s, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& sub : s.subscriptions) {
    if (key.empty() || matches(sub, key)) out.push_back(sub.url);
  }
  return out;
}

// Switching updates off, or an hour setting below 1, wins even over `force`, which skips only the
// time check. A subscription's own positive interval replaces the setting: with 12 hours and no
// own interval, one updated at 1700000000 is due from 1700043200.
std::vector<std::string> subscriptionsToRefresh(const State& s, int64_t now, bool force) {
  if (s.settings.disableSubAutoUpdate || s.settings.subUpdateHours < 1) return {};
  std::vector<std::string> out;
  for (const auto& sub : s.subscriptions) {
    const int64_t interval = sub.updateIntervalSeconds > 0
                                 ? sub.updateIntervalSeconds
                                 : int64_t{s.settings.subUpdateHours} * 3600;
    if (force || now >= sub.updatedAt + interval) out.push_back(sub.url);
  }
  return out;
}

bool deleteSubscription(State& s, std::string_view keyIn) {
  std::string key(keyIn);
  std::string removedURL;
  bool removedAny = false;
  std::erase_if(s.subscriptions, [&](const Subscription& sub) {
    if (!matches(sub, keyIn)) return false;
    removedURL = sub.url;
    removedAny = true;
    return true;
  });
  // Profiles carry the URL as their group, so an identifier must be turned into it. Without a
  // match the key stays as given, which lets "manual" remove profiles that have no subscription
  // record.
  if (removedAny) key = removedURL;
  const std::string selected = s.selectedId;
  bool selectedRemoved = false;
  std::erase_if(s.profiles, [&](const Profile& p) {
    const bool gone = p.group == key || (key == "manual" && p.group.empty());
    if (gone && !selected.empty() && p.id == selected) selectedRemoved = true;
    return gone;
  });
  if (s.ui.activeSubUrl == key) s.ui.activeSubUrl.clear();
  if (!selectedProfile(s)) {
    const Profile* f = firstSelectable(s);
    s.selectedId = f ? f->id : std::string();
  }
  return selectedRemoved;
}

kit::Status renameSubscription(State& s, std::string_view key, std::string_view name) {
  const std::string_view n = TrimSpace(name);
  if (n.empty()) return kit::Fail(std::string(kErrEmptyName));
  for (auto& sub : s.subscriptions) {
    if (matches(sub, key)) {
      sub.name = std::string(n);
      return kit::Ok();
    }
  }
  return kit::Fail(std::string(kErrSubscriptionNotFound));
}

}  // namespace app
