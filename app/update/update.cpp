/*
 * Finds out whether a published manifest offers a version newer than this build. The check walks
 * the addresses in order, fetches each through the function it is given, and hands a complete body
 * with status 200 to the manifest reader, which checks the field types before it compares
 * versions. A failure at one address is remembered and the next address is tried; a manifest that
 * reads well ends the walk, even when it offers nothing. No state is kept between calls.
 */
#include "app/update/update.h"

#include <cctype>

#include "app/core/app.h"
#include "app/core/device.h"
#include "app/core/loose.h"
#include "kit/http/once.h"
#include "kit/text/text.h"

namespace app {

namespace {

// Only encrypted links are offered to the user.
std::string httpsOnly(std::string_view text) {
  // Searching backwards from position 0 is a starts-with test. A link that fails it becomes an
  // empty text, not an error.
  std::string u = httpsURL(text);
  return u.rfind("https://", 0) == 0 ? u : std::string();
}

// Strips non-digits from both ends, so "3-beta" gives 3. A letter left between digits, as in
// "3rc1", makes the whole part 0.
int64_t partNumber(std::string_view part) {
  size_t b = 0, e = part.size();
  while (b < e && !std::isdigit(static_cast<unsigned char>(part[b]))) ++b;
  while (e > b && !std::isdigit(static_cast<unsigned char>(part[e - 1]))) --e;
  part = part.substr(b, e - b);
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below cannot
  // overflow. Longer parts count as 0.
  if (part.empty() || part.size() > 18) return 0;
  int64_t n = 0;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An empty text gives one empty part, so the result is never an empty list. The parts are views
// into the caller's text, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t dot = s.find('.', pos);
    out.push_back(
        s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

}  // namespace

std::string updatePackageKey() { return "linux-" + std::string(kArch); }

kit::json::OrderedJson toJson(const UpdateInfo& u) {
  // The ordered object writes its keys in the order they are set here. The digest is not among
  // them.
  kit::json::OrderedJson o = kit::json::OrderedJson::object();
  o["version"] = u.version;
  o["publishedAt"] = u.publishedAt;
  o["changes"] = u.changes;
  o["downloadUrl"] = u.downloadUrl;
  o["websiteUrl"] = u.websiteUrl;
  o["package"] = u.package;
  o["inApp"] = u.inApp;
  return o;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto clean = [](std::string_view v) {
    v = kit::text::TrimSpace(v);
    // A capital "V" needs no handling here, because partNumber strips it from the first part
    // anyway.
    if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
    return v;
  };
  auto pa = splitDots(clean(a));
  auto pb = splitDots(clean(b));
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros: "0.2" against "0.2.3" compares 0 with 3 in the
    // third place and gives -1.
    int64_t x = i < pa.size() ? partNumber(pa[i]) : 0;
    int64_t y = i < pb.size() ? partNumber(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

kit::Result<std::optional<UpdateInfo>> offerFromManifest(std::string_view text,
                                                         std::string_view current,
                                                         const std::string& packageKey) {
  auto parsed = kit::json::ReadStrict(text);
  if (!parsed) return kit::Fail(parsed.error());
  const Json& m = *parsed;
  if (!m.is_object()) return kit::Fail("update manifest: not a JSON object");
  // The manifest's shape: texts, a list of texts and two maps of texts.
  auto text_of = [&](const char* key) -> kit::Result<std::string> {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return std::string();
    if (!it->is_string())
      return kit::Fail(std::string("update manifest: \"") + key + "\" is not a text");
    return it->get<std::string>();
  };
  // Checks each value in the map, not just the one for this platform, so a wrong entry for another
  // platform also refuses the manifest. It also means the final read cannot meet a non-text.
  auto map_entry = [&](const char* key) -> kit::Result<std::string> {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return std::string();
    if (!it->is_object())
      return kit::Fail(std::string("update manifest: \"") + key + "\" is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string())
        return kit::Fail(std::string("update manifest: \"") + key + "\" holds a non-text");
    }
    auto e = it->find(packageKey);
    return e == it->end() ? std::string() : e->get<std::string>();
  };
  UpdateInfo u;
  KIT_ASSIGN_OR_RETURN(u.version, text_of("version"));
  KIT_ASSIGN_OR_RETURN(u.publishedAt, text_of("publishedAt"));
  KIT_ASSIGN_OR_RETURN(std::string website, text_of("websiteUrl"));
  KIT_ASSIGN_OR_RETURN(std::string download, map_entry("downloads"));
  KIT_ASSIGN_OR_RETURN(std::string digest, map_entry("sha256"));
  if (auto it = m.find("changes"); it != m.end() && !it->is_null()) {
    if (!it->is_array()) return kit::Fail("update manifest: \"changes\" is not a list");
    for (const auto& c : *it) {
      if (!c.is_string()) return kit::Fail("update manifest: \"changes\" holds a non-text");
      u.changes.push_back(c.get<std::string>());
    }
  }
  // Comes after the type checks, so a malformed manifest is an error even when its version is old.
  // A missing version is an empty text and compares as 0.
  if (compareVersions(u.version, current) <= 0 || kit::text::TrimSpace(download).empty()) {
    return std::optional<UpdateInfo>();
  }
  // A link that is not https leaves this field empty, and the offer is still made.
  u.downloadUrl = httpsOnly(download);
  u.websiteUrl = httpsOnly(website);
  u.package = packageKey;
  // " ABCDEF " becomes "abcdef"; a manifest without a digest for the key leaves this empty.
  u.sha256 = kit::text::ToLower(kit::text::TrimSpace(digest));
  u.inApp = false;
  return std::optional<UpdateInfo>(std::move(u));
}

kit::Result<ManifestResponse> fetchManifest(const std::string& url) {
  kit::http::ClientOptions opts;
  opts.redirect = kit::http::DefaultRedirectPolicy();
  opts.keep_alive = false;
  kit::http::Request req;
  req.method = "GET";
  req.url = url;
  req.header.Set("User-Agent", "Quorvanta/" + std::string(kVersion) + " (linux)");
  // One byte past the limit tells a cut body from one that fits exactly.
  req.max_body = kManifestMaxBytes + 1;
  auto res = kit::http::DoOnce(std::move(opts), std::move(req), kUpdateRequestLimit);
  ManifestResponse out;
  if (!res) {
    // An over-long body is passed on as a cut response, with status 200 so that checkUpdate gets
    // past its status test and reports the size. Other transport errors go back as they are.
    if (!kit::Is(res.error(), kit::http::ErrBodyTooLarge)) return kit::Fail(res.error());
    // Longer than the limit: what a reader stopping there would have.
    out.status = 200;
    out.cut = true;
    return out;
  }
  out.status = res->status;
  out.body = std::move(res->body);
  if (out.body.size() > kManifestMaxBytes) {
    out.body.resize(kManifestMaxBytes);
    out.cut = true;
  }
  return out;
}

kit::Result<std::optional<UpdateInfo>> checkUpdate(const std::vector<std::string>& urls,
                                                   const ManifestFetch& fetch) {
  // This is what the caller gets when the address list is empty.
  kit::Error last("update: no manifest address");
  const std::string key = updatePackageKey();
  for (const auto& url : urls) {
    auto res = fetch(url);
    if (!res) {
      last = res.error();
      continue;
    }
    if (res->status != 200) {
      last = kit::Error("HTTP " + std::to_string(res->status));
      continue;
    }
    // Tested before parsing, since a cut body would otherwise show up as a JSON error that hides
    // the real cause.
    if (res->cut) {
      last = kit::Error("update manifest: larger than 1 MiB");
      continue;
    }
    auto offer = offerFromManifest(res->body, kVersion, key);
    if (!offer) {
      last = offer.error();
      continue;
    }
    // Also returns when the offer is empty, so an address further down the list is not asked for a
    // newer version.
    return offer;
  }
  return kit::Fail(last);
}

}  // namespace app
