// The QRVN-V1 record reader. Input byte 1 picks the form: raw bytes from the peer, or bodies the
// harness seals itself (with lengths from the input) so that the checks behind the
// authentication (length bounds, payload length, record types) are reached.
#include <vector>

#include "qrvn/record.h"
#include "tests/fuzz/conn_fuzz.h"

namespace {

std::vector<uint8_t> Keys() {
  std::vector<uint8_t> k(64);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

// Each piece: 2 bytes announced length L, 2 bytes body size n, then n body bytes, all sealed
// with the peer's key and consecutive counters.
std::string SealPieces(const uint8_t* data, size_t size) {
  const auto keys = Keys();
  qrvn::Aead seal(std::span<const uint8_t>(keys).subspan(32, 32));
  std::string out;
  uint64_t counter = 0;
  size_t off = 0;
  while (off + 4 <= size) {
    const uint16_t l = static_cast<uint16_t>(data[off] << 8 | data[off + 1]);
    size_t n = static_cast<size_t>(data[off + 2] << 8 | data[off + 3]) % 4096;
    off += 4;
    n = std::min(n, size - off);
    uint8_t len[2] = {static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
    std::string rec(18 + n + 16, '\0');
    auto* p = reinterpret_cast<uint8_t*>(rec.data());
    (void)seal.Seal(counter, {}, len, p);
    (void)seal.Seal(counter + 1, {}, std::span(data + off, n), p + 18);
    off += n;
    counter += 2;
    out += rec;
  }
  return out;
}

kit::async::Task<void> ReadAll(kit::net::ConnPtr mem) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = qrvn::Conn::New(ex, mem, std::make_unique<kit::net::BufferedReader>(*mem), Keys());
  std::vector<std::byte> buf(700);
  while (co_await conn->Read(buf)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[1] & 1) {
    std::string sealed = SealPieces(data + 2, size - 2);
    sealed.insert(sealed.begin(), static_cast<char>(data[0]));
    qv::fuzz::RunReader(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(), ReadAll);
  } else {
    qv::fuzz::RunReader(data, size, ReadAll);
  }
  return 0;
}
