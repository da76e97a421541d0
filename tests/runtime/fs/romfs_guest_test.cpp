// The RomFS read trace on a real guest thread: the texture tag lands on the
// calling thread and the stack dump walks the thread's frame chain. Guest
// threads take their TLS and stacks from the fixed guest region, so this runs
// in a process of its own.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "abi/dispatch.h"
#include "config/settings.h"
#include "fs/fsp_service.h"
#include "fs/romfs_image.h"
#include "fs_test_support.h"
#include "kernel/address_space.h"
#include "kernel/guest_pointer.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "kernel/thread_tags.h"
#include "services/service_list.h"

namespace vexa::services::fs::test {
namespace {

constexpr std::uint64_t kStackTop = 0x7C'0010'0000;
constexpr std::uint64_t kEntry = 0x71'0000'2000;
constexpr std::uint64_t kSettingsParserReturn = 0x71007cd96c;

struct Script {
  ipc::Service* storage = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t frame = 0;
  std::uint32_t result = 0;
  std::string tag;
};

std::uint64_t run_read(GuestContext* ctx) {
  auto* s = reinterpret_cast<Script*>(ctx->x[0]);
  ctx->x[29] = s->frame;
  ctx->x[30] = 0x7100000abc;
  for (int r = 19; r <= 28; ++r) ctx->x[r] = 0x1900 + r;
  std::vector<std::uint8_t> buffer(48);
  Call c;
  c.in_u64(s->offset).in_u64(48).out(buffer).run(*s->storage, 0);
  s->result = c.result;
  s->tag = kernel::current_thread_tag();
  return 0;
}

std::string tagged_header(const std::string& name) {
  std::string header(48, '\0');
  std::memcpy(header.data(), "vbq1", 4);
  std::memcpy(header.data() + 20, name.data(), std::min<std::size_t>(name.size(), 28));
  return header;
}

void put(std::uint64_t address, std::uint64_t value) { std::memcpy(reinterpret_cast<void*>(address), &value, 8); }

TEST(RomfsGuestTrace, TagsTheThreadAndDumpsItsStack) {
  ASSERT_TRUE(mem::init(mem::InitOptions{}));
  dispatch::register_function(kEntry, run_read);
  TempDir dir;
  config::clear();
  config::set("fs", "romfs", dir.file("romfs").c_str());
  config::set("fs", "tag_textures", "1");
  config::set("fs", "trace_stack_file", ",rock,");
  write_file(dir.path() / "romfs" / "rock.tex", tagged_header("textures/rock.bntx"));
  write_file(dir.path() / "romfs" / "tree.tex", tagged_header("textures/tree.bntx"));
  reset_fs();
  LogCapture log;
  auto fsp = make_fsp();
  Call open;
  open.run(*fsp, 200);
  ASSERT_EQ(open.result, 0u);
  ASSERT_EQ(open.response.objects.size(), 1u);

  // Two frames in guest memory; the first returns into the settings parser
  // with the caller's x19 and x20 saved above it.
  const std::uint64_t frames = mem::alloc_kernel(0x1000, 0x1000);
  ASSERT_NE(frames, 0u);
  ASSERT_TRUE(mem::guest_range_ok(frames, 0x200));
  put(frames, frames + 0x100);
  put(frames + 8, kSettingsParserReturn);
  put(frames + 80, 0xC0C0);
  put(frames + 88, 0x5E77);
  put(frames + 0x100, 0);
  put(frames + 0x108, 0x7100001234);

  auto image = fs_state().romfs_image->Snapshot();
  for (const auto& f : image->files) {
    Script s;
    s.storage = open.response.objects[0].get();
    s.offset = f.image_offset;
    s.frame = frames;
    kernel::ThreadCreateInfo info;
    info.entry = kEntry;
    info.argument = reinterpret_cast<std::uint64_t>(&s);
    info.stack_top = kStackTop;
    const std::uint32_t handle = kernel::create_thread(info);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(kernel::start_host_thread(handle), 0u);
    ASSERT_TRUE(kernel::wait_thread_exit(handle, 60000));
    auto thread = kernel::get_object_as<kernel::KThread>(handle);
    ASSERT_TRUE(thread->host_thread->wait_ended(60000));
    EXPECT_EQ(s.result, 0u);
    EXPECT_EQ(s.tag, f.path == "/rock.tex" ? "textures/rock.bntx" : "textures/tree.bntx");
  }
  // Only the tag holding the piece "rock" is dumped.
  const auto stacks = log.matching("stack for ");
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(LogCapture::text(stacks[0]),
            "stack for textures/rock.bntx: lr=0x7100000abc <- 0x71007cd96c <- 0x7100001234");
  EXPECT_TRUE(log.has_text("regs at textures/rock.bntx: x19=0x1913 x20=0x1914 x21=0x1915 x22=0x1916 x23=0x1917 "
                           "x24=0x1918 x25=0x1919 x26=0x191a x27=0x191b x28=0x191c"));
  EXPECT_EQ(ini_settings_object(), 0x5E77u);
  EXPECT_EQ(ini_settings_companion(), 0xC0C0u);
  EXPECT_EQ(log.count("tag: "), 2u);
}

}  // namespace
}  // namespace vexa::services::fs::test
