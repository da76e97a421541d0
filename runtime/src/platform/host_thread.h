#pragma once
// Host threads the runtime starts. Each one gets its alternate signal stack
// before its body runs, so a fault that ends it (a stack overflow above
// all) still reaches the fault dispatcher and the crash report.

#include <functional>
#include <thread>
#include <utility>

#include "platform/fault.h"

namespace vexa::platform {

template <class F, class... Args>
std::thread start_thread(F&& body, Args&&... args) {
  return std::thread([fn = std::forward<F>(body), ... a = std::forward<Args>(args)]() mutable {
    ensure_alt_stack();
    std::invoke(std::move(fn), std::move(a)...);
  });
}

}  // namespace vexa::platform
