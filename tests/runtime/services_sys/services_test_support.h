#pragma once
// Sending one command to a service object with host buffers, as the
// dispatcher would after decoding a request.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/service_list.h"
#include "config/settings.h"
#include "services/am/am_state.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "title/title_config.h"
#include "runtime/support/service_call.h"

namespace vexa::services::test {

// Loads `ini` as the settings and rebuilds the title configuration.
inline void use_settings(const std::string& ini) {
  config::load_text(ini);
  title::reload_config();
  // The applet manager takes its operation mode from the configuration when
  // it starts over.
  services::reset_am();
}

inline std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t max) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), strnlen(reinterpret_cast<const char*>(b.data() + at), max));
}

}  // namespace vexa::services::test
