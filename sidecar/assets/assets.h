// The asset files of sidecar documents: country address lists ("geoip.dat") and site lists
// ("geosite.dat") in their published protobuf list formats, and files of the same formats named
// by "ext:FILE:TAG" entries. All of them live in the asset folder.
//
// Formats (protobuf wire encoding):
//   address lists: repeated entry = 1 { string code = 1; repeated cidr = 2 { bytes ip = 1;
//                  uint32 prefix = 2; } bool reverse_match = 3; }
//   site lists:    repeated entry = 1 { string code = 1; repeated domain = 2 { enum type = 1
//                  (0 keyword, 1 regex, 2 domain and its subdomains, 3 full name); string
//                  value = 2; repeated attribute = 3 { string key = 1; bool or int value; } } }
// Codes compare without regard to letter case. A file is read whole, at most kMaxAssetFileSize
// bytes, and every entry of it is checked before any is used.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace sidecar {

// The environment setting that names the asset folder.
inline constexpr const char* kAssetLocationVariable = "XRAY_LOCATION_ASSET";
inline constexpr uint64_t kMaxAssetFileSize = uint64_t{256} << 20;

// The asset folder: the asset-location setting when it is set and not empty, else the working
// folder, which the program makes its data folder.
std::string AssetDir();

// Points the asset-location setting at `dir` with every trailing "/" and "\" removed; an empty
// `dir` changes nothing.
void SetAssetLocation(std::string_view dir);

struct AddressList {
  std::vector<std::string> cidrs;  // "192.0.2.0/24", "2001:db8::/32"
  bool reverse = false;            // the list matches every address outside these networks
};

struct SiteList {
  std::vector<std::string> full, suffix, keyword, regex;
};

// The list `code` of the address-list file content `bytes`; `name` is the file's name in errors.
kit::Result<AddressList> ReadAddressList(std::string_view bytes, std::string_view code,
                                         const std::string& name);
// The list `code` of a site-list file; "code@attr@attr2" keeps the names carrying every one of
// the attributes.
kit::Result<SiteList> ReadSiteList(std::string_view bytes, std::string_view code,
                                   const std::string& name);

// Reads the asset files one translation needs, each at most once.
class Assets {
 public:
  explicit Assets(std::string dir) : dir_(std::move(dir)) {}

  // `file` is a name inside the asset folder ("geoip.dat", or the FILE of "ext:FILE:TAG"):
  // absolute paths and paths leading out of the folder are refused.
  kit::Result<AddressList> Addresses(const std::string& file, std::string_view code);
  kit::Result<SiteList> Sites(const std::string& file, std::string_view code);

 private:
  kit::Result<const std::string*> Content(const std::string& file);
  std::string dir_;
  std::map<std::string, std::string> files_;
};

}  // namespace sidecar
