/*
 * Writes repeatable pseudo-random files and hashes files back, so that a test can compare a
 * transferred copy by digest alone. Writing and hashing both go through 1 MiB buffers, so memory
 * use does not grow with the file.
 */
#include "tests/support/generated.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

namespace qv::testing {

std::string Hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Bits gather in `acc` and leave six at a time, highest first. The single byte 0xff gives 63
// ("_"), then its last two bits padded with zeros give 48 ("w").
std::string Base64Url(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : bytes) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string WriteGenerated(const std::string& path, size_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ofstream f(path, std::ios::binary);
  std::vector<uint64_t> chunk(1 << 17);
  // The seed must not be zero: the shifts and xors below would then yield zeros for ever.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t done = 0; done < size;) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = std::min(size - done, chunk.size() * 8);
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, chunk.data(), n);
    done += n;
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(md, len);
}

std::string FileSha256(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and fails the stream, yet gcount still holds its bytes,
    // so they are hashed before the loop tests the stream.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(md, len);
}

}  // namespace qv::testing
