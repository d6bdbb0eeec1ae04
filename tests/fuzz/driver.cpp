// Stand-in for libFuzzer's main: replays seed files, then feeds a bounded number of
// deterministic mutations of them to the target. Accepts `-runs=N` and seed files or folders.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Arguments are all read before anything runs, so the run count may follow the seeds. Seed files
// are loaded whole into one list and run unmodified; then each round edits a fresh copy of a
// randomly picked seed, so edits never build up across rounds. The target's return value is
// ignored: a failure shows by ending the process, and the closing line is reached only if every
// call returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A file that cannot be opened still adds an entry, an empty one.
void AddFile(const std::filesystem::path& p, std::vector<std::vector<uint8_t>>& out) {
  std::ifstream in(p, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      // Text without a number gives 0, which replays the seeds alone.
      runs = std::strtol(argv[i] + 6, nullptr, 10);
      continue;
    }
    if (argv[i][0] == '-') continue;
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) AddFile(e.path(), seeds);
      }
    } else if (std::filesystem::exists(p, ec)) {
      AddFile(p, seeds);
    }
  }
  // Keeps the modulo by seeds.size() below from dividing by zero.
  if (seeds.empty()) seeds.push_back({});
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937_64 rng(0x5eed);
  for (long r = 0; r < runs; ++r) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size so that insertions can append. With 4 bytes, position 4
      // appends, while flip and erase wrap it to index 0.
      const auto pos = in.empty() ? 0 : rng() % (in.size() + 1);
      switch (rng() % 5) {
        case 0:  // flip a byte
          if (!in.empty()) in[pos % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // insert a random byte
          in.insert(in.begin() + static_cast<long>(pos), static_cast<uint8_t>(rng()));
          break;
        case 2:  // erase a byte
          if (!in.empty()) in.erase(in.begin() + static_cast<long>(pos % in.size()));
          break;
        case 3: {  // insert an interesting byte
          static const uint8_t kInteresting[] = {0, 0xff, '%', '/', ':', '@', '"', '\\', '{', '}',
                                                 '[', ']', '#', '?', '=', '&', '\n', 0x80, 0xc3};
          in.insert(in.begin() + static_cast<long>(pos),
                    kInteresting[rng() % sizeof(kInteresting)]);
          break;
        }
        default:  // duplicate a slice
          if (!in.empty()) {
            const auto a = rng() % in.size();
            // Bounded by the bytes left: with 20 bytes and a = 15, n is 1 to 5.
            const auto n = 1 + rng() % std::min<size_t>(16, in.size() - a);
            // Copied out first, since insert must not be given iterators into the vector it
            // changes.
            std::vector<uint8_t> slice(in.begin() + static_cast<long>(a),
                                       in.begin() + static_cast<long>(a + n));
            in.insert(in.begin() + static_cast<long>(pos), slice.begin(), slice.end());
          }
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("fuzz smoke: %zu seeds, %ld mutations, no failure\n", seeds.size(), runs);
  return 0;
}
