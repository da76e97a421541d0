#pragma once
// Storage for a process-wide object that is built on first use and never
// destroyed, so that code running during static destruction can still use it.

#include <utility>

namespace vexa::diag {

template <class T>
union Immortal {
  template <class... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

}  // namespace vexa::diag
