// Pieces shared by the method implementations.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "pelorix/common/shadowsocks/cipher.h"
#include "pelorix/common/shadowsocks/method.h"

namespace pelorix::common::shadowsocks::internal {

struct AeadConfig {
  AeadKind kind{};
  Bytes key;  // the password key, or for 2022 the user key (the last one)
  bool v2022 = false;
  std::vector<Bytes> identity_keys;  // 2022: keys in front of the user key, for relays
};

ConnPtr NewAeadConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner,
                    Socksaddr destination);
PacketConnPtr NewAeadPacketConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner);
PacketConnPtr New2022PacketConn(std::shared_ptr<const AeadConfig> config, ConnPtr inner);

struct StreamConfig {
  bool none = false;
  StreamKind kind{};
  Bytes key;
};
ConnPtr NewStreamConn(std::shared_ptr<const StreamConfig> config, ConnPtr inner,
                      Socksaddr destination);
PacketConnPtr NewStreamPacketConn(std::shared_ptr<const StreamConfig> config, ConnPtr inner);

// The type byte of a 2022 header, in streams and datagrams: from the client or from the server.
inline constexpr uint8_t kTypeClient = 0;
inline constexpr uint8_t kTypeServer = 1;

std::string EncodeAddress(const Socksaddr& address);
// memcpy that takes empty (possibly null) spans.
inline void CopyBytes(void* dst, const void* src, size_t n) {
  if (n > 0) std::memcpy(dst, src, n);
}
int64_t UnixNow();

}  // namespace pelorix::common::shadowsocks::internal
