// A set of byte-string keys stored as a level-order (LOUDS) trie: three flat arrays (leaf bits,
// label bits, labels) plus rank and select indexes derived from them. The same arrays are what
// the binary rule-set format stores, so a reader can adopt them without rebuilding anything.
//
// Nodes are numbered breadth first, the root 0. The label bits hold, per node, one 0 bit per
// outgoing edge (ascending labels) and then one 1 bit; edge p of node k carries label p - k and
// leads to node p + 1 - rank1(p + 1). Leaf bit k says a key ends at node k.
//
// Lookups never allocate and never read outside the arrays, also for arrays that do not fit
// together (they then answer "not found" or "no edge").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::common::domain {

class SuccinctSet {
 public:
  // Marks the end of an edge run.
  static constexpr size_t kNone = static_cast<size_t>(-1);

  SuccinctSet() = default;
  // Builds from `keys` (any order, duplicates allowed).
  static SuccinctSet Build(std::vector<std::string> keys);
  // Adopts stored arrays and derives the indexes.
  static SuccinctSet FromArrays(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap,
                                std::string labels);

  // Start of node k's edge run in the label bits (kNone when k is out of range).
  size_t RunStart(size_t node) const;
  // True when position p of the label bits is an edge (a 0 bit inside the bitmap).
  bool IsEdge(size_t p) const;
  // Label of edge p of node k (only valid when IsEdge(p)); -1 when out of range.
  int Label(size_t p, size_t node) const;
  // Node that edge p leads to.
  size_t Child(size_t p) const;
  bool IsLeaf(size_t node) const;

  bool Contains(std::string_view key) const;
  size_t NodeCount() const { return node_count_; }
  size_t MemoryBytes() const;

  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return label_bitmap_; }
  const std::string& Labels() const { return labels_; }

 private:
  void Index();
  size_t Rank1(size_t p) const;     // 1 bits in positions below p
  size_t Select1(size_t i) const;   // position of the 1 bit with i 1 bits before it, or kNone
  bool Bit(size_t p) const { return (label_bitmap_[p >> 6] >> (p & 63)) & 1; }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::string labels_;
  size_t bit_count_ = 0;         // label_bitmap_.size() * 64
  size_t ones_ = 0;              // 1 bits in the bitmap
  size_t node_count_ = 0;
  std::vector<uint32_t> rank_;   // 1 bits before each word (one extra entry at the end)
  std::vector<uint32_t> select_; // word index holding the (i * kSelectSample)-th 1 bit
  static constexpr size_t kSelectSample = 64;
};

}  // namespace pelorix::common::domain
