// The SSH client's packet layer: the input's first byte sets the size of the reads the rest is
// cut into; the rest goes to an engine as a server's bytes (identification lines, then packets
// in the clear as before the first key exchange ends, with the time moving between reads). The
// same bytes are then opened as one packet by each cipher, keyed with fixed keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pelorix/protocol/ssh/crypto.h"
#include "pelorix/protocol/ssh/engine.h"

namespace {

class NoEvents final : public pelorix::protocol::ssh::Engine::Io {
 public:
  void OnReady() override {}
  void OnChannelOpen(uint32_t, kit::Status) override {}
  void OnChannelData(uint32_t, std::span<const uint8_t>) override {}
  void OnChannelEof(uint32_t) override {}
  void OnChannelClosed(uint32_t) override {}
  void OnSendable() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ssh = pelorix::protocol::ssh;
  if (size < 1) return 0;
  const size_t step = 1 + size_t(data[0]) * 37;
  data += 1;
  size -= 1;
  NoEvents events;
  ssh::EngineConfig config;
  config.client_version = "SSH-2.0-OpenSSH_8.9";
  config.user = "root";
  config.password = "password";
  config.accept_any_host_key = true;
  ssh::Engine engine(config, events);
  ssh::TimePoint now{std::chrono::hours(1)};
  engine.Start(now);
  ssh::Bytes out;
  for (size_t at = 0; at < size;) {
    std::span<uint8_t> space = engine.InputSpace();
    const size_t n = std::min({step, size - at, space.size()});
    std::memcpy(space.data(), data + at, n);
    at += n;
    now += std::chrono::seconds(7);
    if (!engine.Received(n, now) || !engine.OnTimer(now)) break;
    engine.TakeOutput(out);
  }

  static const std::string kKey(64, 'k'), kIv(16, 'i'), kMacKey(64, 'm');
  for (const char* cipher :
       {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr", "aes256-ctr"}) {
    const ssh::CipherSizes sizes = ssh::SizesOf(cipher);
    const char* mac = sizes.aead ? "" : "hmac-sha2-256-etm@openssh.com";
    auto c = ssh::NewPacketCipher(cipher, mac, kKey.substr(0, sizes.key), kIv.substr(0, sizes.iv),
                                  sizes.aead ? "" : kMacKey.substr(0, 32), false);
    if (!c || size < 4) continue;
    std::vector<uint8_t> packet(data, data + size);
    const uint32_t len = (*c)->Length(0, packet.data());
    if (len < size && size - 4 - len >= (*c)->TagSize())
      (void)(*c)->Open(0, packet.data(), 4 + len);
  }
  return 0;
}
