#pragma once
// The settings services "set" and "set:sys": language and region, firmware
// version, device nickname and the fixed settings items.

#include <cstdint>
#include <optional>
#include <vector>

#include "ipc/service.h"

namespace vexa::services {

// 256 bytes, the layout the guest's GetFirmwareVersion reads.
struct FirmwareVersionRecord {
  std::uint8_t bytes[256] = {};
};

struct SettingsItem {
  const char* class_name;
  const char* key_name;
  std::uint8_t kind;  // 0 boolean, 1 u32, 2 text
  std::uint32_t value;
  const char* text;
};

void make_firmware_version(FirmwareVersionRecord& record);
// Writes up to `limit` 8-byte language codes into the request's output
// buffer; answers the count.
std::uint32_t write_language_codes(const ipc::Request& request, std::uint32_t limit);
std::uint32_t write_device_nickname(const ipc::Request& request);
const SettingsItem* find_settings_item(const char* class_name, const char* key_name);
std::vector<std::uint8_t> settings_item_bytes(const SettingsItem& item);


}  // namespace vexa::services
