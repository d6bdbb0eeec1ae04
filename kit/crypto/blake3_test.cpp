#include "kit/crypto/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kit/crypto/test_util.h"

namespace kit::crypto {
namespace {

std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

constexpr const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Two entries of the published test vectors (input of length 0), checked on their own.
TEST(Blake3Test, PublishedVectorsForEmptyInput) {
  EXPECT_EQ(Hex(Blake3Hash({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  std::array<uint8_t, 32> out;
  Blake3DeriveKey(kContext, {}, out);
  EXPECT_EQ(Hex(out), "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
}

// Every length class of the published vectors (one block, chunk edges, several tree levels),
// 131 bytes of extended output, against Debian's b3sum; also fed in uneven pieces.
TEST(Blake3Test, MatchesB3sum) {
  std::ifstream in(std::string(QV_CRYPTO_FIXTURES) + "/blake3_b3sum.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    size_t n = 0;
    std::string hash, derived;
    fields >> n >> hash >> derived;
    const auto data = Input(n);
    std::vector<uint8_t> out(131);
    Blake3 h;
    h.Update(data);
    h.Finalize(out);
    EXPECT_EQ(Hex(out), hash) << n;

    Blake3 d = Blake3::DeriveKey(kContext);
    for (size_t pos = 0, step = 1; pos < n; pos += step, step = step * 3 + 1) {
      d.Update(std::span(data).subspan(pos, std::min(step, n - pos)));
    }
    d.Finalize(out);
    EXPECT_EQ(Hex(out), derived) << n;
    ++cases;
  }
  EXPECT_GE(cases, 20);
}

}  // namespace
}  // namespace kit::crypto
