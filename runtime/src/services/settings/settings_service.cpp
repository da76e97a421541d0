// The settings services. Nothing is stored on disk: answers come from the
// title configuration, a fixed table or two process-wide words.

#include "services/settings/settings_service.h"
#include "services/service_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "config/log.h"
#include "title/title_config.h"

namespace vexa::services {
namespace {

constexpr std::uint32_t kResultOutOfRange = 0x4E269;
constexpr std::uint32_t kResultNoBuffer = 0x65069;
constexpr const char* kVersionHash = "76b10c2dab7d3aa73fc162f8dff1655e6a21caf4";
constexpr const char* kMakerName = "Vexa ";

std::atomic<std::uint8_t> g_lock_screen{0};
std::atomic<std::int32_t> g_color_set{0};

const SettingsItem kItems[] = {
    {"idle", "dim_level_percent_lcd", 1, 10, nullptr},
    {"audio", "uac_speaker_enabled", 0, 0, nullptr},
    {"capsrv", "screenshot_layerstack", 2, 0, "screenshot"},
    {"account", "na_required_for_network_service", 0, 1, nullptr},
};

struct OutBuffer {
  bool present = false;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

OutBuffer output_buffer(const ipc::Request& r) {
  if (!r.b_buffers.empty() && r.b_buffers[0].address != 0) return {true, r.b_buffers[0].address, r.b_buffers[0].size};
  if (!r.c_buffers.empty()) return {true, r.c_buffers[0].address, r.c_buffers[0].size & 0xFFFFFFFFu};
  return {};
}

void copy_out(const OutBuffer& out, const void* data, std::uint64_t size) {
  if (out.address == 0 || size == 0) return;
  std::memcpy(reinterpret_cast<void*>(out.address), data, size);
}

// Input text i: 72-byte field, at most 71 bytes, up to the first NUL.
std::string input_text(const ipc::Request& r, std::size_t i) {
  std::uint64_t address = 0, size = 0;
  if (i < r.a_buffers.size() && r.a_buffers[i].address != 0) {
    address = r.a_buffers[i].address;
    size = r.a_buffers[i].size;
  } else if (i < r.x_buffers.size()) {
    address = r.x_buffers[i].address;
    size = r.x_buffers[i].size & 0xFFFFFFFFu;
  }
  char field[72] = {};
  if (address != 0) std::memcpy(field, reinterpret_cast<const void*>(address), std::min<std::uint64_t>(size, 71));
  return std::string(field);
}

// One decimal number of at most 32 bits; false on an empty run or overflow.
bool parse_number(const std::string& text, std::size_t& pos, std::uint32_t& value) {
  const std::size_t start = pos;
  std::uint64_t v = 0;
  bool overflow = false;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    if (v > 0xFFFFFFFFull) overflow = true, v = 0xFFFFFFFFull + 1;
    ++pos;
  }
  if (pos == start || overflow) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t get_language_code(ipc::Request&, ipc::Response& out) {
  out.push_u64(title::language_code(title::config()->language));
  return 0;
}

std::uint32_t make_language_code(ipc::Request& r, ipc::Response& out) {
  const std::uint32_t index = r.u32(0);
  if (index >= title::kLanguageCount) {
    log::message(1, "set", "MakeLanguageCode(%u): out of range", index);
    return kResultOutOfRange;
  }
  out.push_u64(title::language_code(index));
  return 0;
}

std::uint32_t get_region_code(ipc::Request&, ipc::Response& out) {
  const auto region = static_cast<std::uint32_t>(title::config()->region);
  out.push_u32(region <= 5 ? region : 1);
  return 0;
}

std::uint32_t firmware_for_debug(ipc::Request& r, ipc::Response&) {
  FirmwareVersionRecord record;
  make_firmware_version(record);
  const OutBuffer out = output_buffer(r);
  copy_out(out, record.bytes + 0x80, std::min<std::uint64_t>(out.size, 128));
  return 0;
}

std::uint32_t get_firmware_version(ipc::Request& r, ipc::Response&) {
  FirmwareVersionRecord record;
  make_firmware_version(record);
  const OutBuffer out = output_buffer(r);
  copy_out(out, record.bytes, std::min<std::uint64_t>(out.size, sizeof record.bytes));
  return 0;
}

std::uint32_t nickname(ipc::Request& r, ipc::Response&) { return write_device_nickname(r); }

std::uint32_t settings_value_size(ipc::Request& r, ipc::Response& out) {
  const std::string cls = input_text(r, 0), key = input_text(r, 1);
  const SettingsItem* item = find_settings_item(cls.c_str(), key.c_str());
  out.push_u64(item ? settings_item_bytes(*item).size() : 0);
  return 0;
}

std::uint32_t settings_value(ipc::Request& r, ipc::Response& out) {
  const std::string cls = input_text(r, 0), key = input_text(r, 1);
  const OutBuffer buffer = output_buffer(r);
  const SettingsItem* item = find_settings_item(cls.c_str(), key.c_str());
  if (!item) {
    log::message(2, "set:sys", "GetSettingsItemValue(%s!%s): no such setting in the table, answering size 0", cls.c_str(),
                 key.c_str());
    if (buffer.address != 0 && buffer.size != 0) std::memset(reinterpret_cast<void*>(buffer.address), 0, buffer.size);
    out.push_u64(0);
    return 0;
  }
  const auto bytes = settings_item_bytes(*item);
  const std::uint64_t n = std::min<std::uint64_t>(buffer.size, bytes.size());
  copy_out(buffer, bytes.data(), n);
  out.push_u64(buffer.address != 0 ? n : 0);
  return 0;
}

void setup_set(ipc::Service& s) {
  s.add_command(0, "GetLanguageCode", get_language_code);
  s.add_command(1, "GetAvailableLanguageCodes", [](ipc::Request& r, ipc::Response& out) {
    out.push_u32(write_language_codes(r, 15));
    return 0u;
  });
  s.add_command(2, "MakeLanguageCode", make_language_code);
  s.add_command(3, "GetAvailableLanguageCodeCount", [](ipc::Request&, ipc::Response& out) {
    out.push_u32(15);
    return 0u;
  });
  s.add_command(4, "GetRegionCode", get_region_code);
  s.add_command(5, "GetAvailableLanguageCodes2", [](ipc::Request& r, ipc::Response& out) {
    out.push_u32(write_language_codes(r, 18));
    return 0u;
  });
  s.add_command(6, "GetAvailableLanguageCodeCount2", [](ipc::Request&, ipc::Response& out) {
    out.push_u32(18);
    return 0u;
  });
  s.add_command(8, "GetQuestFlag", [](ipc::Request&, ipc::Response& out) {
    out.data.push_back(0);
    return 0u;
  });
  s.add_command(10, "GetFirmwareVersionForDebug", firmware_for_debug);
  s.add_command(11, "GetDeviceNickName", nickname);
}

void setup_set_sys(ipc::Service& s) {
  s.add_command(3, "GetFirmwareVersion", get_firmware_version);
  s.add_command(4, "GetFirmwareVersion2", get_firmware_version);
  s.add_command(7, "GetLockScreenFlag", [](ipc::Request&, ipc::Response& out) {
    out.data.push_back(g_lock_screen.load() != 0 ? 1 : 0);
    return 0u;
  });
  s.add_command(8, "SetLockScreenFlag", [](ipc::Request& r, ipc::Response&) {
    g_lock_screen.exchange(r.size > 0 && r.data[0] != 0 ? 1 : 0);
    return 0u;
  });
  s.add_command(23, "GetColorSetId", [](ipc::Request&, ipc::Response& out) {
    out.push_u32(static_cast<std::uint32_t>(g_color_set.load()));
    return 0u;
  });
  s.add_command(24, "SetColorSetId", [](ipc::Request& r, ipc::Response&) {
    g_color_set.exchange(static_cast<std::int32_t>(r.u32(0)));
    return 0u;
  });
  s.add_command(37, "GetSettingsItemValueSize", settings_value_size);
  s.add_command(38, "GetSettingsItemValue", settings_value);
  s.add_command(68, "GetSerialNumber", [](ipc::Request&, ipc::Response& out) {
    std::uint8_t serial[24] = {};
    std::memcpy(serial, "VEXA0000000000", 14);
    out.push_bytes(serial, sizeof serial);
    return 0u;
  });
  s.add_command(77, "GetDeviceNickName", nickname);
  s.add_command(79, "GetProductModel", [](ipc::Request&, ipc::Response& out) {
    out.push_u32(1);
    return 0u;
  });
}

}  // namespace

void make_firmware_version(FirmwareVersionRecord& record) {
  const std::string text = title::config()->firmware;
  std::uint32_t major = 12, minor = 1, micro = 0;
  std::string display = "12.1.0";
  std::size_t pos = 0;
  std::uint32_t first = 0;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9' && parse_number(text, pos, first)) {
    major = first;
    minor = 0;
    micro = 0;
    std::uint32_t value = 0;
    if (pos < text.size() && text[pos] == '.' && parse_number(text, ++pos, value)) {
      minor = value;
      if (pos < text.size() && text[pos] == '.' && parse_number(text, ++pos, value)) micro = value;
    }
    display = text;
  }
  std::uint8_t* b = record.bytes;
  std::memset(b, 0, sizeof record.bytes);
  b[0] = static_cast<std::uint8_t>(major);
  b[1] = static_cast<std::uint8_t>(minor);
  b[2] = static_cast<std::uint8_t>(micro);
  b[4] = 1;
  std::memcpy(b + 0x08, "NX", 2);
  if (display == "12.1.0") std::memcpy(b + 0x28, kVersionHash, 40);
  std::memcpy(b + 0x68, display.data(), std::min<std::size_t>(display.size(), 23));
  const std::string title_text = std::string(kMakerName) + "SDK Firmware for NX " + display + "-1.0";
  std::memcpy(b + 0x80, title_text.data(), std::min<std::size_t>(title_text.size(), 127));
}

std::uint32_t write_language_codes(const ipc::Request& request, std::uint32_t limit) {
  const OutBuffer out = output_buffer(request);
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.size / 8, limit));
  std::vector<std::uint8_t> slots(8ull * count, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* code = title::language_code_text(i);
    std::memcpy(slots.data() + 8ull * i, code, std::min<std::size_t>(std::strlen(code), 7));
  }
  copy_out(out, slots.data(), std::min<std::uint64_t>(slots.size(), out.size));
  return count;
}

std::uint32_t write_device_nickname(const ipc::Request& request) {
  const OutBuffer out = output_buffer(request);
  if (!out.present || out.address == 0) return kResultNoBuffer;
  const std::uint64_t n = std::min<std::uint64_t>(out.size, 128);
  if (n == 0) return 0;
  std::vector<std::uint8_t> field(n, 0);
  const std::string& name = title::config()->device_nickname;
  std::memcpy(field.data(), name.data(), std::min<std::uint64_t>(name.size(), n - 1));
  copy_out(out, field.data(), n);
  return 0;
}

const SettingsItem* find_settings_item(const char* class_name, const char* key_name) {
  const std::size_t class_length = std::strlen(class_name);
  if (class_length < 4 || class_length > 7) return nullptr;
  for (const SettingsItem& item : kItems) {
    if (std::strcmp(item.class_name, class_name) == 0 && std::strcmp(item.key_name, key_name) == 0) return &item;
  }
  return nullptr;
}

std::vector<std::uint8_t> settings_item_bytes(const SettingsItem& item) {
  switch (item.kind) {
    case 0:
      return {static_cast<std::uint8_t>(item.value != 0 ? 1 : 0)};
    case 1: {
      std::vector<std::uint8_t> v(4);
      std::memcpy(v.data(), &item.value, 4);
      return v;
    }
    default: {
      std::vector<std::uint8_t> v(item.text, item.text + std::strlen(item.text));
      v.push_back(0);
      return v;
    }
  }
}

void register_settings() {
  ipc::register_service("set", [] { return ipc::make_service("set", setup_set); });
  ipc::register_service("set:sys", [] { return ipc::make_service("set:sys", setup_set_sys); });
}

void reset_settings() {
  g_color_set.exchange(0);
  g_lock_screen.exchange(0);
}

}  // namespace vexa::services
