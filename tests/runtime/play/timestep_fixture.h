#pragma once
// A fake game profile with every kind of frame-step site, a settable clock
// and helpers that reach the hooks the way lifted code does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abi/hooks.h"
#include "config/settings.h"
#include "play/timestep.h"
#include "runtime/patches/log_capture.h"
#include "title/game_profile.h"

namespace play_test {

inline double g_now = 100.0;
inline double fake_now() { return g_now; }

constexpr std::uint64_t kFrame = 0x1000, kRender = 0x2000, kMovie = 0x3000, kStuck = 0x4000;
// One site of each kind; kind k at 0x100 * k, register 10 + k.
inline const vexa::StepSite kSites[] = {
    {0x100, 1, 11, 1.0f}, {0x200, 2, 12, 1.0f}, {0x300, 3, 13, 0.5f},
    {0x400, 4, 14, 2.0f}, {0x500, 5, 15, 1.0f}, {0x600, 6, 16, 1.0f},
    {0x700, 9, 17, 1.0f},  // an unknown kind
    {0x800, 1, 40, 1.0f},  // a register that does not exist
};

class TimestepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sites_.frame_site = kFrame;
    sites_.step_sites = kSites;
    sites_.step_site_count = static_cast<std::uint32_t>(std::size(kSites));
    sites_.render_timing_site = kRender;
    sites_.movie_site = kMovie;
    sites_.stuck_tracker_site = kStuck;
    vexa::game_profile_copy()->frame_step_sites = &sites_;
    vexa::use_profile_copy();
    base_ = vexa::profile_or_fallback().game_base;
    vexa::timestep_set_clock(&fake_now);
    g_now = 100.0;
    dir_ = std::filesystem::temp_directory_path() /
           ("timestep_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    vexa::timestep_finish();
    vexa::timestep_set_deterministic_step(0);
    vexa::timestep_set_deterministic_rate(0);
    vexa::game_profile_copy()->frame_step_sites = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // Settings text of [time], then install.
  void install(const std::string& time_section) {
    vexa::config::load_text("[time]\n" + time_section);
    vexa::timestep_install(vexa::timestep_config());
  }
  std::int32_t frame_at(double t) {
    g_now = t;
    GuestContext ctx{};
    return nx_hook_entry(&ctx, base_ + kFrame);
  }
  std::int32_t enter(std::uint64_t offset, GuestContext& ctx) { return nx_hook_entry(&ctx, base_ + offset); }
  void mid(std::uint64_t offset, GuestContext& ctx) { nx_site_midhook(&ctx, base_ + offset); }

  std::vector<std::string> csv_lines(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Column `col` of a CSV row as a number.
  static double column(const std::string& row, int col) {
    std::size_t at = 0;
    for (int i = 0; i < col; ++i) at = row.find(',', at) + 1;
    return std::stod(row.substr(at));
  }

  vexa::FrameStepSites sites_;
  std::uint64_t base_ = 0;
  std::filesystem::path dir_;
};

inline std::uint64_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace play_test
