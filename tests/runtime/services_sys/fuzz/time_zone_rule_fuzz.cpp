// libFuzzer target for time-zone rules: guest rule records through both
// conversions, TZ values as POSIX rules, and zone files (TZif) from bytes.
// The first byte picks which.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/support/fuzz_log.h"
#include "runtime/support/fuzz_reader.h"
#include "services/time/time_zone_rule.h"

namespace {

using namespace vexa::services;

std::string g_zone_file;

using Reader = vexa::testing::FuzzReader;

void convert(const std::uint8_t* rule, Reader& in) {
  CalendarTime calendar;
  CalendarAdditionalInfo info;
  for (int i = 0; i < 4; ++i) {
    const auto t = in.take<std::int64_t>();
    if (rule_to_calendar_time(rule, t, calendar, info)) {
      if (calendar.month < 1 || calendar.month > 12 || calendar.day < 1 || calendar.day > 31 || calendar.hour > 23 ||
          calendar.minute > 59 || calendar.second > 59 || info.day_of_week > 6 || info.day_of_year > 365)
        std::abort();
    }
    const auto asked = in.take<CalendarTime>();
    std::int64_t out[2];
    const int n = rule_to_posix_time(rule, asked, out);
    if (n < 0 || n > 2 || (n == 2 && out[0] > out[1])) std::abort();
  }
}

// A guest rule laid out field by field from the input, so that short inputs
// reach the types and abbreviations too.
void guest_rule(Reader& in) {
  std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0);
  const auto times = static_cast<std::int32_t>(in.take<std::uint16_t>() % 1002);
  const auto types = static_cast<std::int32_t>(in.take<std::uint8_t>() % 130);
  const auto chars = static_cast<std::int32_t>(in.take<std::uint16_t>() % 514);
  std::memcpy(rule.data(), &times, 4);
  std::memcpy(rule.data() + 4, &types, 4);
  std::memcpy(rule.data() + 8, &chars, 4);
  rule[12] = in.take<std::uint8_t>() & 1;
  rule[13] = in.take<std::uint8_t>() & 1;
  std::int64_t t = in.take<std::int64_t>();
  const std::int64_t step = in.take<std::int64_t>();
  for (int i = 0; i < times && i < 1000; ++i) {
    std::memcpy(rule.data() + 16 + 8 * i, &t, 8);
    rule[8016 + i] = static_cast<std::uint8_t>(in.take<std::uint8_t>() % (types + 1));
    t = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(step | 1));
  }
  for (int i = 0; i < types && i < 128; ++i) {
    const auto offset = in.take<std::int32_t>();
    std::memcpy(rule.data() + 9016 + 16 * i, &offset, 4);
    rule[9016 + 16 * i + 4] = in.take<std::uint8_t>() & 1;
    const auto index = static_cast<std::int32_t>(in.take<std::uint16_t>() % (chars + 1));
    std::memcpy(rule.data() + 9016 + 16 * i + 8, &index, 4);
  }
  for (int i = 0; i < chars && i < 512; ++i) rule[11064 + i] = in.take<std::uint8_t>();
  const auto default_type = static_cast<std::int32_t>(in.take<std::uint8_t>() % (types + 1));
  std::memcpy(rule.data() + 11576, &default_type, 4);
  convert(rule.data(), in);
}

void host_rule(const char* tz, Reader& in) {
  std::vector<std::uint8_t> rule(kTimeZoneRuleSize, 0xEE);
  std::string name;
  build_host_zone_rule(tz, "/nonexistent/localtime", rule.data(), &name);
  if (!rule_is_valid(rule.data()) || name.empty() || name.size() > 35) std::abort();
  convert(rule.data(), in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::testing::quiet_runtime_log();
  setenv("TZDIR", "/nonexistent", 1);  // POSIX texts must not name database files
  char dir[] = "/tmp/tz-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_zone_file = std::string(dir) + "/zone";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0:
      guest_rule(in);
      break;
    case 1: {
      // A TZ value up to its first NUL; the rest feeds the conversions.
      const std::size_t n = strnlen(reinterpret_cast<const char*>(in.data), in.size);
      std::string tz(reinterpret_cast<const char*>(in.data), n);
      if (!tz.empty() && (tz[0] == '/' || tz[0] == ':')) tz.insert(0, "X");  // no host files
      in.data += std::min(n + 1, in.size);
      in.size -= std::min(n + 1, in.size);
      host_rule(tz.c_str(), in);
      break;
    }
    default: {
      {
        std::ofstream out(g_zone_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(in.data), static_cast<std::streamsize>(in.size));
      }
      Reader conversions{data, size};
      host_rule(g_zone_file.c_str(), conversions);
      break;
    }
  }
  return 0;
}
