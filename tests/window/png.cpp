/*
 * Decodes a PNG held wholly in memory into one packed colour per pixel, and counts the distinct
 * colours in the result. ReadPng first walks the chunks, taking size and channel count from the
 * header and joining the compressed data. It then inflates that in one go and undoes each row's
 * filter using the row above. DistinctColours works on the finished pixels alone.
 */
#include "tests/window/png.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unordered_set>

namespace qv::testing {

namespace {

uint32_t be32(const unsigned char* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Ties favour a, then b. With a=10, b=20, c=15, p is 15, the distances are 5, 5 and 0, and c wins.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

kit::Result<Image> ReadPng(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // An unopenable file reads as empty, so it also fails here.
  if (data.size() < 8 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return kit::Fail("not a PNG: " + path);
  }
  Image img;
  int channels = 0;
  std::string idat;
  for (size_t pos = 8; pos + 12 <= data.size();) {
    const uint32_t len = be32(d + pos);
    const std::string type = data.substr(pos + 4, 4);
    // The 12 bytes are length, type and checksum, four each, around the body.
    if (pos + 12 + len > data.size()) return kit::Fail("PNG: truncated chunk");
    const unsigned char* body = d + pos + 8;
    if (type == "IHDR") {
      img.width = static_cast<int>(be32(body));
      img.height = static_cast<int>(be32(body + 4));
      if (body[8] != 8 || body[12] != 0) return kit::Fail("PNG: only 8-bit, not interlaced");
      channels = body[9] == 2 ? 3 : body[9] == 6 ? 4 : 0;
      if (!channels) return kit::Fail("PNG: only RGB or RGBA");
    } else if (type == "IDAT") {
      // The compressed stream may be split at any byte, so it is inflated only once joined.
      idat.append(reinterpret_cast<const char*>(body), len);
    }
    pos += 12 + len;
  }
  if (!channels || img.width <= 0 || img.height <= 0) return kit::Fail("PNG: no header");
  const size_t stride = static_cast<size_t>(img.width) * channels;
  // Each row has a leading filter byte: two RGB pixels take 7 bytes.
  std::vector<unsigned char> raw((stride + 1) * img.height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size()) {
    return kit::Fail("PNG: bad image data");
  }
  std::vector<unsigned char> prev(stride, 0), cur(stride);
  img.pixels.reserve(static_cast<size_t>(img.width) * img.height);
  for (int y = 0; y < img.height; ++y) {
    const unsigned char* line = raw.data() + y * (stride + 1);
    const int filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      const int x = line[1 + i];
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int v = x;
      switch (filter) {
        case 1: v = x + a; break;
        case 2: v = x + b; break;
        case 3: v = x + (a + b) / 2; break;
        case 4: v = x + paeth(a, b, c); break;
        default: break;
      }
      // Sums wrap modulo 256: 200 + 100 is stored as 44.
      cur[i] = static_cast<unsigned char>(v & 0xff);
    }
    for (int px = 0; px < img.width; ++px) {
      const unsigned char* p = cur.data() + px * channels;
      // Alpha, if present, is dropped without blending.
      img.pixels.push_back((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
    }
    prev.swap(cur);
  }
  return img;
}

size_t DistinctColours(const Image& img, size_t limit) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t p : img.pixels) {
    seen.insert(p);
    if (seen.size() >= limit) break;
  }
  return seen.size();
}

}  // namespace qv::testing
