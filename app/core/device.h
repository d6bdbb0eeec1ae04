// The identity of this computer, sent in device headers and shown in the About sheet, and the
// platform labels of the build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/json/json.h"

namespace app {

// The architecture this program was built for, in the platform's naming.
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

inline constexpr std::string_view kDeviceOS = "Linux";
// "linux/amd64": the platform shown in snapshots.
std::string platformLabel();
// " · amd64": follows the pretty system name in the About sheet.
std::string archSuffix();

struct Device {
  std::string OS;       // "os"
  std::string Version;  // "version": not determined, always empty
  std::string Name;     // "name": the host name, or "Quorvanta-" and the OS in lower case
  std::string Pretty;   // "pretty": PRETTY_NAME of os-release, else "Linux"

  bool operator==(const Device&) const = default;
};

kit::json::OrderedJson toJson(const Device& d);

// PRETTY_NAME of an os-release text (quotes and escapes removed), or "".
std::string osReleasePrettyName(std::string_view text);

// The record for a host name and an os-release text.
Device makeDevice(std::string_view hostname, std::string_view osRelease);

// The record of this computer, reading os-release from the first readable of the paths.
Device readDevice(const std::vector<std::string>& osReleasePaths);

// readDevice of "/etc/os-release", else "/usr/lib/os-release", made once per process; the same
// record on every call.
const Device& currentDevice();

}  // namespace app
