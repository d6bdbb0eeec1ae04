// A Shadowsocks server's datagrams: the first byte picks the method; the rest is the plaintext
// after what the harness fills in as an honest server would (for the 2022 methods: type,
// time and the client's session id), sealed with the server's key. Any input reads as a
// datagram or a clean error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>

#include "kit/base/bytes.h"
#include "pelorix/common/shadowsocks/cipher.h"
#include "pelorix/common/shadowsocks/method.h"
#include "tests/support/mem_conn.h"

namespace {

namespace ss = pelorix::common::shadowsocks;
using Bytes = std::vector<uint8_t>;

// Plays both ends of one exchange: the real client sends a probe, one reply is built by hand
// around the input and fed back, and a single ReadFrom opens it. The probe must go first, because
// the replies for methods 1 and 2 have to carry the session id found in it.
kit::async::Task<void> Run(std::string input, int method) {
  static const char* kMethods[] = {"aes-128-gcm", "2022-blake3-aes-128-gcm",
                                   "2022-blake3-chacha20-poly1305", "aes-128-ctr"};
  const std::string password = method == 1   ? "AAAAAAAAAAAAAAAAAAAAAA=="
                               : method == 2 ? "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
                                             : "fuzz";
  auto m = ss::CreateMethod(kMethods[method], password);
  if (!m) co_return;
  auto mem = std::make_shared<qv::testing::MemConn>();
  mem->SetMaxRead(1 << 20);
  auto pc = (*m)->DialPacketConn(mem);
  const auto dest = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 53);
  const std::string probe = "x";
  if (!co_await pc->WriteTo(std::as_bytes(std::span(probe)), dest)) co_return;
  const std::string sent = mem->Written();
  Bytes plain(input.begin(), input.end());
  Bytes out;
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  if (method == 0 || method == 3) {
    // Has to match the password and the 16-byte key size of methods 0 and 3 above, or the client
    // could not open the reply.
    const Bytes key = ss::PasswordKey("fuzz", 16);
    out.assign(16, 0);
    if (method == 0) {
      auto aead = *ss::Aead::New(ss::AeadKind::kAES128GCM, ss::AeadSubkey(key, Bytes(16, 0)));
      uint8_t nonce[12] = {};
      // Salt, ciphertext and tag: 10 bytes of input make a 42-byte datagram. The zero salt already
      // at the front of out is the one the subkey was derived from.
      out.resize(16 + plain.size() + 16);
      aead->Seal({nonce, 12}, plain, out.data() + 16);
    } else {
      // A plain stream cipher adds no tag, so the text is encrypted in place and appended to the
      // 16-byte IV.
      auto enc = *ss::StreamCipher::New(ss::StreamKind::kAES128CTR, key, Bytes(16, 0), true);
      enc->Apply(plain.data(), plain.size());
      out.insert(out.end(), plain.begin(), plain.end());
    }
  } else {
    // The client's session id: from its sealed header (AES) or its sealed body (ChaCha20).
    const Bytes key(method == 1 ? 16 : 32, 0);
    uint8_t client_id[8] = {};
    // The session id is the first half of a single AES block, which is decrypted on its own. If
    // the probe is too short, client_id stays zero.
    if (method == 1 && sent.size() >= 16) {
      uint8_t header[16];
      ss::AESBlock(key, reinterpret_cast<const uint8_t*>(sent.data()), header, false);
      std::memcpy(client_id, header, 8);
    } else if (method == 2 && sent.size() >= 24 + 16 + 16) {
      auto aead = *ss::Aead::New(ss::AeadKind::kXChaCha20Poly1305, key);
      // What remains without the 24-byte nonce and 16-byte tag. The size check above leaves at
      // least 16 bytes here, so copying 8 stays in range.
      Bytes opened(sent.size() - 24 - 16);
      const auto* s = reinterpret_cast<const uint8_t*>(sent.data());
      if (aead->Open({s, 24}, {s + 24, sent.size() - 24}, opened.data())) {
        std::memcpy(client_id, opened.data(), 8);
      }
    }
    // The server's session id (eight nines) followed by a packet id of zero.
    uint8_t header[16] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Type, big-endian time and the echoed client session id take 17 bytes; the input starts right
    // behind them, at the padding length.
    Bytes body(1 + 8 + 8);
    body[0] = 1;
    kit::PutU64BE(body.data() + 1, now);
    std::memcpy(body.data() + 9, client_id, 8);
    body.insert(body.end(), plain.begin(), plain.end());
    if (method == 1) {
      out.resize(16 + body.size() + 16);
      ss::AESBlock(key, header, out.data(), true);
      // The subkey comes from the session id, header bytes 0 to 7, and the nonce is bytes 4 to 15,
      // so both must be taken from the plain header, not its encrypted copy in out.
      auto aead = *ss::Aead::New(ss::AeadKind::kAES128GCM, ss::Session2022Subkey(key, {header, 8}));
      aead->Seal({header + 4, 12}, body, out.data() + 16);
    } else {
      // Here the header has no block of its own: it is sealed with the body, behind a 24-byte
      // nonce sent in clear.
      Bytes all(header, header + 16);
      all.insert(all.end(), body.begin(), body.end());
      out.assign(24, 7);
      out.resize(24 + all.size() + 16);
      auto aead = *ss::Aead::New(ss::AeadKind::kXChaCha20Poly1305, key);
      aead->Seal({out.data(), 24}, all, out.data() + 24);
    }
  }
  mem->Feed(std::string(out.begin(), out.end()));
  std::vector<std::byte> buf(512);
  (void)co_await pc->ReadFrom(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Run(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                data[0] % 4),
                        boost::asio::detached);
  io.run();
  return 0;
}
