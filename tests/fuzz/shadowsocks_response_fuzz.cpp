// A Shadowsocks server's response stream: the first byte picks the method, the second the read
// size; the rest is cut into pieces (a length byte, then that many bytes) that the harness seals
// in order with the server's key, as a server (honest or not) would. For the 2022 method the
// first piece is preceded by a valid response header naming the client's request salt, with
// the first chunk's length from the input. Any input reads as data or a clean error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "kit/base/bytes.h"
#include "pelorix/common/shadowsocks/cipher.h"
#include "pelorix/common/shadowsocks/method.h"
#include "tests/support/mem_conn.h"

namespace {

namespace ss = pelorix::common::shadowsocks;

kit::async::Task<void> Run(std::string input, int method) {
  static const char* kMethods[] = {"aes-128-gcm", "2022-blake3-aes-128-gcm", "aes-128-ctr",
                                   "none"};
  const std::string password = method == 1 ? "AAAAAAAAAAAAAAAAAAAAAA==" : "fuzz";
  auto m = ss::CreateMethod(kMethods[method], password);
  if (!m) co_return;
  auto mem = std::make_shared<qv::testing::MemConn>();
  mem->SetMaxRead(1 + static_cast<uint8_t>(input.empty() ? 0 : input[0]) % 200);
  if (!input.empty()) input.erase(0, 1);
  auto conn = (*m)->DialEarlyConn(mem, kit::net::Socksaddr::FromFqdn("example.com", 80));
  if (!co_await conn->Write({})) co_return;
  const std::string request = mem->Written();
  std::string out(16, '\0');  // the server's salt or IV
  std::vector<uint8_t> key = method == 1 ? std::vector<uint8_t>(16, 0) : ss::PasswordKey("fuzz", 16);
  if (method == 0 || method == 1) {
    const auto subkey = method == 0 ? ss::AeadSubkey(key, std::vector<uint8_t>(16, 0))
                                    : ss::Session2022Subkey(key, std::vector<uint8_t>(16, 0));
    auto aead = *ss::Aead::New(ss::AeadKind::kAES128GCM, subkey);
    uint8_t nonce[12] = {};
    auto seal = [&](const std::string& piece) {
      std::string sealed(piece.size() + 16, '\0');
      aead->Seal({nonce, 12}, ss::ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
                 reinterpret_cast<uint8_t*>(sealed.data()));
      ss::IncrementNonce(nonce);
      out += sealed;
    };
    size_t pos = 0;
    if (method == 1 && request.size() >= 16) {
      std::string fixed(1 + 8 + 16 + 2, '\0');
      fixed[0] = 1;
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      kit::PutU64BE(fixed.data() + 1, static_cast<uint64_t>(now));
      fixed.replace(9, 16, request.substr(0, 16));
      if (input.size() >= 2) {
        fixed[25] = input[0];
        fixed[26] = input[1];
        pos = 2;
      }
      seal(fixed);
    }
    while (pos < input.size()) {
      const size_t n = static_cast<uint8_t>(input[pos++]);
      seal(input.substr(pos, n));
      pos += n;
    }
  } else if (method == 2) {
    auto enc = *ss::StreamCipher::New(ss::StreamKind::kAES128CTR, key, std::vector<uint8_t>(16, 0), true);
    std::string body = input;
    enc->Apply(reinterpret_cast<uint8_t*>(body.data()), body.size());
    out += body;
  } else {
    out = input;
  }
  mem->Feed(out);
  std::vector<std::byte> buf(1024);
  for (int i = 0; i < 256; ++i) {
    if (!co_await conn->Read(buf)) break;
  }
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
