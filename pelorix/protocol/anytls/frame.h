// AnyTLS session frames: command (1 byte), stream id (4 bytes big-endian), data length (2 bytes
// big-endian) and the data. Settings frames carry lines "key=value".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::protocol::anytls {

enum Command : uint8_t {
  kCmdWaste = 0,               // padding, dropped by the reader
  kCmdSYN = 1,                 // opens a stream
  kCmdPSH = 2,                 // stream data
  kCmdFIN = 3,                 // ends a stream
  kCmdSettings = 4,            // the client's settings
  kCmdAlert = 5,               // a message from the server before it ends the session
  kCmdUpdatePaddingScheme = 6, // the server's padding scheme
  // Protocol version 2:
  kCmdSYNACK = 7,              // the server has opened a stream (data: its error, if any)
  kCmdHeartRequest = 8,
  kCmdHeartResponse = 9,
  kCmdServerSettings = 10,     // the server's settings
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 0xffff;
// What this client speaks.
inline constexpr int kProtocolVersion = 2;

struct FrameHeader {
  uint8_t command = 0;
  uint32_t stream_id = 0;
  uint16_t length = 0;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

void EncodeHeader(const FrameHeader& h, uint8_t* out);
FrameHeader DecodeHeader(const uint8_t* in);

// Appends frames of `command` for `stream_id` carrying `data`: one frame, or for data longer
// than a frame holds, as many frames as it takes (only stream data is ever that long).
void AppendFrame(std::string& out, uint8_t command, uint32_t stream_id, std::string_view data = {});

// Settings lines in the given order, joined by "\n".
std::string EncodeSettings(const std::vector<std::pair<std::string, std::string>>& settings);
// Lines "key=value"; lines without "=" are skipped, a repeated key keeps its last value.
std::map<std::string, std::string> ParseSettings(std::string_view text);

}  // namespace pelorix::protocol::anytls
