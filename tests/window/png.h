// Reads the 8-bit RGB and RGBA PNG files the window's screenshots are written as, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace qv::testing {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
};

kit::Result<Image> ReadPng(const std::string& path);

// How many distinct colours the image has, counted up to `limit`.
size_t DistinctColours(const Image& img, size_t limit = 100000);

}  // namespace qv::testing
