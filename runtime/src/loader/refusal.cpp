#include "loader/refusal.h"

#include <cstdarg>
#include <cstdio>

#include "config/log.h"

namespace vexa::loader::detail {

void refuse(std::string* error, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (error) *error = text;
  vexa::log::message(vexa::log::kError, "loader", "%s", text);
}

}  // namespace vexa::loader::detail
