/*
 * Wipes secret bytes before their storage is dropped, both on shrinking and on growth.
 */
#include "kit/base/bytes.h"

#include <string.h>

namespace kit {

void SecureWipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

void SecureBuffer::Resize(size_t n) {
  if (n <= data_.capacity()) {
    if (n < data_.size()) SecureWipe(data_.data() + n, data_.size() - n);
    data_.resize(n);
    return;
  }
  // Vector's own growth would free the old block unwiped.
  std::vector<uint8_t> grown(n);
  std::memcpy(grown.data(), data_.data(), data_.size());
  Clear();
  data_ = std::move(grown);
}

}  // namespace kit
