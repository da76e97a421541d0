// libFuzzer target for what a guest feeds the IPC framework: random messages
// through SendSyncRequest to the service manager "sm:", to a plain service
// session and to a session converted to a domain, with the system services
// registered. Buffer descriptors that the message carries are pointed into a
// small guest arena (read-write, then read-only, then unmapped), so the
// services' buffer reads and writes are reached as well as the refusals.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/support/fuzz_log.h"
#include "ipc/hipc.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "kernel/address_space.h"
#include "kernel/handle_table.h"
#include "kernel/region_map.h"
#include "plexon/ctx.h"
#include "services/service_list.h"

namespace {

// Below 2 GiB: memory the address sanitizer leaves to the program, and inside
// the guest's address space.
constexpr std::uint64_t kArena = 0x1000'0000;
constexpr std::uint64_t kWritable = 0xC0000;  // then kReadOnly bytes of read-only memory
constexpr std::uint64_t kReadOnly = 0x40000;
constexpr std::uint64_t kArenaSize = kWritable + kReadOnly;
constexpr std::uint64_t kMessage = kArena;  // the message buffer: the first 4 KiB
constexpr std::uint64_t kMessageBytes = 0x1000;

struct Sessions {
  std::uint32_t sm = 0, plain = 0, domain = 0;
};

bool make_arena() {
  if (!vexa::mem::reserve_region(kArena, kArenaSize + 0x10000, "fuzz arena")) return false;
  if (!vexa::mem::guest_commit(kArena, kArenaSize, vexa::mem::kProtReadWrite)) return false;
  if (!vexa::mem::protect(kArena + kWritable, kReadOnly, vexa::mem::kProtRead)) return false;
  vexa::mem::mark_region(kArena, kWritable, vexa::mem::kStateCodeData, vexa::mem::kPermRead | vexa::mem::kPermWrite);
  vexa::mem::mark_region(kArena + kWritable, kReadOnly, vexa::mem::kStateCode, vexa::mem::kPermRead);
  return true;
}

// Sends a control message: ConvertCurrentObjectToDomain.
bool convert_to_domain(std::uint32_t handle) {
  vexa::ipc::HipcMessage m;
  m.type = 5;
  const std::uint32_t header[4] = {vexa::ipc::kMagicSfci, 0, 0, 0};
  m.raw.resize(16);
  std::memcpy(m.raw.data(), header, 16);
  auto* buffer = reinterpret_cast<std::uint32_t*>(kMessage);
  if (!vexa::ipc::WriteHipcResponse(m, buffer, kMessageBytes / 4, nullptr)) return false;
  GuestContext ctx{};
  ctx.tpidrro = kMessage;
  if (vexa::ipc::SendSyncRequest(&ctx, handle, kMessage, 0x100) != 0) return false;
  auto session = vexa::kernel::get_object_as<vexa::ipc::KSession>(handle);
  return session && session->is_domain;
}

// Fresh sessions for every input: what one input opened or moved never
// piles up in the handle table.
Sessions open_sessions() {
  vexa::kernel::reset_handles();
  Sessions s;
  vexa::ipc::ConnectToNamedPort("sm:", &s.sm);
  s.plain = vexa::ipc::open_session(vexa::ipc::create_service("acc:u0"));
  s.domain = vexa::ipc::open_session(vexa::ipc::create_service("set:sys"));
  if (!s.sm || !s.plain || !s.domain || !convert_to_domain(s.domain)) {
    std::fputs("session_fuzz: cannot open the sessions\n", stderr);
    std::abort();
  }
  return s;
}

// Descriptor addresses the fuzzer chose, moved into the arena (and a little
// past it, into unmapped memory) while keeping their offsets.
std::uint64_t into_arena(std::uint64_t address) {
  return address == 0 ? 0 : kArena + address % (kArenaSize + 0x2000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  if (!make_arena()) {
    std::fputs("session_fuzz: no guest arena\n", stderr);
    std::abort();
  }
  vexa::services::register_all();
  return 0;
}

// Input: one byte choosing the session and the buffer size, then the
// message's words.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Sessions sessions = open_sessions();
  const std::uint8_t choice = data[0];
  const std::uint32_t handle = choice % 3 == 0 ? sessions.sm : choice % 3 == 1 ? sessions.plain : sessions.domain;
  const std::uint64_t buffer_size = (choice & 0x80) ? kMessageBytes : 0x100;
  auto* message = reinterpret_cast<std::uint8_t*>(kMessage);
  std::memset(message, 0, kMessageBytes);
  std::memcpy(message, data + 1, std::min<std::size_t>(size - 1, kMessageBytes));

  auto* words = reinterpret_cast<std::uint32_t*>(kMessage);
  vexa::ipc::HipcMessage parsed;
  if ((choice & 0x40) == 0 && vexa::ipc::ParseHipcRequest(words, buffer_size / 4, parsed, nullptr)) {
    for (auto& d : parsed.x_descs) d.address = into_arena(d.address) & ((1ull << 39) - 1);
    for (auto* list : {&parsed.a_descs, &parsed.b_descs, &parsed.w_descs})
      for (auto& d : *list) d.address = into_arena(d.address) & ((1ull << 39) - 1);
    for (auto& d : parsed.c_descs) d.address = into_arena(d.address);
    vexa::ipc::WriteHipcResponse(parsed, words, buffer_size / 4, nullptr);
  }
  GuestContext ctx{};
  ctx.tpidrro = kMessage;
  vexa::ipc::SendSyncRequest(&ctx, handle, kMessage, buffer_size);
  return 0;
}
