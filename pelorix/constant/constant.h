// Platform-wide constants: version label, shared errors, interface and strategy names, packet
// protocol tables, protocol display names and resource search directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::constant {

inline constexpr std::string_view kVersion = "1.12.19-varko-1";

// Returned by protocols that cannot work without TLS ("TLS required").
extern const kit::Error& ErrTLSRequired;

enum class InterfaceType : uint8_t { kWIFI = 0, kCellular = 1, kEthernet = 2, kOther = 3 };
enum class NetworkStrategy : uint8_t { kDefault = 0, kFallback = 1, kHybrid = 2 };

// The table name, or the value in decimal for a value outside the table.
std::string String(InterfaceType t);
std::string String(NetworkStrategy s);
std::optional<InterfaceType> ParseInterfaceType(std::string_view name);
std::optional<NetworkStrategy> ParseNetworkStrategy(std::string_view name);

// Destination port to protocol name for packet connections ("dns", "ntp", "quic", "stun").
const std::map<uint16_t, std::string_view>& PortProtocols();
// Idle timeout of packet connections per known protocol.
const std::map<std::string_view, std::chrono::seconds, std::less<>>& ProtocolTimeouts();
std::optional<std::string_view> ProtocolForPort(uint16_t port);
std::optional<std::chrono::seconds> ProtocolTimeout(std::string_view protocol);

// "TUN", "Shadowsocks", ...; "Unknown" for any other type (exact comparison).
std::string_view ProxyDisplayName(std::string_view type);

// The resource search directories, filled at first use; AddResourcePath appends one.
std::vector<std::string> ResourcePaths();
void AddResourcePath(std::string path);

}  // namespace pelorix::constant
