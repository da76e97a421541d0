// The RomFS data storage and its read tracing: a read log, reads while a
// video decoder runs, guest stack dumps for chosen files and per-thread file
// tags that name the textures a thread creates next.

#include "fs/romfs_storage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/log.h"
#include "config/settings.h"
#include "fs/fs_results.h"
#include "fs/fsp_service.h"
#include "kernel/guest_pointer.h"
#include "kernel/kthread.h"
#include "kernel/thread_tags.h"
#include "media/movie_stats.h"
#include "title/game_profile.h"
#include "title/title_config.h"

namespace vexa::services::fs {

namespace {

using ll = long long;
using ull = unsigned long long;

constexpr std::uint32_t kFilmReads = 20000;
constexpr std::uint32_t kStackDumps = 40;
constexpr std::uint32_t kLoggedTags = 15;
constexpr std::uint32_t kLoggedReads = 6000;
constexpr std::size_t kTagPeek = 48;
constexpr std::size_t kTagName = 20;
constexpr std::size_t kTagLength = 28;
// A return point inside the settings-file parser of the supported game
// build, whose caller keeps the settings object in x19.
constexpr std::uint64_t kSettingsParserReturn = 0x71007cd96c;
constexpr int kStackFrames = 16;
constexpr std::size_t kStackLine = 640;
constexpr std::size_t kStackLineRoom = 615;

std::atomic<std::uint32_t> g_film_reads{0};
std::atomic<std::uint32_t> g_stack_dumps{0};
std::atomic<std::uint32_t> g_tags{0};
std::atomic<std::uint32_t> g_reads{0};
std::atomic<std::uint64_t> g_ini_object{0};
std::atomic<std::uint64_t> g_ini_companion{0};

struct TraceSettings {
  bool reads = false;
  std::string stack_file;
  bool tag_textures = false;
  bool any() const { return reads || !stack_file.empty() || tag_textures; }
};

// Read at the first Read of the process and kept.
const TraceSettings& trace_settings() {
  static const TraceSettings settings = [] {
    TraceSettings s;
    s.reads = config::get_bool("fs", "trace_reads", false);
    s.stack_file = config::get_string("fs", "trace_stack_file", "");
    s.tag_textures = config::get_bool("fs", "tag_textures", false);
    return s;
  }();
  return settings;
}

bool stack_piece_matches(const std::string& pieces, const std::string& tag) {
  std::size_t start = 0;
  while (start <= pieces.size()) {
    std::size_t comma = pieces.find(',', start);
    if (comma == std::string::npos) comma = pieces.size();
    const std::string piece = pieces.substr(start, comma - start);
    if (!piece.empty() && tag.find(piece) != std::string::npos) return true;
    start = comma + 1;
  }
  return false;
}

std::uint64_t guest_word(std::uint64_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

void dump_stack(const std::string& tag) {
  if (g_stack_dumps.fetch_add(1, std::memory_order_relaxed) >= kStackDumps) return;
  const GuestContext* ctx = kernel::current_context();
  if (!ctx) return;
  char line[kStackLine];
  int length = std::snprintf(line, sizeof line, "stack for %s: lr=0x%llx", tag.c_str(), ull(ctx->x[30]));
  std::uint64_t frame = ctx->x[29];
  for (int i = 0; i < kStackFrames; ++i) {
    if (!mem::guest_range_ok(frame, 16) || length < 1 || static_cast<std::size_t>(length) > kStackLineRoom) break;
    const std::uint64_t next = guest_word(frame);
    const std::uint64_t ret = guest_word(frame + 8);
    if (ret != 0) {
      length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), " <- 0x%llx", ull(ret));
      if (ret == kSettingsParserReturn && frame <= UINT64_MAX - 128 && mem::guest_range_ok(frame + 80, 48) &&
          guest_word(frame + 88) != 0) {
        const std::uint64_t object = guest_word(frame + 88);
        const std::uint64_t companion = guest_word(frame + 80);
        g_ini_object.store(object, std::memory_order_release);
        g_ini_companion.store(companion, std::memory_order_release);
        log::message(log::kInfo, "fs", "settings object 0x%llx, companion 0x%llx: the parser of %s kept the object in x19",
                     ull(object), ull(companion), profile_or_fallback().settings_file_name);
      }
    }
    if (next <= frame) break;
    frame = next;
  }
  log::message(log::kInfo, "fs", "%s", line);
  log::message(log::kInfo, "fs",
               "regs at %s: x19=0x%llx x20=0x%llx x21=0x%llx x22=0x%llx x23=0x%llx x24=0x%llx x25=0x%llx "
               "x26=0x%llx x27=0x%llx x28=0x%llx",
               tag.c_str(), ull(ctx->x[19]), ull(ctx->x[20]), ull(ctx->x[21]), ull(ctx->x[22]), ull(ctx->x[23]),
               ull(ctx->x[24]), ull(ctx->x[25]), ull(ctx->x[26]), ull(ctx->x[27]), ull(ctx->x[28]));
}

void trace_read(const RomfsImage& image, std::int64_t offset, std::int64_t size) {
  const TraceSettings& t = trace_settings();
  if (!t.any()) return;
  std::string tag;
  if (size == static_cast<std::int64_t>(kTagPeek)) {
    std::uint8_t head[kTagPeek];
    if (image.Read(static_cast<std::uint64_t>(offset), head, kTagPeek) && std::memcmp(head, "vbq1", 4) == 0)
      tag.assign(reinterpret_cast<const char*>(head + kTagName), strnlen(reinterpret_cast<const char*>(head + kTagName), kTagLength));
  }
  if (!t.stack_file.empty() && !tag.empty() && stack_piece_matches(t.stack_file, tag)) dump_stack(tag);
  if (t.tag_textures && !tag.empty()) {
    kernel::set_thread_tag(tag.c_str());
    if (g_tags.fetch_add(1, std::memory_order_relaxed) < kLoggedTags)
      log::message(log::kInfo, "fs", "tag: %s", tag.c_str());
  }
  if (t.reads && g_reads.fetch_add(1, std::memory_order_relaxed) < kLoggedReads)
    log::message(log::kInfo, "fs", "read off=%lld size=%lld %s%s%s", ll(offset), ll(size), tag.empty() ? "" : "file=",
                 tag.c_str(), "");
}

std::uint32_t storage_read(const RomfsImage& image, ipc::Request& r) {
  const auto offset = static_cast<std::int64_t>(r.u64(0));
  const auto size = static_cast<std::int64_t>(r.u64(8));
  if (media::decoder_active() && g_film_reads.fetch_add(1, std::memory_order_relaxed) < kFilmReads)
    log::message(log::kInfo, "fs", "film read off=%lld size=%lld", ll(offset), ll(size));
  trace_read(image, offset, size);
  if (offset < 0 || size < 0) return kResultOutOfRange;
  if (size == 0) return 0;
  const ipc::Buffer* out = destination(r, false);
  if (!out || out->address == 0 || out->size < static_cast<std::uint64_t>(size)) return kResultInvalidPath;
  const auto start = static_cast<std::uint64_t>(offset);
  const auto length = static_cast<std::uint64_t>(size);
  const std::uint64_t total = image.Size();
  if (start > total || length > total - start) return kResultOutOfRange;
  return image.Read(start, reinterpret_cast<void*>(out->address), length) ? 0 : kResultHostFailure;
}

std::uint32_t read_only(ipc::Request&, ipc::Response&) { return kResultReadOnly; }
std::uint32_t not_there(ipc::Request&, ipc::Response&) { return kResultNotFound; }

}  // namespace

std::uint64_t ini_settings_object() { return g_ini_object.load(std::memory_order_acquire); }
std::uint64_t ini_settings_companion() { return g_ini_companion.load(std::memory_order_acquire); }

std::shared_ptr<ipc::Service> make_storage_rom(std::shared_ptr<RomfsImage> image) {
  return ipc::make_service("nn::fssrv::sf::IStorage", [&](ipc::Service& s) {
    s.add_command(0, "Read", [image](ipc::Request& r, ipc::Response&) { return storage_read(*image, r); });
    s.add_command(1, "Write", read_only);
    s.add_command(2, "Flush", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add_command(3, "SetSize", read_only);
    s.add_command(4, "GetSize", [image](ipc::Request&, ipc::Response& out) {
      out.push_u64(image->Size());
      return 0u;
    });
    s.add_command(5, "OperateRange", [](ipc::Request&, ipc::Response& out) {
      out.data.insert(out.data.end(), 64, 0);
      return 0u;
    });
  });
}

std::uint32_t open_romfs_storage(ipc::Request&, ipc::Response& out) {
  std::shared_ptr<RomfsImage> image;
  {
    FsState& s = fs_state();
    std::lock_guard hold(s.lock);
    if (s.romfs_image) {
      image = s.romfs_image;
    } else if (!s.romfs_failed) {
      const std::string folder = title::romfs_dir();
      auto built = std::make_shared<RomfsImage>();
      std::string error;
      if (BuildRomfsImage(*built, folder, &error)) {
        const RomfsStats stats = built->Stats();
        log::message(log::kInfo, "fs", "RomFS image from %s: %u files, %u directories, %llu bytes of data, image size %llu",
                     folder.c_str(), stats.files, stats.directories, ull(stats.data_bytes), ull(built->Size()));
        s.romfs_image = built;
        image = std::move(built);
      } else {
        log::message(log::kError, "fs", "RomFS folder '%s' cannot be served: %s (set [fs] romfs)", folder.c_str(),
                     error.c_str());
        s.romfs_failed = true;
      }
    }
  }
  if (!image) return kResultNotFound;
  out.objects.push_back(make_storage_rom(std::move(image)));
  return 0;
}

void add_data_storage_commands(ipc::Service& proxy) {
  proxy.add_command(200, "OpenDataStorageByCurrentProcess", open_romfs_storage);
  proxy.add_command(201, "OpenDataStorageByProgramId", not_there);
  proxy.add_command(202, "OpenDataStorageByDataId", OpenDataStorageByDataId);
  proxy.add_command(203, "OpenPatchDataStorageByCurrentProcess", not_there);
  proxy.add_command(205, "OpenDataStorageWithProgramIndex", open_romfs_storage);
}

}  // namespace vexa::services::fs
