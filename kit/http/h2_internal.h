// Pieces the HTTP/2 client and the HTTP/2 stream connection share.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string_view>

#include "kit/base/error.h"

namespace kit::http::internal {

// "http2: ", what failed and nghttp2's text for `code`.
inline Error H2Error(std::string_view what, int code) {
  return Errorf("http2: {}: {}", what, nghttp2_strerror(code));
}

}  // namespace kit::http::internal
