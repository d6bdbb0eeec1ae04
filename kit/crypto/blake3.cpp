/*
 * Hashes input that arrives in pieces, in plain, keyed or key-derivation mode, and writes as many
 * output bytes as the caller asks for. Update fills 1024-byte chunks block by block and hands each
 * finished chunk's chaining value to PushChunkCV, which merges subtrees of equal size on stack_.
 * Finalize folds that stack into the still open chunk without changing the object, so more input
 * can follow it. key_ and flags_ are fixed at construction and enter each compression, which keeps
 * the modes apart.
 */
#include "kit/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace kit::crypto {

namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13,
                                                  1, 11, 12, 5, 9, 14, 15, 8};
// Single bits, ORed together: an unkeyed input of at most 64 bytes is compressed once per output
// block with 1 | 2 | 8 = 11.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;
constexpr size_t kChunkLen = 1024;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

using Block = std::array<uint32_t, 16>;

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const Block& block,
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                    cv[4],  cv[5],  cv[6],  cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  Block m = block;
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // Nothing reads the message words after the seventh round, so the last permutation is left
    // out.
    if (round < 6) {
      Block p;
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    // Only root output uses this upper half; chaining values drop it through First8.
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

// Assembles little-endian words by shifts, so the result does not depend on the host's byte order.
Block WordsOf(const uint8_t* bytes) {
  Block b;
  for (int i = 0; i < 16; ++i) {
    b[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
           uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
  }
  return b;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

}  // namespace

// A node's final compression, held back with its inputs, because only Finalize knows whether the
// node is the root and needs kRoot.
struct Blake3::Output {
  Words cv;
  Block block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  Words ChainingValue() const { return First8(Compress(cv, block, counter, block_len, flags)); }
  void RootBytes(std::span<uint8_t> out) const {
    uint64_t n = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      // The counter here numbers output blocks, replacing the node's own: 100 bytes take two
      // compressions, n = 0 and 1. A shorter output is therefore a prefix of a longer one.
      auto w = Compress(cv, block, n++, block_len, flags | kRoot);
      for (size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (int j = 0; j < 4 && pos < out.size(); ++j) out[pos++] = uint8_t(w[i] >> (8 * j));
      }
    }
  }
};

namespace {
Blake3::Output ParentOutput(const std::array<uint32_t, 8>& left,
                            const std::array<uint32_t, 8>& right,
                            const std::array<uint32_t, 8>& key, uint32_t flags);
}

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags) { ResetChunk(0); }

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeyLen> key) {
  Block b{};
  // WordsOf reads 64 bytes, so the 32-byte key is padded; First8 then discards the zero half.
  uint8_t padded[64] = {};
  std::memcpy(padded, key.data(), kKeyLen);
  b = WordsOf(padded);
  return Blake3(First8(b), kKeyedHash);
}

// Two passes: the context's 32-byte hash becomes the key under which the returned hasher takes the
// material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  uint8_t key[64] = {};
  ctx.Finalize(std::span(key, kKeyLen));
  return Blake3(First8(WordsOf(key)), kDeriveKeyMaterial);
}

void Blake3::ResetChunk(uint64_t counter) {
  chunk_ = Chunk{};
  chunk_.cv = key_;
  chunk_.counter = counter;
}

void Blake3::UpdateChunk(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A full block waits until more data comes, since the chunk's last block must be compressed
    // with kChunkEnd, which ChunkOutput adds.
    if (chunk_.block_len == 64) {
      const uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = First8(
          Compress(chunk_.cv, WordsOf(chunk_.block.data()), chunk_.counter, 64, flags_ | start));
      ++chunk_.blocks_compressed;
      // ChunkOutput reads the whole block, so a short last block must be followed by zeros, not by
      // older bytes.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const size_t take = std::min<size_t>(64 - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

Blake3::Output Blake3::ChunkOutput() const {
  const uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{chunk_.cv, WordsOf(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                flags_ | start | kChunkEnd};
}

// `total_chunks` includes the chunk of `cv` and must not be zero, or the loop would run past the
// empty stack. With 4 chunks (binary 100) it merges twice and leaves one entry; with 3 (binary 11)
// it merges nothing and leaves two.
void Blake3::PushChunkCV(Words cv, uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    // The stack's top covers the earlier input, so it has to be the left child.
    cv = ParentOutput(stack_.back(), cv, key_, flags_).ChainingValue();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // After exactly 1024 bytes the chunk stays open; byte 1025 pushes it. Finalize relies on this,
    // as it takes the last chunk from chunk_, not from the stack.
    if (chunk_.Len() == kChunkLen) {
      const Words cv = ChunkOutput().ChainingValue();
      const uint64_t total = chunk_.counter + 1;
      PushChunkCV(cv, total);
      ResetChunk(total);
    }
    const size_t take = std::min(kChunkLen - chunk_.Len(), data.size());
    UpdateChunk(data.first(take));
    data = data.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output output = ChunkOutput();
  // Goes from the newest, smallest subtree to the oldest. With three chunks pushed and a fourth
  // open, it joins 3 with 4, then the pair 1-2 with that result.
  for (size_t i = stack_.size(); i > 0; --i) {
    output = ParentOutput(stack_[i - 1], output.ChainingValue(), key_, flags_);
  }
  output.RootBytes(out);
}

std::array<uint8_t, Blake3::kOutLen> Blake3::Finalize() const {
  std::array<uint8_t, kOutLen> out;
  Finalize(out);
  return out;
}

namespace {
Blake3::Output ParentOutput(const std::array<uint32_t, 8>& left,
                            const std::array<uint32_t, 8>& right,
                            const std::array<uint32_t, 8>& key, uint32_t flags) {
  Block b;
  std::copy(left.begin(), left.end(), b.begin());
  std::copy(right.begin(), right.end(), b.begin() + 8);
  // Parents start from the key, not from a child's value, with counter 0 and a full block of two
  // 32-byte values.
  return Blake3::Output{key, b, 0, 64, flags | kParent};
}
}  // namespace

std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> data) {
  Blake3 h;
  h.Update(data);
  return h.Finalize();
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace kit::crypto
