// BLAKE3: the plain hash, the keyed hash and key derivation, with output of any length. A
// portable implementation (no SIMD): the protocols here hash short inputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kit::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeyLen = 32;
  static constexpr size_t kOutLen = 32;

  // The plain hash.
  Blake3();
  // The keyed hash (a MAC).
  static Blake3 Keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: `context` is a fixed, application-wide text; the key material goes in
  // through Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> data);
  // Any number of output bytes; the hasher may be updated further and finalized again.
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> Finalize() const;

  struct Output;  // a node before its chaining value or root output is taken

 private:
  using Words = std::array<uint32_t, 8>;
  struct Chunk {
    Words cv{};
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    size_t Len() const { return size_t{64} * blocks_compressed + block_len; }
  };


  Blake3(const Words& key, uint32_t flags);
  void ResetChunk(uint64_t counter);
  void UpdateChunk(std::span<const uint8_t> data);
  Output ChunkOutput() const;
  void PushChunkCV(Words cv, uint64_t total_chunks);

  Words key_;
  uint32_t flags_;
  Chunk chunk_;
  std::vector<Words> stack_;
};

// One-shot forms.
std::array<uint8_t, 32> Blake3Hash(std::span<const uint8_t> data);
// derive_key(context, material) with `out.size()` bytes of output.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace kit::crypto
