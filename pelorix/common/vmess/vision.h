// The VLESS flow "xtls-rprx-vision". The first records of a proxied TLS session travel in
// padded blocks that hide their lengths; once the inner session carries TLS 1.3 application
// data, each side says so in its last block and from then on writes straight to the socket
// beneath the outer TLS, so the inner session's records are not encrypted twice.
//
// A block: the user id (in front of a side's first block only), command, content length and
// padding length (2 bytes each, big-endian), content, padding. Commands: 0 more blocks follow,
// 1 padding ends, 2 padding ends and the sender switches to the socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/net/conn.h"
#include "pelorix/common/vmess/crypto.h"

namespace pelorix::common::vmess {

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

inline constexpr uint8_t kVisionContinue = 0;
inline constexpr uint8_t kVisionEnd = 1;
inline constexpr uint8_t kVisionDirect = 2;

// Appends one block. `user` is written in front when not null. Long padding brings a short
// content up to between 900 and 1399 bytes.
void AppendVisionBlock(std::string& out, std::span<const std::byte> content, uint8_t command,
                       const Bytes16* user, bool long_padding);

// Reads blocks from a byte stream cut anywhere: bytes that are not inside a block (none came
// or the padding ended) pass through unchanged.
class VisionUnpadder {
 public:
  explicit VisionUnpadder(const Bytes16& user) : user_(user) {}
  // Appends the content of `in` to `out`.
  void Feed(std::span<const std::byte> in, std::string& out);
  // Inside a block, or between blocks while more are announced.
  bool WithinBlocks() const {
    return remaining_content_ > 0 || remaining_padding_ > 0 || command_ == kVisionContinue;
  }
  // The command of the last block read.
  uint8_t Command() const { return command_; }

 private:
  Bytes16 user_;
  int remaining_command_ = -1;
  int remaining_content_ = -1;
  int remaining_padding_ = -1;
  uint8_t command_ = kVisionContinue;
};

// A VLESS stream to `destination` with the Vision flow. The chain beneath `inner` (through layers
// that pass reads on unchanged) must reach a TLS connection of our own clients: otherwise
// "vision: not a valid supported TLS connection: " and the kind of the stream.
kit::Result<kit::net::ConnPtr> NewVisionConn(kit::net::ConnPtr inner, const Bytes16& user,
                                             kit::net::Socksaddr destination);

}  // namespace pelorix::common::vmess
