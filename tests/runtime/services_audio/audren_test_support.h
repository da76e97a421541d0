#pragma once
// Renderer records, raw service calls and log capture for the audio
// renderer service tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "services/audren/Server/audio_renderer_manager.h"

namespace vexa::services::test {

inline std::uint32_t rev(int n) { return 0x00564552u | static_cast<std::uint32_t>('0' + n) << 24; }

inline audren::AudioRendererParameter parameter(std::uint32_t s, std::uint32_t m, std::uint32_t sub, std::uint32_t v,
                                                std::uint32_t k, std::uint32_t e, std::uint32_t p, std::uint32_t si,
                                                std::uint32_t sd, std::uint32_t revision) {
  audren::AudioRendererParameter r;
  r.sample_rate = 48000;
  r.sample_count = s;
  r.mix_buffer_count = m;
  r.sub_mix_count = sub;
  r.voice_count = v;
  r.sink_count = k;
  r.effect_count = e;
  r.performance_frame_count = p;
  r.splitter_info_count = si;
  r.splitter_destination_count = sd;
  r.revision = revision;
  return r;
}

// The usual renderer of the tests: 240 samples, 24 mixes, 32 voices, REV8.
inline audren::AudioRendererParameter usual() { return parameter(240, 24, 0, 32, 1, 2, 0, 0, 0, rev(8)); }

struct Call {
  std::vector<std::uint8_t> input;
  ipc::Request request;
  ipc::Response response;
  std::uint32_t result = 0;

  Call& bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    input.insert(input.end(), b, b + n);
    return *this;
  }
  Call& u32(std::uint32_t v) { return bytes(&v, 4); }
  Call& u64(std::uint64_t v) { return bytes(&v, 8); }
  Call& f32(float v) { return bytes(&v, 4); }
  Call& run(ipc::Service& service, std::uint32_t command) {
    request.command = command;
    request.data = input.data();
    request.size = input.size();
    result = ipc::dispatch_command(service, request, response);
    return *this;
  }
  std::uint32_t out32(std::size_t at = 0) const {
    std::uint32_t v = 0;
    EXPECT_LE(at + 4, response.data.size());
    if (at + 4 <= response.data.size()) std::memcpy(&v, response.data.data() + at, 4);
    return v;
  }
  float outf(std::size_t at = 0) const {
    const std::uint32_t v = out32(at);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  std::uint64_t out64(std::size_t at = 0) const {
    std::uint64_t v = 0;
    EXPECT_LE(at + 8, response.data.size());
    if (at + 8 <= response.data.size()) std::memcpy(&v, response.data.data() + at, 8);
    return v;
  }
};

// OpenAudioRenderer (automatic) with `size` declared.
inline Call open_call(const audren::AudioRendererParameter& p, std::uint64_t size, std::uint64_t aruid = 7) {
  Call c;
  c.bytes(&p, sizeof p).u32(0).u64(size).u64(aruid);
  return c;
}

struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture() {
    log::Options options;
    options.path = "/dev/null";
    options.level = log::kDebug;
    options.echo_stderr = false;
    options.keep_previous = false;
    log::init(options);
    log::set_sink(
        [](int, const char* line, void* user) {
          auto* self = static_cast<LogCapture*>(user);
          std::lock_guard lock(self->mutex);
          self->lines.emplace_back(line);
        },
        this);
  }
  ~LogCapture() {
    log::set_sink(nullptr, nullptr);
    log::close();
  }
  int count(const std::string& text) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // The texts of the matching lines, in order.
  std::vector<std::string> matching(const std::vector<std::string>& texts) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      for (const auto& t : texts)
        if (l.find(t) != std::string::npos) out.push_back(l.substr(l.find(t)));
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

}  // namespace vexa::services::test
