// Lends a test's own object (a fixture member, a local of the test body) to a services record.
#pragma once

#include <memory>

namespace qv::testing {

// A handle that never owns `object` and never expires: the object must outlive every record it
// is put in and every part that may lock the handle. Prefer a shared_ptr the test owns; this is
// for doubles the test keeps by value.
template <class T>
std::shared_ptr<T> Borrowed(T& object) {
  static const auto forever = std::make_shared<char>(0);
  return std::shared_ptr<T>(forever, &object);
}

}  // namespace qv::testing
