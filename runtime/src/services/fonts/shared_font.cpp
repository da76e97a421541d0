// The shared font block, built on the first pl command of a run.

#include "services/fonts/shared_font.h"
#include "services/service_list.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "config/log.h"
#include "config/settings.h"
#include "kernel/shared_memory.h"

namespace vexa::services {
namespace {

// The console's BFTTF key; a setting so that it can be corrected without a
// rebuild.
constexpr std::int64_t kDefaultFontKey = 0x49621806;

const char* const kFontFiles[kFontTypes] = {
    "FontStandard.bfttf",       "FontChineseSimplified.bfttf", "FontChineseSimplifiedExtension.bfttf",
    "FontChineseTraditional.bfttf", "FontKorean.bfttf",        "FontPellarinExtended.bfttf",
};

std::mutex g_font_mutex;
std::shared_ptr<const FontState> g_fonts;
std::atomic<bool> g_warned_empty{false};

bool read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0 || n > 259) return {};
  path[n] = '\0';
  return std::filesystem::path(path).parent_path().string();
}

std::uint32_t bswap(std::uint32_t v) { return __builtin_bswap32(v); }

// DejaVu Sans as the system installs it: in the fonts folder of each XDG
// data folder (/usr/local/share, /usr/share by default), at Debian's place
// first, else anywhere a few levels below.
std::vector<std::filesystem::path> system_fallback_fonts() {
  std::vector<std::filesystem::path> out;
  const char* env = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::filesystem::path fonts = std::filesystem::path(dir) / "fonts";
    std::error_code ec;
    const auto debian = fonts / "truetype" / "dejavu" / "DejaVuSans.ttf";
    if (std::filesystem::is_regular_file(debian, ec)) {
      out.push_back(debian);
      continue;
    }
    if (!std::filesystem::is_directory(fonts, ec)) continue;
    constexpr int kMaxDepth = 3;
    constexpr int kMaxEntries = 20000;
    int entries = 0;
    std::filesystem::recursive_directory_iterator it(fonts, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (++entries > kMaxEntries) break;
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      if (it->path().filename() == "DejaVuSans.ttf" && it->is_regular_file(ec)) {
        out.push_back(it->path());
        break;
      }
    }
  }
  return out;
}

std::shared_ptr<const FontState> build_fonts() {
  auto state = std::make_shared<FontState>();
  state->memory = kernel::make_shared_memory(kSharedFontSize, "pl");
  if (!state->memory || state->memory->size != kSharedFontSize) {
    log::message(0, "pl", "shared font memory could not be created: pl:u answers with empty fonts");
    state->memory.reset();
    return state;
  }
  const std::uint32_t key = shared_font_key();
  kernel::SharedMemoryAccess access(*state->memory);
  std::uint8_t* block = access.data();
  std::memset(block, 0, kSharedFontSize);

  const std::string font_dir = config::get_string("pl", "font_dir", "");
  const std::string exe_dir = executable_dir();
  std::vector<std::filesystem::path> candidates;
  if (!font_dir.empty()) candidates.push_back(std::filesystem::path(font_dir) / "DejaVuSans.ttf");
  if (!exe_dir.empty()) candidates.push_back(std::filesystem::path(exe_dir) / "fonts" / "DejaVuSans.ttf");
  std::error_code ec;
  candidates.push_back(std::filesystem::current_path(ec) / "assets" / "fonts" / "DejaVuSans.ttf");
  if (!exe_dir.empty()) candidates.push_back(std::filesystem::path(exe_dir) / "DejaVuSans.ttf");
  for (auto& path : system_fallback_fonts()) candidates.push_back(std::move(path));
  std::vector<std::uint8_t> fallback;
  for (const auto& path : candidates) {
    if (read_file(path, fallback) && !fallback.empty()) {
      log::message(2, "pl", "fallback shared font: %s (%zu bytes)", path.string().c_str(), fallback.size());
      break;
    }
    fallback.clear();
  }

  std::uint64_t offset = 0;
  bool any = false;
  for (int type = 0; type < kFontTypes; ++type) {
    std::vector<std::uint8_t> data;
    const char* source = "none";
    if (!font_dir.empty()) {
      const auto path = std::filesystem::path(font_dir) / kFontFiles[type];
      std::vector<std::uint8_t> file;
      if (read_file(path, file)) {
        std::uint32_t first = 0;
        if (file.size() >= 8) std::memcpy(&first, file.data(), 4);
        if (file.size() >= 8 && first == (kFontSignature ^ key)) {
          for (std::size_t at = 8; at + 4 <= file.size(); at += 4) {
            std::uint32_t word;
            std::memcpy(&word, file.data() + at, 4);
            word ^= key;
            const auto* b = reinterpret_cast<const std::uint8_t*>(&word);
            data.insert(data.end(), b, b + 4);
          }
          source = "dump";
        } else {
          log::message(1, "pl", "%s is not a BFTTF file: the DejaVu fallback takes its slot", path.string().c_str());
        }
      }
    }
    if (data.empty() && !fallback.empty()) {
      data = fallback;
      source = "fallback";
    }
    if (offset + 8 + data.size() > kSharedFontSize) {
      log::message(1, "pl", "shared font %u (%zu bytes) does not fit in the shared memory: its slot is empty",
                   static_cast<unsigned>(type), data.size());
      data.clear();
      source = "none";
    }
    // The block's last slot header may not fit either; then the slot stays
    // empty without a header.
    if (offset + 8 <= kSharedFontSize) {
      const std::uint32_t signature = kFontSignature;
      const std::uint32_t size_word = bswap(static_cast<std::uint32_t>(data.size())) ^ key;
      std::memcpy(block + offset, &signature, 4);
      std::memcpy(block + offset + 4, &size_word, 4);
      if (!data.empty()) std::memcpy(block + offset + 8, data.data(), data.size());
      if (!data.empty()) state->fonts[type] = {static_cast<std::uint32_t>(offset + 8), static_cast<std::uint32_t>(data.size())};
    }
    any = any || !data.empty();
    log::message(2, "pl", "shared font %u: %s, %zu bytes at shared memory offset 0x%llx", static_cast<unsigned>(type),
                 source, data.size(), static_cast<unsigned long long>(offset + 8));
    offset += 8 + data.size();
  }
  if (!any && !g_warned_empty.exchange(true)) {
    log::message(1, "pl",
                 "no TTF font found (no fonts/ or assets/fonts/DejaVuSans.ttf, none in the system's fonts folders, "
                 "no [pl] font_dir): every shared font is empty");
  }
  return state;
}

std::uint32_t font_type(const ipc::Request& r) { return r.u32(0); }

struct Out {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

Out pick_buffer(const ipc::Request& r, std::size_t k) {
  if (r.b_buffers.size() > k && r.b_buffers[k].address != 0) return {r.b_buffers[k].address, r.b_buffers[k].size};
  if (r.c_buffers.size() > k) return {r.c_buffers[k].address, r.c_buffers[k].size & 0xFFFFFFFFu};
  return {};
}

std::uint32_t priority_list(ipc::Request& r, ipc::Response& out) {
  const auto fonts = load_shared_fonts();
  log::message(3, "pl", "GetSharedFontInOrderOfPriority(language 0x%llx)", static_cast<unsigned long long>(r.u64(0)));
  Out buffers[3];
  std::uint64_t count = kFontTypes;
  for (std::size_t k = 0; k < 3; ++k) {
    buffers[k] = pick_buffer(r, k);
    count = std::min<std::uint64_t>(count, buffers[k].size / 4);
  }
  for (std::size_t k = 0; k < 3 && count > 0; ++k) {
    std::vector<std::uint32_t> words(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      words[i] = k == 0 ? static_cast<std::uint32_t>(i) : k == 1 ? fonts->fonts[i].offset : fonts->fonts[i].size;
    }
    if (buffers[k].address != 0)
      std::memcpy(reinterpret_cast<void*>(buffers[k].address), words.data(),
                  std::min<std::uint64_t>(4 * count, buffers[k].size));
  }
  const std::uint8_t loaded[4] = {1, 0, 0, 0};
  out.push_bytes(loaded, 4);
  out.push_u32(static_cast<std::uint32_t>(count));
  return 0;
}

std::uint32_t share(const FontState& fonts) { return fonts.memory ? kernel::share_handle(fonts.memory) : 0; }

}  // namespace

std::uint32_t shared_font_key() {
  return static_cast<std::uint32_t>(config::get_int("pl", "font_key", kDefaultFontKey));
}

std::shared_ptr<const FontState> load_shared_fonts() {
  std::lock_guard<std::mutex> lock(g_font_mutex);
  if (!g_fonts) g_fonts = build_fonts();
  return g_fonts;
}

std::shared_ptr<ipc::Service> make_pl(const char* name) {
  return ipc::make_service(name, [](ipc::Service& s) {
    s.add_command(0, "RequestLoad", [](ipc::Request& r, ipc::Response&) {
      load_shared_fonts();
      const std::uint32_t type = font_type(r);
      log::message(3, "pl", "RequestLoad(%u)", type);
      if (type >= kFontTypes)
        log::message(1, "pl", "RequestLoad: font type %u is not a shared font type (accepted, nothing done)", type);
      return 0u;
    });
    s.add_command(1, "GetLoadState", [](ipc::Request& r, ipc::Response& out) {
      load_shared_fonts();
      log::message(3, "pl", "GetLoadState(%u)", font_type(r));
      out.push_u32(1);
      return 0u;
    });
    s.add_command(2, "GetSize", [](ipc::Request& r, ipc::Response& out) {
      const auto fonts = load_shared_fonts();
      const std::uint32_t type = font_type(r);
      if (type >= kFontTypes) {
        log::message(1, "pl", "GetSize: font type %u is not a shared font type (answers 0)", type);
        out.push_u32(0);
      } else {
        out.push_u32(fonts->fonts[type].size);
      }
      return 0u;
    });
    s.add_command(3, "GetSharedMemoryAddressOffset", [](ipc::Request& r, ipc::Response& out) {
      const auto fonts = load_shared_fonts();
      const std::uint32_t type = font_type(r);
      if (type >= kFontTypes) {
        log::message(1, "pl", "GetSharedMemoryAddressOffset: font type %u is not a shared font type (answers 0)", type);
        out.push_u32(0);
      } else {
        out.push_u32(fonts->fonts[type].offset);
      }
      return 0u;
    });
    s.add_command(4, "GetSharedMemoryNativeHandle", [](ipc::Request&, ipc::Response& out) {
      out.copy_handles.push_back(share(*load_shared_fonts()));
      return 0u;
    });
    s.add_command(5, "GetSharedFontInOrderOfPriority", priority_list);
    s.add_command(6, "GetSharedFontInOrderOfPriorityForSystem", priority_list);
    s.add_command(2000, "GetBuiltInFontSharedMemory", [](ipc::Request&, ipc::Response& out) {
      out.copy_handles.push_back(share(*load_shared_fonts()));
      out.push_u32(static_cast<std::uint32_t>(kSharedFontSize));
      return 0u;
    });
    s.add_command(2010, "GetBuiltInFontData", [](ipc::Request& r, ipc::Response& out) {
      const auto fonts = load_shared_fonts();
      const std::uint8_t type = r.size > 0 ? r.data[0] : 0;
      const std::uint8_t second = r.size > 1 ? r.data[1] : 0;
      const bool available = type < kFontTypes && fonts->fonts[type].size != 0;
      log::message(3, "pl", "GetBuiltInFontData(%u, %u) -> %s", type, second, available ? "available" : "not available");
      std::uint8_t record[16] = {};
      if (available) {
        record[0] = 1;
        record[4] = type;
        std::memcpy(record + 8, &fonts->fonts[type].offset, 4);
        std::memcpy(record + 12, &fonts->fonts[type].size, 4);
      }
      out.push_bytes(record, sizeof record);
      return 0u;
    });
  });
}

void register_pl() {
  ipc::register_service("pl:u", [] { return make_pl("pl:u"); });
  ipc::register_service("pl:s", [] { return make_pl("pl:s"); });
}

void reset_pl() {
  std::lock_guard<std::mutex> lock(g_font_mutex);
  g_fonts.reset();
  g_warned_empty = false;
}

}  // namespace vexa::services
