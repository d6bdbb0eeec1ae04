// SOCKS4, SOCKS4a and SOCKS5 wire forms: parsers for what a client sends (used by the server
// side, fed from untrusted input) and encoders for both sides. Parsers look at the front of a
// byte span and return the number of bytes the message takes, 0 when more bytes are needed,
// or an error for a malformed message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace pelorix::common::socks {

using kit::net::Socksaddr;

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kCommandUDPAssociate = 3;

inline constexpr uint8_t kAuthNone = 0x00;
inline constexpr uint8_t kAuthUserPass = 0x02;
inline constexpr uint8_t kAuthNoAcceptable = 0xFF;

inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;

inline constexpr uint8_t kReplySuccess = 0x00;
inline constexpr uint8_t kReplyGeneralFailure = 0x01;
inline constexpr uint8_t kReplyNotAllowed = 0x02;
inline constexpr uint8_t kReplyNetworkUnreachable = 0x03;
inline constexpr uint8_t kReplyHostUnreachable = 0x04;
inline constexpr uint8_t kReplyConnectionRefused = 0x05;
inline constexpr uint8_t kReplyCommandNotSupported = 0x07;

// The SOCKS versions of the outbound's "version" key.
enum class Version : uint8_t { kSocks4 = 0, kSocks4A = 1, kSocks5 = 2 };
// "4", "4a", "5"; any other value "unknown".
std::string VersionString(Version v);
// Exact "4", "4a" or "5"; anything else fails with "unknown socks version: " + text.
kit::Result<Version> ParseVersion(std::string_view text);

struct Socks4Request {
  uint8_t command = 0;
  Socksaddr destination;  // an IPv4 address, or the 4a domain name
  std::string user_id;
};
// The whole request including the version byte (4).
kit::Result<size_t> ParseSocks4Request(std::span<const std::byte> data, Socks4Request& out);
std::string EncodeSocks4Request(const Socks4Request& request);
// The 8-byte reply.
std::string EncodeSocks4Reply(uint8_t code, const Socksaddr& bound);

// Version byte (5), method count and methods.
kit::Result<size_t> ParseSocks5Greeting(std::span<const std::byte> data,
                                        std::vector<uint8_t>& methods);
// Sub-negotiation version 1, user name and password.
kit::Result<size_t> ParseSocks5UserPass(std::span<const std::byte> data, std::string& username,
                                        std::string& password);

struct Socks5Request {
  uint8_t command = 0;
  Socksaddr destination;
};
// Version, command, reserved byte, address and port.
kit::Result<size_t> ParseSocks5Request(std::span<const std::byte> data, Socks5Request& out);
std::string EncodeSocks5Request(const Socks5Request& request);
// Reply code and bound address (IPv4-mapped addresses written as IPv4; none as 0.0.0.0:0).
std::string EncodeSocks5Reply(uint8_t code, const Socksaddr& bound);
// The server's reply to a request: the reply code and the bound address.
kit::Result<size_t> ParseSocks5Reply(std::span<const std::byte> data, uint8_t& code,
                                     Socksaddr& bound);

// Address type, address and port (types 1 IPv4, 3 domain, 4 IPv6).
kit::Result<size_t> ParseAddress(std::span<const std::byte> data, Socksaddr& out);
void AppendAddress(std::string& out, const Socksaddr& address);

// A host name holding a control character (C0, DEL) would reach log lines and upstream
// requests as it is; such names are refused wherever a client names a host.
bool HasControlChar(std::string_view text);
// The error of a request naming such a host: "invalid host name".
extern const kit::Error& ErrInvalidHost;

// A UDP ASSOCIATE datagram: 2 reserved bytes, the fragment byte, the address. Returns the
// header length; fragmented datagrams (fragment byte not 0) are refused.
kit::Result<size_t> ParseUDPHeader(std::span<const std::byte> data, Socksaddr& destination);
std::string EncodeUDPHeader(const Socksaddr& address);

}  // namespace pelorix::common::socks
