// Bounded random input: every command of every small service object with
// random input data and buffers neither crashes nor writes outside the
// buffers it was given; random index files list only packs on disk.
#include <filesystem>
#include <fstream>
#include <random>

#include "misc_support.h"

namespace vexa::services::test {
namespace {

std::vector<std::shared_ptr<ipc::Service>> objects() {
  std::vector<std::shared_ptr<ipc::Service>> v = {
      make_streamplay_user(), make_streamplay_user_service(), make_csrng(), make_ro(), make_mm(), make_hwopus(),
      make_hwopus_decoder(48000, 2), make_hwopus_decoder(0, 9), make_aoc(), make_album_app(), make_purchase_manager(),
      make_contents_manager(), make_mii_static(), make_irs(), make_nfc_user_manager(), make_mifare_user_manager(),
      make_nfp_user_manager(), make_ectx(), make_tma_htc(), make_tma_tenv(), make_tma_htcs(), make_olsc(),
      std::make_shared<BananaService>("banana")};
  for (auto* maker : {make_mii_static, make_nfc_user_manager, make_nfp_user_manager, make_ectx}) {
    Call c;
    c.run(*maker(), 0);
    for (auto& o : c.response.objects) v.push_back(o);
  }
  return v;
}

TEST(MiscRandomInput, NoCrashAndNoWriteOutsideTheBuffers) {
  config::load_text("[aoc]\ndir=/nonexistent/aoc\n");
  std::mt19937 rng(20261218);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  for (const auto& service : objects()) {
    SCOPED_TRACE(service->name());
    std::vector<std::uint32_t> ids = {0, 3, 7, 99, 0xFFFFFFFFu};
    for (std::uint32_t id = 0; id < 2000; ++id)
      if (service->find_command(id)) ids.push_back(id);
    for (std::uint32_t id : ids) {
      for (int round = 0; round < 8; ++round) {
        Call c;
        auto buffers = randomise(c, pick, 120, true);
        c.request.type = static_cast<std::uint16_t>(pick(16));
        c.run(*service, id);
        for (const auto& b : buffers) EXPECT_TRUE(b->guard_intact()) << "command " << id;
        for (std::uint32_t h : c.response.copy_handles) kernel::remove_handle(h);
      }
    }
  }
}

TEST(MiscRandomInput, IndexFilesListOnlyPacksOnDisk) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("aoc_random_" + std::to_string(::getpid()));
  constexpr std::uint64_t kProgram = 0x0100000000DEF000ull;
  std::mt19937 rng(7);
  const char alphabet[] = "0123456789 \t\nx-+98";
  for (int round = 0; round < 200; ++round) {
    const fs::path dir = root / std::to_string(round);
    fs::create_directories(dir);
    for (std::uint32_t i : {0u, 1u, 9u, 98u}) {
      char name[17];
      std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(kProgram + 0x1000 + i));
      fs::create_directories(dir / name / "romfs");
    }
    std::string text;
    const int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    std::ofstream(dir / "indices.txt") << text;
    use_settings("[title]\nprogram_id=0x0100000000DEF000\n[aoc]\ndir=" + dir.string() + "\n");
    for (std::uint32_t index : aoc_indices()) EXPECT_TRUE(index == 0 || index == 1 || index == 9 || index == 98) << text;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vexa::services::test
