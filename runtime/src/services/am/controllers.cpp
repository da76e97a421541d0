// The window, audio and graphics-scaling controllers of the application proxy.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/settings.h"
#include "services/am/am_services.h"
#include "services/am/am_state.h"

namespace vexa::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

// The f32 at `offset` of the input data, 0.0 when the data is too short.
float read_f32(const Request& request, std::size_t offset) {
  float value = 0.0f;
  if (request.data && request.size >= offset + 4) std::memcpy(&value, request.data + offset, 4);
  return value;
}

constexpr std::uint32_t kResultInvalidVolume = 0xE601;

float clamp_volume(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

std::uint32_t graphics_scale() {
  static const std::uint32_t scale = [] {
    const std::int64_t v = config::get_int("am", "graphics_scale", 10);
    return (v == 20 || v == 30) ? static_cast<std::uint32_t>(v) : 10u;
  }();
  return scale;
}

}  // namespace

std::shared_ptr<Service> make_window_controller() {
  return ipc::make_service("IWindowController", [](Service& s) {
    s.add_command(1, "GetAppletResourceUserId", [](Request&, Response& response) -> std::uint32_t {
      response.push_u64(81);
      return 0;
    });
    s.add_command(10, "AcquireForegroundRights", ignored("AcquireForegroundRights", 0));
    s.add_command(11, "ReleaseForegroundRights", ignored("ReleaseForegroundRights", 0));
    s.add_command(12, "RejectToChangeIntoBackground", ignored("RejectToChangeIntoBackground", 0));
  });
}

std::shared_ptr<Service> make_audio_controller() {
  auto volumes = std::make_shared<Volumes>();
  return ipc::make_service("IAudioController", [&volumes](Service& s) {
    // A NaN has no place in 0..1 and would pass the clamp unchanged: the
    // request is refused and both volumes stay.
    s.add_command(0, "SetExpectedMasterVolume", [volumes](Request& request, Response&) -> std::uint32_t {
      const float main = read_f32(request, 0), library = read_f32(request, 4);
      if (std::isnan(main) || std::isnan(library)) return kResultInvalidVolume;
      volumes->main_applet = clamp_volume(main);
      volumes->library_applet = clamp_volume(library);
      return 0;
    });
    s.add_command(1, "GetMainAppletExpectedMasterVolume", [volumes](Request&, Response& response) -> std::uint32_t {
      const float v = volumes->main_applet;
      response.push_bytes(&v, 4);
      return 0;
    });
    s.add_command(2, "GetLibraryAppletExpectedMasterVolume",
                  [volumes](Request&, Response& response) -> std::uint32_t {
                    const float v = volumes->library_applet;
                    response.push_bytes(&v, 4);
                    return 0;
                  });
    s.add_command(3, "ChangeMainAppletMasterVolume", [volumes](Request& request, Response&) -> std::uint32_t {
      const float main = read_f32(request, 0);
      if (std::isnan(main)) return kResultInvalidVolume;
      volumes->main_applet = clamp_volume(main);
      return 0;
    });
    s.add_command(4, "SetTransparentVolumeRate", ignored("SetTransparentVolumeRate", 0));
  });
}

std::shared_ptr<Service> make_graphics_scaling_functions() {
  return ipc::make_service("IGraphicsScalingParametersFunctions", [](Service& s) {
    s.add_command(10, "GetGraphicsScalingParameters", [](Request&, Response& response) -> std::uint32_t {
      response.push_u32(graphics_scale());
      response.push_u32(0);
      response.push_u64(0);
      return 0;
    });
    s.add_command(1050, "SetGraphicsScalingNotification (S2)",
                  [](Request&, Response&) -> std::uint32_t { return 0; });
  });
}

}  // namespace vexa::services
