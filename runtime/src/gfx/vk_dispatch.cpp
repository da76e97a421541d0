#include "gfx/vk_dispatch.h"

#include <dlfcn.h>

#include <mutex>

namespace vexa::gfx::vkd {

PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define VEXA_VK_DEFINE(name) PFN_##name name = nullptr;
VEXA_VK_GLOBAL_FUNCTIONS(VEXA_VK_DEFINE)
VEXA_VK_INSTANCE_FUNCTIONS(VEXA_VK_DEFINE)
VEXA_VK_DEVICE_FUNCTIONS(VEXA_VK_DEFINE)
#undef VEXA_VK_DEFINE

namespace {

void* g_library = nullptr;  // never closed: drivers may keep threads and callbacks into it
std::mutex g_mutex;

void load_globals(PFN_vkGetInstanceProcAddr gipa) {
  vkGetInstanceProcAddr = gipa;
#define VEXA_VK_LOAD_GLOBAL(name) name = reinterpret_cast<PFN_##name>(gipa(nullptr, #name));
  VEXA_VK_GLOBAL_FUNCTIONS(VEXA_VK_LOAD_GLOBAL)
#undef VEXA_VK_LOAD_GLOBAL
#define VEXA_VK_CLEAR(name) name = nullptr;
  VEXA_VK_INSTANCE_FUNCTIONS(VEXA_VK_CLEAR)
  VEXA_VK_DEVICE_FUNCTIONS(VEXA_VK_CLEAR)
#undef VEXA_VK_CLEAR
}

}  // namespace

bool initialize() {
  std::lock_guard lock(g_mutex);
  if (!g_library) g_library = dlopen(kLoaderName, RTLD_NOW | RTLD_LOCAL);
  if (!g_library) return false;
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(g_library, "vkGetInstanceProcAddr"));
  if (!gipa) return false;
  load_globals(gipa);
  return true;
}

void initialize_custom(PFN_vkGetInstanceProcAddr get_instance_proc_addr) {
  std::lock_guard lock(g_mutex);
  load_globals(get_instance_proc_addr);
}

void load_instance(VkInstance instance) {
  std::lock_guard lock(g_mutex);
  if (!vkGetInstanceProcAddr || !instance) return;
#define VEXA_VK_LOAD_INSTANCE(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(instance, #name));
  VEXA_VK_INSTANCE_FUNCTIONS(VEXA_VK_LOAD_INSTANCE)
#undef VEXA_VK_LOAD_INSTANCE
}

void load_device(VkDevice device, PFN_vkGetDeviceProcAddr get_device_proc_addr) {
  std::lock_guard lock(g_mutex);
  PFN_vkGetDeviceProcAddr gdpa = get_device_proc_addr ? get_device_proc_addr : vkGetDeviceProcAddr;
  if (!gdpa || !device) return;
#define VEXA_VK_LOAD_DEVICE(name) name = reinterpret_cast<PFN_##name>(gdpa(device, #name));
  VEXA_VK_DEVICE_FUNCTIONS(VEXA_VK_LOAD_DEVICE)
#undef VEXA_VK_LOAD_DEVICE
}

void reset() {
  std::lock_guard lock(g_mutex);
  vkGetInstanceProcAddr = nullptr;
#define VEXA_VK_CLEAR(name) name = nullptr;
  VEXA_VK_GLOBAL_FUNCTIONS(VEXA_VK_CLEAR)
  VEXA_VK_INSTANCE_FUNCTIONS(VEXA_VK_CLEAR)
  VEXA_VK_DEVICE_FUNCTIONS(VEXA_VK_CLEAR)
#undef VEXA_VK_CLEAR
}

}  // namespace vexa::gfx::vkd
