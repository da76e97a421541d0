// Writes the IPC fuzz target's seed corpus: well-formed requests of each
// kind (CMIF, domain, control, TIPC, close) with buffers, handles and a pid,
// each behind the byte that picks the session. Empties the work folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/hipc.h"
#include "ipc/session.h"
#include "runtime/support/fuzz_seeds.h"

namespace {

using vexa::ipc::HipcMessage;

void put32(std::vector<std::uint8_t>& raw, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

HipcMessage cmif(std::uint32_t command, std::uint16_t type = 4) {
  HipcMessage m;
  m.type = type;
  put32(m.raw, vexa::ipc::kMagicSfci);
  put32(m.raw, 0);
  put32(m.raw, command);
  put32(m.raw, 0);
  return m;
}

HipcMessage domain(std::uint8_t kind, std::uint32_t object, std::uint32_t command) {
  HipcMessage m;
  m.type = 4;
  m.raw = {kind, 0, 16, 0};
  put32(m.raw, object);
  put32(m.raw, 0);
  put32(m.raw, 0);
  HipcMessage inner = cmif(command);
  m.raw.insert(m.raw.end(), inner.raw.begin(), inner.raw.end());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vexa::testing::fresh_seed_dirs(argc, argv)) return 2;
  namespace fs = std::filesystem;
  int n = 0;
  auto put = [&](std::uint8_t choice, const HipcMessage& m) {
    std::vector<std::uint32_t> words(1024);
    if (!vexa::ipc::WriteHipcResponse(m, words.data(), words.size(), nullptr)) std::exit(1);
    std::vector<std::uint8_t> bytes{choice};
    const auto* b = reinterpret_cast<const std::uint8_t*>(words.data());
    bytes.insert(bytes.end(), b, b + 0x100);
    std::ofstream(fs::path(argv[1]) / ("seed" + std::to_string(n++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // sm: Initialize, GetServiceHandle("acc:u0"), a TIPC request.
  HipcMessage init = cmif(0);
  init.has_pid = true;
  put(0, init);
  HipcMessage get = cmif(1);
  for (char c : std::string("acc:u0\0\0", 8)) get.raw.push_back(static_cast<std::uint8_t>(c));
  put(0, get);
  HipcMessage tipc;
  tipc.type = 17;
  put32(tipc.raw, 0);
  put(0, tipc);
  // acc:u0: ListAllUsers into B and C buffers, GetProfile with a user id.
  HipcMessage list = cmif(2);
  list.b_descs = {{0x1000, 0x80, 0}};
  put(1, list);
  HipcMessage list_c = cmif(2);
  list_c.c_descs = {{0x2000, 0x80}};
  list_c.recv_list_flags = 2;
  put(1, list_c);
  HipcMessage profile = cmif(5);
  put32(profile.raw, 1);
  put32(profile.raw, 0);
  put32(profile.raw, 0x61757365);
  put32(profile.raw, 0x76657861);
  put(1, profile);
  // set:sys as a domain: a request to object 1, a close of it, a control
  // message, a close message and a request with an A buffer and handles.
  put(2, domain(1, 1, 3));
  put(2, domain(2, 1, 0));
  HipcMessage control = cmif(3, 5);
  put(2, control);
  HipcMessage close;
  close.type = 2;
  put(2, close);
  HipcMessage with_a = domain(1, 1, 4);
  with_a.a_descs = {{0x3000, 0x48, 0}};
  with_a.copy_handles = {0x10001};
  put(2 | 0x80, with_a);
  return 0;
}
