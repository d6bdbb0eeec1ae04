/*
 * Converts frame headers and settings text to and from their wire form, working only on the
 * caller's buffers and keeping no state.
 */
#include "pelorix/protocol/anytls/frame.h"

#include "kit/base/bytes.h"

namespace pelorix::protocol::anytls {

// `out` needs room for kHeaderSize bytes. Command 2, stream 0x01020304 and length 0x0506 become 02
// 01020304 0506.
void EncodeHeader(const FrameHeader& h, uint8_t* out) {
  out[0] = h.command;
  kit::PutU32BE(out + 1, h.stream_id);
  kit::PutU16BE(out + 5, h.length);
}

FrameHeader DecodeHeader(const uint8_t* in) {
  return {in[0], kit::GetU32BE(in + 1), kit::GetU16BE(in + 5)};
}

void AppendFrame(std::string& out, uint8_t command, uint32_t stream_id, std::string_view data) {
  // Runs at least once, so empty data still gives a bare header. 65536 bytes give frames of 65535
  // and 1.
  do {
    const size_t n = std::min(data.size(), kMaxFrameData);
    uint8_t h[kHeaderSize];
    EncodeHeader({command, stream_id, static_cast<uint16_t>(n)}, h);
    out.append(reinterpret_cast<const char*>(h), kHeaderSize);
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  } while (!data.empty());
}

// Nothing is escaped, so a newline in a value would start another line.
std::string EncodeSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string out;
  for (const auto& [key, value] : settings) {
    if (!out.empty()) out.push_back('\n');
    out += key + "=" + value;
  }
  return out;
}

std::map<std::string, std::string> ParseSettings(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

}  // namespace pelorix::protocol::anytls
