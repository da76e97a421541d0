// The device-loss report, the fault and checkpoint texts and the checkpoint
// labels, through entry points of the tests' own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "diag/thread_registry.h"
#include "gfx/device.h"
#include "runtime/kernel/log_capture.h"

namespace {

using namespace vexa::gfx;
namespace fs = std::filesystem;

std::string g_crash_path;
std::string crash_path() { return g_crash_path; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeviceLost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gfx-lost-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    g_crash_path = (dir_ / "tsr_crash.txt").string();
    set_crash_report_path_source(&crash_path);
    vexa::diag::clear_breadcrumbs();
  }
  void TearDown() override {
    set_crash_report_path_source(nullptr);
    fs::remove_all(dir_);
  }
  fs::path report() const { return dir_ / "tsr_devicelost.txt"; }
  fs::path dir_;
};

TEST_F(DeviceLost, OnlyTheFirstLossReports) {
  LogCapture log;
  Device d;
  EXPECT_FALSE(d.report_device_lost(VK_SUCCESS, "ok"));
  EXPECT_FALSE(d.report_device_lost(VK_ERROR_OUT_OF_DEVICE_MEMORY, "oom"));
  EXPECT_FALSE(fs::exists(report()));
  EXPECT_FALSE(d.is_device_lost());

  EXPECT_TRUE(d.report_device_lost(VK_ERROR_DEVICE_LOST, nullptr));
  EXPECT_TRUE(d.is_device_lost());
  EXPECT_TRUE(log.has_text("VK_ERROR_DEVICE_LOST observed at (unknown)"));
  const std::string text = read_file(report());
  EXPECT_EQ(text.rfind("DEVICE LOST at (unknown)\n", 0), 0u) << text;
  const std::string tail = "last files opened (oldest first):\n  (none)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(log.has_text("devicelost: DEVICE LOST at (unknown)"));
  EXPECT_TRUE(log.has_text("devicelost:   (none)"));

  // Any later result, from any thread, only reads the flag.
  fs::remove(report());
  const auto lines = log.lines().size();
  bool second = false;
  std::thread([&] { second = d.report_device_lost(VK_ERROR_DEVICE_LOST, "other"); }).join();
  EXPECT_TRUE(second);
  EXPECT_TRUE(d.report_device_lost(VK_SUCCESS, "after"));
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(DeviceLost, BreadcrumbsAreListedAndOtherPathsAreOnlyLogged) {
  vexa::diag::add_breadcrumb("open", "romfs:/a.bin");
  {
    LogCapture log;
    Device d;
    EXPECT_TRUE(d.report_device_lost(VK_ERROR_DEVICE_LOST, "frame"));
    const std::string text = read_file(report());
    EXPECT_EQ(text.rfind("DEVICE LOST at frame\n", 0), 0u);
    EXPECT_NE(text.find("last files opened (oldest first):\n  "), std::string::npos);
    EXPECT_NE(text.find("romfs:/a.bin"), std::string::npos) << text;
    EXPECT_EQ(text.find("(none)"), std::string::npos);
  }
  fs::remove(report());
  g_crash_path = (dir_ / "tsr_report.log").string();
  LogCapture log;
  Device d;
  EXPECT_TRUE(d.report_device_lost(VK_ERROR_DEVICE_LOST, "x"));
  EXPECT_TRUE(log.has_text("VK_ERROR_DEVICE_LOST observed at x"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// --- Fault text and checkpoints through fake entry points -------------------

std::uint64_t g_binary_size = 0;
VKAPI_ATTR VkResult VKAPI_CALL fake_fault(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
  if (!info) {
    counts->addressInfoCount = 1;
    counts->vendorInfoCount = 1;
    counts->vendorBinarySize = g_binary_size;
    return VK_SUCCESS;
  }
  std::strcpy(info->description, "page fault");
  info->pAddressInfos[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x1000, 0xfff};
  std::strcpy(info->pVendorInfos[0].description, "mmu");
  info->pVendorInfos[0].vendorFaultCode = 7;
  info->pVendorInfos[0].vendorFaultData = 9;
  EXPECT_EQ(info->pVendorBinaryData == nullptr, counts->vendorBinarySize == 0);
  return VK_SUCCESS;
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gdpa(VkDevice, const char* name) {
  return std::strcmp(name, "vkGetDeviceFaultInfoEXT") == 0 ? reinterpret_cast<PFN_vkVoidFunction>(&fake_fault)
                                                           : nullptr;
}

VKAPI_ATTR void VKAPI_CALL fake_checkpoint_data(VkQueue, uint32_t* count, VkCheckpointDataNV* data) {
  if (!data) {
    *count = 2;
    return;
  }
  data[0].stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  data[0].pCheckpointMarker = const_cast<char*>("frame 7");
  data[1].stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
  data[1].pCheckpointMarker = nullptr;
}

std::mutex g_marker_mutex;
std::vector<const void*> g_markers;
VKAPI_ATTR void VKAPI_CALL fake_set_checkpoint(VkCommandBuffer, const void* marker) {
  std::lock_guard lock(g_marker_mutex);
  g_markers.push_back(marker);
}

// Restores the global entry points the tests replace.
struct FakeEntryPoints {
  PFN_vkGetDeviceProcAddr gdpa = vkd::vkGetDeviceProcAddr;
  PFN_vkGetQueueCheckpointDataNV data = vkd::vkGetQueueCheckpointDataNV;
  PFN_vkCmdSetCheckpointNV set = vkd::vkCmdSetCheckpointNV;
  FakeEntryPoints() {
    vkd::vkGetDeviceProcAddr = fake_gdpa;
    vkd::vkGetQueueCheckpointDataNV = fake_checkpoint_data;
    vkd::vkCmdSetCheckpointNV = fake_set_checkpoint;
    g_markers.clear();
  }
  ~FakeEntryPoints() {
    vkd::vkGetDeviceProcAddr = gdpa;
    vkd::vkGetQueueCheckpointDataNV = data;
    vkd::vkCmdSetCheckpointNV = set;
  }
};

// A device record with fake handles that nothing destroys.
void fake_handles(Device& d) {
  d.device_fault = 1;
  d.diagnostic_checkpoints = 1;
  d.device = reinterpret_cast<VkDevice>(0x10);
  d.queue = reinterpret_cast<VkQueue>(0x20);
}
void drop_handles(Device& d) {
  d.device = VK_NULL_HANDLE;
  d.queue = VK_NULL_HANDLE;
}

TEST_F(DeviceLost, FaultAndCheckpointsJoinTheReport) {
  FakeEntryPoints fake;
  LogCapture log;
  g_binary_size = 4096;
  Device d;
  fake_handles(d);
  EXPECT_TRUE(d.report_device_lost(VK_ERROR_DEVICE_LOST, "Renderer::end_frame"));
  drop_handles(d);
  const std::string fault =
      "description 'page fault'; address 0x1000 (type 1, precision 0xfff); vendor 'mmu' code 0x7 data 0x9; "
      "vendorBinary 4096 bytes";
  const std::string checkpoints = "stage 0x1: frame 7; stage 0x2000: (null)";
  EXPECT_TRUE(log.has_text("VK_ERROR_DEVICE_LOST observed at Renderer::end_frame; device fault: " + fault +
                           "; checkpoints: " + checkpoints));
  const std::string text = read_file(report());
  EXPECT_EQ(text.rfind("DEVICE LOST at Renderer::end_frame\ndevice fault: " + fault + "\ncheckpoints: " +
                           checkpoints + "\n",
                       0),
            0u)
      << text;
}

TEST_F(DeviceLost, AHugeVendorBinaryIsNotFetchedAndABusyQueueIsSkipped) {
  FakeEntryPoints fake;
  g_binary_size = 20u << 20;
  Device d;
  fake_handles(d);
  EXPECT_EQ(d.device_fault_text(), "description 'page fault'; address 0x1000 (type 1, precision 0xfff); vendor 'mmu' code 0x7 data 0x9");
  {
    std::lock_guard busy(d.queue_mutex);
    EXPECT_EQ(d.checkpoint_text(), "");
  }
  EXPECT_EQ(d.checkpoint_text(), "stage 0x1: frame 7; stage 0x2000: (null)");
  d.device_fault = 0;
  EXPECT_EQ(d.device_fault_text(), "");
  drop_handles(d);
}

TEST_F(DeviceLost, CheckpointLabelsAreCappedAndSharedAcrossThreads) {
  FakeEntryPoints fake;
  Device d;
  d.diagnostic_checkpoints = 1;
  const auto cb = reinterpret_cast<VkCommandBuffer>(0x30);
  d.set_checkpoint(cb, "first");
  const void* first = g_markers.back();
  for (int i = 1; i < 4096; ++i) d.set_checkpoint(cb, ("label " + std::to_string(i)).c_str());
  EXPECT_EQ(d.side_state->labels.size(), 4096u);
  d.set_checkpoint(cb, "one too many");
  EXPECT_STREQ(static_cast<const char*>(g_markers.back()), "<checkpoint-cap>");
  d.set_checkpoint(cb, "first");
  EXPECT_EQ(g_markers.back(), first);
  EXPECT_STREQ(static_cast<const char*>(first), "first");
  d.set_checkpoint(cb, "");
  d.set_checkpoint(cb, nullptr);
  d.set_checkpoint(VK_NULL_HANDLE, "first");
  EXPECT_EQ(g_markers.size(), 4098u);

  // One text from two threads is stored once.
  Device e;
  e.diagnostic_checkpoints = 1;
  g_markers.clear();
  std::string text = "shared";
  std::thread a([&] { e.set_checkpoint(cb, std::string(text).c_str()); });
  std::thread b([&] { e.set_checkpoint(cb, std::string(text).c_str()); });
  a.join();
  b.join();
  EXPECT_EQ(e.side_state->labels.size(), 1u);
  ASSERT_EQ(g_markers.size(), 2u);
  EXPECT_EQ(g_markers[0], g_markers[1]);

  // Nothing after the loss.
  e.side_state->lost = true;
  e.set_checkpoint(cb, "late");
  EXPECT_EQ(g_markers.size(), 2u);
}

}  // namespace
