/*
 * Builds the trie breadth first from sorted keys and answers lookups by counting bits, without any
 * pointers. Build and FromArrays both finish in Index, which has to run before the rank and select
 * helpers can be used on new arrays. A lookup repeats one cycle per key byte: RunStart finds the
 * node's edges, Label compares them, and Child gives the next node.
 */
#include "pelorix/common/domain/succinct.h"

#include <algorithm>
#include <bit>
#include <deque>

namespace pelorix::common::domain {

namespace {

// Packs bits from the lowest upwards, the order in which Bit and IsLeaf read them; unused high
// bits of the last word stay 0. Take empties the writer's words but not its count, so it ends the
// writer's use.
class BitWriter {
 public:
  void Push(bool bit) {
    if ((n_ & 63) == 0) words_.push_back(0);
    if (bit) words_.back() |= uint64_t{1} << (n_ & 63);
    ++n_;
  }
  std::vector<uint64_t> Take() { return std::move(words_); }

 private:
  std::vector<uint64_t> words_;
  size_t n_ = 0;
};

// Position (0..63) of the n-th set bit of `word` (n counts from 0); `word` has more than n.
int SelectInWord(uint64_t word, size_t n) {
  // Each step clears the lowest set bit. For 0b10110 and n = 1, bit 1 goes and the answer is 2.
  for (size_t i = 0; i < n; ++i) word &= word - 1;
  return std::countr_zero(word);
}

}  // namespace

SuccinctSet SuccinctSet::Build(std::vector<std::string> keys) {
  // Sorting puts keys with a common prefix side by side and a key before its extensions, so just
  // the first key of a range can end at its node. A duplicate would be read past its end below.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // A node still to be written: keys [lo, hi) share their first `depth` bytes.
  struct Pending {
    size_t lo, hi, depth;
  };
  BitWriter leaves, bitmap;
  std::string labels;
  std::deque<Pending> queue;
  // The root is queued even without keys, giving one node with no edges and no leaf bit.
  queue.push_back({0, keys.size(), 0});
  while (!queue.empty()) {
    auto [lo, hi, depth] = queue.front();
    queue.pop_front();
    bool leaf = lo < hi && keys[lo].size() == depth;
    leaves.Push(leaf);
    if (leaf) ++lo;
    for (size_t i = lo; i < hi;) {
      char c = keys[i][depth];
      size_t j = i + 1;
      while (j < hi && keys[j][depth] == c) ++j;
      // Keys "a", "ab", "b" give label bits 001 01 1 1, labels "abb" and leaf bits 0111. Edge 3
      // belongs to node 1, has label 3 - 1 = 2 ("b") and leads to node 3 + 1 - 1 = 3.
      bitmap.Push(false);
      labels.push_back(c);
      queue.push_back({i, j, depth + 1});
      i = j;
    }
    bitmap.Push(true);
  }
  return FromArrays(leaves.Take(), bitmap.Take(), std::move(labels));
}

SuccinctSet SuccinctSet::FromArrays(std::vector<uint64_t> leaves,
                                    std::vector<uint64_t> label_bitmap, std::string labels) {
  SuccinctSet s;
  s.leaves_ = std::move(leaves);
  s.label_bitmap_ = std::move(label_bitmap);
  s.labels_ = std::move(labels);
  s.Index();
  return s;
}

void SuccinctSet::Index() {
  bit_count_ = label_bitmap_.size() * 64;
  rank_.assign(label_bitmap_.size() + 1, 0);
  select_.clear();
  size_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    rank_[w] = static_cast<uint32_t>(ones);
    size_t in_word = static_cast<size_t>(std::popcount(label_bitmap_[w]));
    // Sample every kSelectSample-th 1 bit: remember the word it falls into.
    while (select_.size() * kSelectSample < ones + in_word) {
      select_.push_back(static_cast<uint32_t>(w));
    }
    ones += in_word;
  }
  rank_[label_bitmap_.size()] = static_cast<uint32_t>(ones);
  ones_ = ones;
  node_count_ = ones;
}

size_t SuccinctSet::Rank1(size_t p) const {
  // Child asks for p + 1, which can lie just past the last word.
  if (p >= bit_count_) return ones_;
  size_t w = p >> 6;
  uint64_t mask = (uint64_t{1} << (p & 63)) - 1;
  return rank_[w] + static_cast<size_t>(std::popcount(label_bitmap_[w] & mask));
}

size_t SuccinctSet::Select1(size_t i) const {
  if (i >= ones_) return kNone;
  // The sample may lie before the wanted word, so the scan moves on while the next word starts
  // with at most i ones.
  size_t w = select_[i / kSelectSample];
  while (w + 1 < rank_.size() - 1 && rank_[w + 1] <= i) ++w;
  return (w << 6) + static_cast<size_t>(SelectInWord(label_bitmap_[w], i - rank_[w]));
}

size_t SuccinctSet::RunStart(size_t node) const {
  if (node == 0) return 0;
  // A run begins right after the 1 bit that closes the previous node.
  size_t s = Select1(node - 1);
  return s == kNone ? kNone : s + 1;
}

bool SuccinctSet::IsEdge(size_t p) const { return p < bit_count_ && !Bit(p); }

int SuccinctSet::Label(size_t p, size_t node) const {
  if (p < node || p - node >= labels_.size()) return -1;
  return static_cast<unsigned char>(labels_[p - node]);
}

size_t SuccinctSet::Child(size_t p) const { return p + 1 - Rank1(p + 1); }

bool SuccinctSet::IsLeaf(size_t node) const {
  if ((node >> 6) >= leaves_.size()) return false;
  return (leaves_[node >> 6] >> (node & 63)) & 1;
}

bool SuccinctSet::Contains(std::string_view key) const {
  size_t k = 0;
  size_t p = RunStart(0);
  for (char ch : key) {
    int c = static_cast<unsigned char>(ch);
    for (;; ++p) {
      if (!IsEdge(p)) return false;
      if (Label(p, k) == c) break;
    }
    k = Child(p);
    // A child without a run gives kNone, which IsEdge rejects, so the next byte ends the walk.
    p = RunStart(k);
  }
  return IsLeaf(k);
}

size_t SuccinctSet::MemoryBytes() const {
  return (leaves_.size() + label_bitmap_.size()) * 8 + labels_.size() +
         (rank_.size() + select_.size()) * 4;
}

}  // namespace pelorix::common::domain
