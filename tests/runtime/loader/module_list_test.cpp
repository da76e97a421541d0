// Mapping into guest memory at requested bases in free host address space,
// so these run under the sanitizers too.
#include <gtest/gtest.h>

#include <thread>

#include "loader/module.h"
#include "abi/dispatch.h"
#include "loader/module_events.h"
#include "loader_test_util.h"
#include "runtime/config/temp_dir.h"

using namespace loader_test;
using vexa::loader::LoadOptions;

namespace {

LoadOptions at(const char* name, std::uint64_t base) {
  LoadOptions o;
  o.name = name;
  o.requested_base = base;
  return o;
}

}  // namespace

std::string g_main_build_id;
std::uint64_t g_main_text_end = 0;

void note_main_module(const std::string& build_id_hex, std::uint64_t text_end) {
  g_main_build_id = build_id_hex;
  g_main_text_end = text_end;
}

TEST(ModuleList, MapsAnNsoAndNamesItsAddresses) {
  vexa::loader::set_main_module_listener(&note_main_module);
  LogCapture log;
  const auto image = exefs::build_module(sample_spec());
  const auto& L = image.layout;
  const auto file = exefs::write_nso(image);
  const std::uint64_t base = free_base();
  std::string error;
  vexa::loader::Module* m = vexa::loader::read_nso(file.data(), file.size(), at("main", base), &error);
  ASSERT_NE(m, nullptr) << error;

  const std::uint64_t span = (L.data + L.data_size + L.bss_size + 0xFFF) & ~0xFFFull;
  EXPECT_EQ(m->base, base);
  EXPECT_EQ(m->bias, base);
  EXPECT_EQ(m->span, span);
  EXPECT_EQ(m->entry, 0u);
  EXPECT_EQ(m->segments.size(), 3u);
  EXPECT_EQ(m->symbols.size(), 6u);
  char line[200];
  std::snprintf(line, sizeof line, "loader: mapped main at 0x%llx (+0x%llx bytes, 3 segments, 6 symbols, entry 0x0)",
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(span));
  EXPECT_TRUE(log.has(line)) << line;

  // The segments are in guest memory, the gaps and bss are zero.
  const auto* guest = reinterpret_cast<const std::uint8_t*>(base);
  EXPECT_EQ(std::memcmp(guest, image.memory.data(), L.text_size), 0);
  EXPECT_EQ(std::memcmp(guest + L.ro, image.memory.data() + L.ro, L.ro_size), 0);
  EXPECT_EQ(std::memcmp(guest + L.data, image.memory.data() + L.data, L.data_size), 0);
  for (std::uint64_t i = L.data + L.data_size; i < span; ++i) ASSERT_EQ(guest[i], 0) << i;
  EXPECT_EQ(guest[L.text_size], 0);

  EXPECT_EQ(vexa::loader::find_symbol("nnMain"), base + L.user_text + 0x10);
  EXPECT_EQ(vexa::loader::find_symbol("g_counter"), base + L.user_data + 8);
  EXPECT_EQ(vexa::loader::describe_address(base + L.user_text + 0x14),
            [&] {
              char t[64];
              std::snprintf(t, sizeof t, "main+0x%llx (nnMain+0x4)",
                            static_cast<unsigned long long>(L.user_text + 0x14));
              return std::string(t);
            }());
  EXPECT_EQ(vexa::loader::describe_address(base + 4), "main+0x4");
  EXPECT_EQ(vexa::loader::describe_address(base + span), [&] {
    char t[32];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(base + span));
    return std::string(t);
  }());
  const std::uint64_t thunk = vexa::dispatch::register_hle("nvnBootstrapLoader", nullptr);
  EXPECT_EQ(vexa::loader::describe_address(thunk), "hle:nvnBootstrapLoader");

  EXPECT_EQ(vexa::loader::module_at(base + span - 1), m);
  EXPECT_EQ(vexa::loader::module_at(base + span), nullptr);
  EXPECT_EQ(vexa::loader::module_by_name("main"), m);
  EXPECT_EQ(vexa::loader::module_by_name("mai"), nullptr);

  // The main module's id and text end go to the cheat engine.
  std::string hex;
  for (auto b : image.build_id) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  EXPECT_EQ(g_main_build_id, hex);
  EXPECT_EQ(g_main_text_end, L.text_size);
}

TEST(ModuleList, PlacementOverlapAndNoReservationLeftBehind) {
  LogCapture log;
  const auto file = exefs::write_nso(exefs::build_module(sample_spec()));
  const std::uint64_t base = free_base();
  std::string error;
  // 32 KiB past a 64 KiB boundary goes to the next boundary.
  auto* first = vexa::loader::read_nso(file.data(), file.size(), at("sdk", base + 0x8000), &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(first->base, base + 0x10000);

  exefs::ModuleSpec wide = sample_spec();
  wide.bss = 0x20000;  // reaches into sdk
  const auto wide_file = exefs::write_nso(exefs::build_module(wide));
  auto* clash = vexa::loader::read_nso(wide_file.data(), wide_file.size(), at("subsdk0", base), &error);
  EXPECT_EQ(clash, nullptr);
  char want[128];
  std::snprintf(want, sizeof want, "module subsdk0 at 0x%llx overlaps sdk", static_cast<unsigned long long>(base));
  EXPECT_EQ(error, want);
  EXPECT_TRUE(range_free(base, 0x10000)) << "no reservation left by the refused image";

  // A refusal after the reservation (the dynamic section) releases it.
  auto image = exefs::build_module(sample_spec());
  const auto& L = image.layout;
  for (std::uint64_t e = L.dynamic; get64(image.memory, e) != 0; e += 16)
    if (get64(image.memory, e) == 11) put64(image.memory, e + 8, 16);
  const auto bad = exefs::write_nso(image);
  const std::uint64_t other = free_base();
  EXPECT_EQ(vexa::loader::read_nso(bad.data(), bad.size(), at("subsdk1", other), &error), nullptr);
  EXPECT_EQ(error, "DT_SYMENT 16 is not 24");
  EXPECT_TRUE(range_free(other, first->span));

  // A range already in use is refused without touching it.
  void* held = mmap(reinterpret_cast<void*>(other), 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(held, reinterpret_cast<void*>(other));
  EXPECT_EQ(vexa::loader::read_nso(file.data(), file.size(), at("rtld", other), &error), nullptr);
  std::snprintf(want, sizeof want, "cannot reserve 0x%llx bytes at 0x%llx for rtld (range in use)",
                static_cast<unsigned long long>(first->span), static_cast<unsigned long long>(other));
  EXPECT_EQ(error, want);
  munmap(held, 0x1000);
  EXPECT_EQ(vexa::loader::modules().size(), 1u);

  // Reset releases every reservation and empties the list.
  vexa::loader::reset();
  EXPECT_TRUE(vexa::loader::modules().empty());
  EXPECT_TRUE(range_free(base + 0x10000, 0x10000));
}

TEST(ModuleList, ElfPlacementBiasEntryAndTls) {
  LogCapture log;
  exefs::ModuleSpec spec = sample_spec();
  const std::uint64_t link = free_low_base();
  ASSERT_NE(link, 0u);
  spec.link_base = link;
  const auto image = exefs::build_module(spec);
  const auto& L = image.layout;
  exefs::ElfOptions options;
  options.type = 2;  // ET_EXEC: only at its link address
  options.entry = L.user_text + 0x10;
  options.tls_offset = L.user_data;
  options.tls_filesz = 8;
  options.tls_memsz = 0x10;
  const auto exec = exefs::write_elf(image, options);
  std::string error;
  EXPECT_EQ(vexa::loader::map_elf_image(exec.data(), exec.size(), at("exec", link + 0x10000), &error), nullptr);
  char want[128];
  std::snprintf(want, sizeof want, "ET_EXEC image is linked at 0x%llx, cannot load at 0x%llx",
                static_cast<unsigned long long>(link), static_cast<unsigned long long>(link + 0x10000));
  EXPECT_EQ(error, want);
  auto* m = vexa::loader::map_elf_image(exec.data(), exec.size(), at("", 0), &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->name, "module0");
  EXPECT_EQ(m->base, link);
  EXPECT_EQ(m->bias, 0u);
  EXPECT_EQ(m->entry, link + L.user_text + 0x10);
  EXPECT_EQ(m->tls.image, link + L.user_data);

  // The same image as ET_DYN somewhere else: every address moves by the bias.
  options.type = 3;
  const auto dyn = exefs::write_elf(image, options);
  const std::uint64_t base = free_base();
  auto* d = vexa::loader::map_elf_image(dyn.data(), dyn.size(), at("", base), &error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(d->name, "module1");
  EXPECT_EQ(d->bias, base - link);
  EXPECT_EQ(d->entry, base + L.user_text + 0x10);
  EXPECT_EQ(d->tls.image, base + L.user_data);
  EXPECT_EQ(d->find("nnMain"), base + L.user_text + 0x10);
  EXPECT_EQ(d->lo(), link);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(base + L.ro), image.memory.data() + L.ro, L.ro_size), 0);
  // Load order decides between modules defining one name.
  EXPECT_EQ(vexa::loader::find_symbol("nnMain"), link + L.user_text + 0x10);
}

TEST(ModuleList, ModuleFiles) {
  LogCapture log;
  TempDir dir;
  std::string error;
  const std::string empty = dir.file("empty");
  write_all(empty, "");
  EXPECT_EQ(vexa::loader::load_module_file(empty, at("main", free_base()), &error), nullptr);
  EXPECT_EQ(error, empty + " has an unreasonable size (0)");
  EXPECT_EQ(vexa::loader::load_elf_file(empty, at("main", free_base()), &error), nullptr);
  EXPECT_EQ(error, empty + " has an unreasonable size (0)");
  // Just above 2 GiB (sparse): refused before anything is read.
  const std::string huge = dir.file("huge");
  write_all(huge, "");
  std::filesystem::resize_file(huge, 0x80000001ull);
  EXPECT_EQ(vexa::loader::load_module_file(huge, LoadOptions{}, &error), nullptr);
  EXPECT_EQ(error, huge + " has an unreasonable size (2147483649)");
  EXPECT_EQ(vexa::loader::load_module_file(dir.file("missing"), LoadOptions{}, &error), nullptr);
  EXPECT_EQ(error, "cannot open " + dir.file("missing"));

  const auto image = exefs::build_module(sample_spec());
  const std::string nso = dir.file("subsdk1");
  ASSERT_TRUE(exefs::write_file(nso, exefs::write_nso(image)));
  auto* m = vexa::loader::load_module_file(nso, at("", free_base()), &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->name, "subsdk1");
  EXPECT_TRUE(log.has("NSO subsdk1: text"));

  const std::string elf = dir.file("plain.elf");
  ASSERT_TRUE(exefs::write_file(elf, exefs::write_elf(image)));
  auto* e = vexa::loader::load_elf_file(elf, at("", free_base()), &error);
  ASSERT_NE(e, nullptr) << error;
  EXPECT_EQ(e->name, "plain.elf");
  EXPECT_EQ(e->symbols.size(), 6u);
}

TEST(ModuleList, ConcurrentFirstLookupsAgree) {
  LogCapture log;
  const auto file = exefs::write_nso(exefs::build_module(sample_spec()));
  auto* m = vexa::loader::read_nso(file.data(), file.size(), at("main", free_base()), nullptr);
  ASSERT_NE(m, nullptr);
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> found(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { found[i] = m->find("g_counter"); });
  for (auto& t : threads) t.join();
  for (auto f : found) EXPECT_EQ(f, found[0]);
  EXPECT_NE(found[0], 0u);
}
