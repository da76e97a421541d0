// The device-loss report and the GPU checkpoints behind it.
#include <cstdio>
#include <cstring>

#include "config/log.h"
#include "diag/monitors.h"
#include "diag/thread_registry.h"
#include "gfx/device.h"

namespace vexa::gfx {

using namespace vkd;

namespace {
std::atomic<std::string (*)()> g_crash_path_source{nullptr};
constexpr std::size_t kMaxLabels = 4096;
constexpr const char* kCapMarker = "<checkpoint-cap>";
constexpr const char* kCrashEnding = "_crash.txt";
}  // namespace

void set_crash_report_path_source(std::string (*source)()) { g_crash_path_source.store(source); }

bool Device::is_device_lost() const { return side_state && side_state->lost.load(); }

bool Device::report_device_lost(VkResult result, const char* label) {
  if (!side_state) return result == VK_ERROR_DEVICE_LOST;
  if (result != VK_ERROR_DEVICE_LOST) return side_state->lost.load();
  if (side_state->lost.exchange(true)) return true;

  const std::string fault = device_fault_text();
  const std::string checkpoints = checkpoint_text();
  const char* where = label ? label : "(unknown)";
  log::message(log::kError, "gfx", "VK_ERROR_DEVICE_LOST observed at %s%s%s%s%s", where,
               fault.empty() ? "" : "; device fault: ", fault.c_str(),
               checkpoints.empty() ? "" : "; checkpoints: ", checkpoints.c_str());

  std::string report = std::string("DEVICE LOST at ") + where + "\n";
  if (!fault.empty()) report += "device fault: " + fault + "\n";
  if (!checkpoints.empty()) report += "checkpoints: " + checkpoints + "\n";
  report += diag::collect_report_sections();
  report += "last files opened (oldest first):\n";
  const std::vector<std::string> crumbs = diag::breadcrumbs();
  if (crumbs.empty()) report += "  (none)\n";
  for (const auto& c : crumbs) report += "  " + c + "\n";

  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    if (end > start)
      log::message(log::kError, "gfx", "devicelost: %.*s", static_cast<int>(end - start), report.data() + start);
    start = end + 1;
  }
  log::flush();

  auto source = g_crash_path_source.load();
  std::string path = source ? source() : std::string();
  const std::size_t n = std::strlen(kCrashEnding);
  if (path.size() >= n && path.compare(path.size() - n, n, kCrashEnding) == 0) {
    path.replace(path.size() - n, n, "_devicelost.txt");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(report.data(), 1, report.size(), f);
      std::fclose(f);
    }
  }
  return true;
}

std::string Device::device_fault_text() {
  if (!side_state || !device_fault || !device || !vkGetDeviceProcAddr) return {};
  DeviceSideState& s = *side_state;
  std::unique_lock lock(s.fault_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  if (s.fault_queried && !s.fault_text.empty()) return s.fault_text;
  auto get = reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(vkGetDeviceProcAddr(device, "vkGetDeviceFaultInfoEXT"));
  if (!get) {
    s.fault_queried = true;
    return {};
  }
  VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
  VkResult r = get(device, &counts, nullptr);
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return {};
  std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
  std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
  std::vector<std::uint8_t> binary;
  if (counts.vendorBinarySize <= 0x1000000)
    binary.resize(counts.vendorBinarySize);
  else
    counts.vendorBinarySize = 0;
  const std::uint32_t room_addresses = counts.addressInfoCount, room_vendors = counts.vendorInfoCount;
  VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
  info.pAddressInfos = addresses.empty() ? nullptr : addresses.data();
  info.pVendorInfos = vendors.empty() ? nullptr : vendors.data();
  info.pVendorBinaryData = binary.empty() ? nullptr : binary.data();
  r = get(device, &counts, &info);
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return {};
  s.fault_queried = true;
  char piece[400];
  std::string text;
  std::snprintf(piece, sizeof piece, "description '%s'", info.description[0] ? info.description : "(none)");
  text += piece;
  for (std::uint32_t i = 0; i < counts.addressInfoCount && i < room_addresses; ++i) {
    std::snprintf(piece, sizeof piece, "; address 0x%llx (type %d, precision 0x%llx)",
                  static_cast<unsigned long long>(addresses[i].reportedAddress),
                  static_cast<int>(addresses[i].addressType),
                  static_cast<unsigned long long>(addresses[i].addressPrecision));
    text += piece;
  }
  for (std::uint32_t i = 0; i < counts.vendorInfoCount && i < room_vendors; ++i) {
    std::snprintf(piece, sizeof piece, "; vendor '%s' code 0x%llx data 0x%llx", vendors[i].description,
                  static_cast<unsigned long long>(vendors[i].vendorFaultCode),
                  static_cast<unsigned long long>(vendors[i].vendorFaultData));
    text += piece;
  }
  if (!binary.empty() && counts.vendorBinarySize != 0) {
    std::snprintf(piece, sizeof piece, "; vendorBinary %llu bytes",
                  static_cast<unsigned long long>(counts.vendorBinarySize));
    text += piece;
  }
  s.fault_text = text;
  return text;
}

std::string Device::checkpoint_text() {
  if (!side_state || !diagnostic_checkpoints || !vkGetQueueCheckpointDataNV || !queue) return {};
  std::unique_lock lock(queue_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  std::uint32_t n = 0;
  vkGetQueueCheckpointDataNV(queue, &n, nullptr);
  std::vector<VkCheckpointDataNV> data(n, {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV});
  if (n) vkGetQueueCheckpointDataNV(queue, &n, data.data());
  std::string text;
  char piece[256];
  for (std::uint32_t i = 0; i < n && i < data.size(); ++i) {
    const char* marker = static_cast<const char*>(data[i].pCheckpointMarker);
    std::snprintf(piece, sizeof piece, "%sstage 0x%x: %s", i ? "; " : "", static_cast<unsigned>(data[i].stage),
                  marker ? marker : "(null)");
    text += piece;
  }
  return text;
}

void Device::set_checkpoint(VkCommandBuffer command_buffer, const char* label) {
  if (!side_state || !label || !*label || !command_buffer || !diagnostic_checkpoints || !vkCmdSetCheckpointNV ||
      side_state->lost.load())
    return;
  const char* marker = kCapMarker;
  {
    std::lock_guard lock(side_state->label_mutex);
    auto& labels = side_state->labels;
    auto it = labels.find(label);
    if (it != labels.end()) {
      marker = it->second.get();
    } else if (labels.size() < kMaxLabels) {
      const std::size_t len = std::strlen(label);
      auto copy = std::make_unique<char[]>(len + 1);
      std::memcpy(copy.get(), label, len + 1);
      marker = copy.get();
      labels.emplace(label, std::move(copy));
    }
  }
  vkCmdSetCheckpointNV(command_buffer, marker);
}

}  // namespace vexa::gfx
