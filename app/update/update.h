// The update check: the manifest the service publishes for this platform, read from the first
// of its addresses that answers, and the offer of a newer version. Installing happens in the
// browser; the program only offers the download page.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/json/json.h"

namespace app {

// The platform key of this build's downloads in the manifest, and the manifest's file name.
// The manifest's addresses are in the build-time table of endpoints.h.
std::string updatePackageKey();
inline constexpr std::string_view kUpdateManifestFile = "update-linux.json";

inline constexpr size_t kManifestMaxBytes = 1 << 20;
inline constexpr std::chrono::seconds kUpdateRequestLimit{15};
inline constexpr std::string_view kErrInstallInBrowser = "обновите через браузер";

struct UpdateInfo {
  std::string version;
  std::string publishedAt;
  std::vector<std::string> changes;
  std::string downloadUrl;
  std::string websiteUrl;
  std::string package;
  std::string sha256;  // kept in memory only
  bool inApp = false;

  bool operator==(const UpdateInfo&) const = default;
};
// "version", "publishedAt", "changes", "downloadUrl", "websiteUrl", "package", "inApp".
kit::json::OrderedJson toJson(const UpdateInfo& u);

// -1, 0 or 1: dotted numbers, an optional leading "v", non-digits around each part ignored, a
// part that is no number and a missing part count as 0.
int compareVersions(std::string_view a, std::string_view b);

// The offer a manifest text makes to `current` for `packageKey`: nothing when its version is not
// newer or it has no download for the key; an error when it is no manifest.
kit::Result<std::optional<UpdateInfo>> offerFromManifest(std::string_view text,
                                                         std::string_view current,
                                                         const std::string& packageKey);

// One GET of a manifest address: the status and up to kManifestMaxBytes of the body (`cut` when
// there was more).
struct ManifestResponse {
  int status = 0;
  std::string body;
  bool cut = false;
};
using ManifestFetch = std::function<kit::Result<ManifestResponse>(const std::string& url)>;

// GET with the program's user agent and a 15 s limit.
kit::Result<ManifestResponse> fetchManifest(const std::string& url);

// Tries the addresses in order; the first manifest read decides. When every address fails,
// the last error.
kit::Result<std::optional<UpdateInfo>> checkUpdate(const std::vector<std::string>& urls,
                                                   const ManifestFetch& fetch);

}  // namespace app
