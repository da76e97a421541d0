#pragma once
// For fuzz targets: the runtime log keeps quiet (errors only, no file, no
// echo), so that millions of inputs write nothing.

#include "config/log.h"

namespace vexa::testing {
inline void quiet_runtime_log() {
  vexa::log::Options o;
  o.path = "";
  o.echo_stderr = false;
  o.level = vexa::log::kError;
  vexa::log::init(o);
}
}  // namespace vexa::testing
