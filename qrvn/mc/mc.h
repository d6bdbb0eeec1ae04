// The game-login codec that disguises the opening of a QRVN-V1 connection: variable-length
// integers, length-prefixed frames, a bounded packet reader, a field cursor with a sticky
// error, and the builders and parser of the four login packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::net {
class BufferedReader;
}

namespace qrvn::mc {

using Bytes = std::vector<uint8_t>;
using Uuid = std::array<uint8_t, 16>;

// Every structural fault of a packet: "mc: malformed packet".
extern const kit::Error& ErrMalformed;

void AppendVarInt(Bytes& out, int32_t value);
void AppendString(Bytes& out, std::string_view text);
void AppendBytes(Bytes& out, std::span<const uint8_t> bytes);
// The frame whose body is the identifier's VarInt followed by `payload`.
Bytes Frame(int32_t id, std::span<const uint8_t> payload);

// One VarInt from `in` at `off` (advanced past it). Running out of bytes is kit::ErrEOF; five
// bytes with the continuation bit all set are ErrMalformed.
kit::Result<int32_t> ReadVarInt(std::span<const uint8_t> in, size_t& off);
// One VarInt from a stream; read errors are passed on unchanged.
kit::async::Task<kit::Result<int32_t>> ReadVarInt(kit::net::BufferedReader& r);

struct Packet {
  int32_t id = 0;
  Bytes data;  // the body after the identifier
  Bytes raw;   // the whole frame as it was on the wire
};

// Reads one frame whose body is at most `max_length` bytes. Only that many bytes are ever
// allocated, after the bound is checked.
kit::async::Task<kit::Result<Packet>> ReadPacket(kit::net::BufferedReader& r, int32_t max_length);

// A cursor over one packet's fields. The first fault is kept; every later read returns a zero
// value.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  uint8_t ReadByte();
  int32_t VarInt();
  // At most 4 * max_chars bytes.
  std::string String(int32_t max_chars);
  mc::Bytes Bytes(int32_t max_bytes);
  uint16_t Uint16();
  int64_t Int64();
  bool Bool();
  Uuid UUID();
  const kit::Error& Err() const { return err_; }
  bool Done() const { return err_.Empty() && off_ == b_.size(); }

 private:
  bool Take(size_t n, const uint8_t** p);
  std::span<const uint8_t> b_;
  size_t off_ = 0;
  kit::Error err_;
};

// Packet builders; each returns the whole frame. They do not check lengths.
mc::Bytes Handshake(int32_t protocol, std::string_view address, uint16_t port, int32_t next_state);
mc::Bytes LoginStart(std::string_view name, const Uuid& uuid);
mc::Bytes EncryptionResponse(std::span<const uint8_t> shared_secret,
                             std::span<const uint8_t> verify_token);

struct EncryptionRequest {
  std::string server_id;
  mc::Bytes public_key;
  mc::Bytes verify_token;
  bool should_authenticate = false;
};
// Parses the body (after the identifier) of an encryption request.
kit::Result<EncryptionRequest> ParseEncryptionRequest(std::span<const uint8_t> body);

}  // namespace qrvn::mc
