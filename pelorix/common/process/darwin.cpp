// The macOS kernel's socket-list records, read as the platform's process lookup reads them.
#include <cstring>

#include "pelorix/common/process/process.h"

namespace pelorix::common::process {

namespace {
constexpr size_t kListHeader = 24;
constexpr size_t kPortOffset = 18;
constexpr size_t kFlagsOffset = 44;
constexpr size_t kAddr6Offset = 64;
// An IPv4 address fills the last 4 bytes of the 16-byte IPv6 field: 64 + 12 = 76.
constexpr size_t kAddr4Offset = 76;
constexpr size_t kPidOffset = 172;
}  // namespace

size_t DarwinRecordSize(std::string_view release, bool tcp) {
  size_t dot = release.find('.');
  std::string_view major = release.substr(0, dot);
  int n = -1;
  // At most five digits reach stoi, so it cannot overflow. "23.1.0" gives 23; "x.1" leaves n at -1
  // and gets the smaller size.
  if (!major.empty() && major.size() < 6 &&
      major.find_first_not_of("0123456789") == std::string_view::npos) {
    n = std::stoi(std::string(major));
  }
  size_t size = n >= 22 ? 408 : 384;
  return tcp ? size + 208 : size;
}

std::optional<uint32_t> FindDarwinPcb(std::span<const uint8_t> list, size_t record_size,
                                      bool udp, const kit::net::IpAddr& addr, uint16_t port) {
  std::optional<uint32_t> fallback;
  // The furthest field read ends at 172 + 4 = 176, so this check covers each read below. It also
  // rejects a size of zero, with which the loop would not advance.
  if (record_size < kPidOffset + 4) return std::nullopt;
  for (size_t off = kListHeader; off + record_size <= list.size(); off += record_size) {
    const uint8_t* r = list.data() + off;
    // The port is stored high byte first: 0x01 0xBB is 443.
    if (static_cast<uint16_t>(r[kPortOffset] << 8 | r[kPortOffset + 1]) != port) continue;
    kit::net::IpAddr got;
    const uint8_t flags = r[kFlagsOffset];
    if (addr.Is4() && (flags & 0x1)) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), r + kAddr4Offset, 4);
      got = kit::net::IpAddr(boost::asio::ip::address_v4(b));
    } else if (!addr.Is4() && (flags & 0x2)) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), r + kAddr6Offset, 16);
      got = kit::net::IpAddr(boost::asio::ip::address_v6(b));
    } else {
      continue;
    }
    uint32_t pid;
    std::memcpy(&pid, r + kPidOffset, 4);
    if (got == addr) return pid;
    // The scan goes on, since an exact match may still follow.
    if (udp && got.IsUnspecified()) fallback = pid;
  }
  return fallback;
}

}  // namespace pelorix::common::process
