// Time-zone rules: building the device rule from the tz database and the two
// conversions between POSIX time and calendar time.

#include "services/time/time_zone_rule.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "config/log.h"

namespace vexa::services {
namespace {

constexpr int kMaxTimes = 1000;
constexpr int kMaxTypes = 128;
constexpr int kMaxChars = 512;
constexpr std::int64_t kCycleSeconds = 12622780800;  // 400 Gregorian years
constexpr std::int64_t kBuildEnd = 2145916800;        // 2038-01-01 00:00:00 UTC

constexpr std::size_t kOffTimes = 16;
constexpr std::size_t kOffTypes = 8016;
constexpr std::size_t kOffTypeInfo = 9016;
constexpr std::size_t kOffChars = 11064;
constexpr std::size_t kOffDefault = 11576;

// A private, aligned copy of a rule with typed accessors.
struct Rule {
  std::int32_t time_count = 0;
  std::int32_t type_count = 0;
  std::int32_t char_count = 0;
  std::uint8_t cycle_after = 0;
  std::uint8_t cycle_before = 0;
  std::int64_t times[kMaxTimes] = {};
  std::uint8_t types[kMaxTimes] = {};
  struct Type {
    std::int32_t utc_offset;
    std::uint8_t is_dst;
    std::int32_t abbreviation_index;
  } type_info[kMaxTypes] = {};
  char chars[kMaxChars] = {};
  std::int32_t default_type = 0;
};

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

void decode(const std::uint8_t* raw, Rule& r) {
  r.time_count = load<std::int32_t>(raw);
  r.type_count = load<std::int32_t>(raw + 4);
  r.char_count = load<std::int32_t>(raw + 8);
  r.cycle_after = raw[12];
  r.cycle_before = raw[13];
  std::memcpy(r.times, raw + kOffTimes, sizeof r.times);
  std::memcpy(r.types, raw + kOffTypes, sizeof r.types);
  for (int i = 0; i < kMaxTypes; ++i) {
    const std::uint8_t* e = raw + kOffTypeInfo + 16 * i;
    r.type_info[i] = {load<std::int32_t>(e), e[4], load<std::int32_t>(e + 8)};
  }
  std::memcpy(r.chars, raw + kOffChars, sizeof r.chars);
  r.default_type = load<std::int32_t>(raw + kOffDefault);
}

bool valid(const Rule& r) {
  if (r.time_count < 0 || r.time_count > kMaxTimes) return false;
  if (r.type_count < 1 || r.type_count > kMaxTypes) return false;
  if (r.char_count < 0 || r.char_count > kMaxChars) return false;
  if (r.default_type < 0 || r.default_type >= r.type_count) return false;
  for (int i = 0; i < r.time_count; ++i) {
    if (r.types[i] >= r.type_count) return false;
    if (i > 0 && r.times[i] <= r.times[i - 1]) return false;
  }
  for (int i = 0; i < r.type_count; ++i) {
    if (r.type_info[i].abbreviation_index < 0 || r.type_info[i].abbreviation_index >= r.char_count) return false;
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int type_at(const Rule& r, std::int64_t t) {
  if (r.time_count == 0 || t < r.times[0]) return r.default_type;
  const std::int64_t* end = r.times + r.time_count;
  const std::int64_t* it = std::upper_bound(r.times, end, t);
  return r.types[(it - r.times) - 1];
}

// Moves t into the span the transitions cover when the cycle flags ask for
// it; `years` receives the shift to apply to a calendar year.
bool cycle_into_span(const Rule& r, std::int64_t& t, std::int64_t& years) {
  // Guest rules may put their transitions anywhere in the s64 range: the
  // distances are taken wide, and a move that leaves the range fails.
  using Wide = __int128;
  years = 0;
  for (int moves = 0; r.time_count > 0; ++moves) {
    const std::int64_t first = r.times[0], last = r.times[r.time_count - 1];
    Wide moved = 0;
    if (r.cycle_before && t < first) {
      if (moves == 2) return false;
      const Wide k = (Wide(first) - t - 1) / kCycleSeconds;
      moved = Wide(t) + (k + 1) * kCycleSeconds;
      years -= static_cast<std::int64_t>(400 * (k + 1));
    } else if (r.cycle_after && t > last) {
      if (moves == 2) return false;
      const Wide k = (Wide(t) - last - 1) / kCycleSeconds;
      moved = Wide(t) - (k + 1) * kCycleSeconds;
      years += static_cast<std::int64_t>(400 * (k + 1));
    } else {
      break;
    }
    if (moved < INT64_MIN || moved > INT64_MAX) return false;
    t = static_cast<std::int64_t>(moved);
  }
  return true;
}

void write_utc(std::uint8_t* rule) {
  std::memset(rule, 0, kTimeZoneRuleSize);
  store<std::int32_t>(rule + 4, 1);
  store<std::int32_t>(rule + 8, 4);
  std::memcpy(rule + kOffChars, "UTC", 4);
}

struct LocalType {
  std::int32_t offset = 0;
  bool dst = false;
  std::string abbreviation;
  bool operator==(const LocalType& o) const {
    return offset == o.offset && dst == o.dst && abbreviation == o.abbreviation;
  }
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::int64_t be64(const std::uint8_t* p) {
  return static_cast<std::int64_t>((std::uint64_t(be32(p)) << 32) | be32(p + 4));
}

// Reads a TZif file into transitions and types; false on anything malformed.
bool read_tzif(const std::vector<std::uint8_t>& f, std::vector<std::int64_t>& times, std::vector<std::uint8_t>& idx,
               std::vector<LocalType>& types, std::string& footer) {
  auto header = [&](std::size_t at, std::uint32_t c[6]) {
    if (f.size() < at + 44 || std::memcmp(f.data() + at, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; ++i) c[i] = be32(f.data() + at + 20 + 4 * i);
    return true;
  };
  std::uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c)) return false;
  std::size_t at = 0;
  std::size_t time_size = 4;
  if (f[4] >= '2') {
    const std::uint64_t v1 = 44ull + c[3] * 5ull + c[4] * 6ull + c[5] + c[2] * 8ull + c[1] + c[0];
    at = v1;
    if (!header(at, c)) return false;
    time_size = 8;
  }
  const std::uint64_t need =
      44ull + c[3] * (time_size + 1) + c[4] * 6ull + c[5] + c[2] * (time_size + 4) + c[1] + c[0];
  if (c[4] == 0 || c[4] > 256 || c[5] == 0 || f.size() < at + need) return false;
  const std::uint8_t* p = f.data() + at + 44;
  for (std::uint32_t i = 0; i < c[3]; ++i)
    times.push_back(time_size == 8 ? be64(p + 8 * i) : static_cast<std::int32_t>(be32(p + 4 * i)));
  p += c[3] * time_size;
  idx.assign(p, p + c[3]);
  p += c[3];
  const std::uint8_t* info = p;
  const char* chars = reinterpret_cast<const char*>(p + c[4] * 6);
  for (std::uint32_t i = 0; i < c[4]; ++i) {
    const std::uint8_t* e = info + 6 * i;
    const std::uint8_t ai = e[5];
    if (ai >= c[5]) return false;
    const std::size_t len = strnlen(chars + ai, c[5] - ai);
    types.push_back({static_cast<std::int32_t>(be32(e)), e[4] != 0, std::string(chars + ai, len)});
  }
  for (auto i : idx)
    if (i >= c[4]) return false;
  // Version 2+ files end with "\n<POSIX TZ string>\n" for the times after
  // the last transition.
  const std::size_t end = at + need;
  if (time_size == 8 && end < f.size() && f[end] == '\n') {
    const auto* text = reinterpret_cast<const char*>(f.data() + end + 1);
    const std::size_t length = f.size() - end - 1;
    const auto* newline = static_cast<const char*>(std::memchr(text, '\n', length));
    if (newline) footer.assign(text, newline);
  }
  return true;
}

// The POSIX TZ string of a TZif footer: "CET-1CEST,M3.5.0,M10.5.0/3".
struct PosixRule {
  LocalType standard;
  bool has_dst = false;
  LocalType daylight;
  struct Date {
    char kind = 'M';  // 'M' month.week.day, 'J' 1-365 without 29 Feb, 'D' 0-365
    int month = 0, week = 0, day = 0;
    std::int64_t time = 7200;
  } start, end;
};

bool parse_name(const char*& p, std::string& name) {
  if (*p == '<') {
    const char* close = std::strchr(p, '>');
    if (!close) return false;
    name.assign(p + 1, close);
    p = close + 1;
  } else {
    const char* s = p;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) ++p;
    name.assign(s, p);
  }
  return name.size() >= 3;
}

bool parse_hms(const char*& p, std::int64_t& seconds) {
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  std::int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') return false;
    std::int64_t v = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++digits) {
      if (digits == 3) return false;
      v = v * 10 + (*p++ - '0');
    }
    parts[i] = v;
    if (*p != ':') break;
    ++p;
  }
  seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return parts[0] <= 167;
}

bool parse_date(const char*& p, PosixRule::Date& date) {
  auto number = [&p](int& v) {
    if (*p < '0' || *p > '9') return false;
    v = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++digits) {
      if (digits == 3) return false;
      v = v * 10 + (*p++ - '0');
    }
    return true;
  };
  if (*p == 'M') {
    ++p;
    date.kind = 'M';
    if (!number(date.month) || *p++ != '.' || !number(date.week) || *p++ != '.' || !number(date.day)) return false;
    if (date.month < 1 || date.month > 12 || date.week < 1 || date.week > 5 || date.day > 6) return false;
  } else if (*p == 'J') {
    ++p;
    date.kind = 'J';
    if (!number(date.day) || date.day < 1 || date.day > 365) return false;
  } else {
    date.kind = 'D';
    if (!number(date.day) || date.day > 365) return false;
  }
  date.time = 7200;
  if (*p == '/') return parse_hms(++p, date.time);
  return true;
}

bool parse_posix_rule(const std::string& text, PosixRule& rule) {
  const char* p = text.c_str();
  std::int64_t offset = 0;
  if (!parse_name(p, rule.standard.abbreviation) || !parse_hms(p, offset)) return false;
  rule.standard.offset = static_cast<std::int32_t>(-offset);
  if (*p == '\0') return true;
  if (!parse_name(p, rule.daylight.abbreviation)) return false;
  rule.has_dst = true;
  rule.daylight.dst = true;
  rule.daylight.offset = rule.standard.offset + 3600;
  if (*p != ',' && *p != '\0') {
    if (!parse_hms(p, offset)) return false;
    rule.daylight.offset = static_cast<std::int32_t>(-offset);
  }
  if (*p != ',') return false;  // no rule: the database always gives one
  if (!parse_date(++p, rule.start) || *p != ',' || !parse_date(++p, rule.end)) return false;
  return *p == '\0';
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Local seconds since 1970 of a rule date in `year`.
std::int64_t rule_date(const PosixRule::Date& d, std::int64_t year) {
  std::int64_t day = 0;
  if (d.kind == 'J') {
    day = days_from_civil(year, 1, 1) + d.day - 1 + (is_leap(year) && d.day >= 60 ? 1 : 0);
  } else if (d.kind == 'D') {
    day = days_from_civil(year, 1, 1) + d.day;
  } else {
    const std::int64_t first = days_from_civil(year, d.month, 1);
    const std::int64_t weekday = ((first + 4) % 7 + 7) % 7;
    day = first + (d.day - weekday + 7) % 7 + 7 * (d.week - 1);
    const std::int64_t next = d.month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, d.month + 1, 1);
    while (day >= next) day -= 7;
  }
  return day * 86400 + d.time;
}

using Transitions = std::vector<std::pair<std::int64_t, LocalType>>;

// The transitions a POSIX rule gives after `last`, through 2037.
void add_posix_transitions(const PosixRule& posix, std::int64_t last, Transitions& all) {
  if (!posix.has_dst) return;
  std::int64_t year = 1970;
  if (last > 0) {
    std::int64_t y;
    int m, d;
    civil_from_days(floor_div(last, 86400), y, m, d);
    year = y;
  }
  Transitions extra;
  for (; year <= 2037; ++year) {
    extra.push_back({rule_date(posix.start, year) - posix.standard.offset, posix.daylight});
    extra.push_back({rule_date(posix.end, year) - posix.daylight.offset, posix.standard});
  }
  std::sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& e : extra)
    if (e.first > last) all.push_back(e);
}

bool write_rule(const Transitions& all, const LocalType& first_type, std::uint8_t* out);

bool build_from_posix(const std::string& text, std::uint8_t* out) {
  PosixRule posix;
  if (!parse_posix_rule(text, posix)) return false;
  Transitions all;
  add_posix_transitions(posix, INT64_MIN, all);
  return write_rule(all, posix.standard, out);
}

// Zone files are a few KiB; TZ may name any file, a device among them.
constexpr std::uintmax_t kMaxZoneFile = 1u << 20;

bool build_from_file(const std::string& path, std::uint8_t* out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxZoneFile) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  file.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> idx;
  std::vector<LocalType> file_types;
  std::string footer;
  if (!read_tzif(file, times, idx, file_types, footer)) return false;

  // Files that stop their transitions early carry the rest in the footer.
  Transitions all;
  for (std::size_t i = 0; i < times.size(); ++i) all.push_back({times[i], file_types[idx[i]]});
  PosixRule posix;
  if (!footer.empty() && parse_posix_rule(footer, posix))
    add_posix_transitions(posix, times.empty() ? INT64_MIN : times.back(), all);
  return write_rule(all, file_types[0], out);
}

bool write_rule(const Transitions& all, const LocalType& first_type, std::uint8_t* out) {
  // The type in force at 1970-01-01 becomes the default (type 0).
  std::size_t before = 0;
  while (before < all.size() && all[before].first <= 0) ++before;
  const LocalType start = before > 0 ? all[before - 1].second : first_type;
  std::vector<LocalType> types{start};
  std::vector<std::pair<std::int64_t, int>> kept;
  int current = 0;
  for (std::size_t i = before; i < all.size() && all[i].first < kBuildEnd; ++i) {
    const LocalType& t = all[i].second;
    int n = static_cast<int>(std::find(types.begin(), types.end(), t) - types.begin());
    if (n == static_cast<int>(types.size())) types.push_back(t);
    if (types.size() > kMaxTypes) return false;
    if (!kept.empty() && kept.back().first == all[i].first) return false;
    if (n == current) continue;
    kept.push_back({all[i].first, n});
    current = n;
    if (kept.size() > kMaxTimes) return false;
  }

  std::string chars;
  std::vector<std::int32_t> abbreviation(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string needle = types[i].abbreviation + '\0';
    std::size_t found = std::string::npos;
    for (std::size_t pos = chars.find(needle); pos != std::string::npos; pos = chars.find(needle, pos + 1)) {
      if (pos == 0 || chars[pos - 1] == '\0') {
        found = pos;
        break;
      }
    }
    if (found == std::string::npos) {
      found = chars.size();
      chars += needle;
    }
    abbreviation[i] = static_cast<std::int32_t>(found);
  }
  if (chars.size() > kMaxChars) return false;

  auto scratch = std::make_unique<std::uint8_t[]>(kTimeZoneRuleSize);
  std::uint8_t* r = scratch.get();
  std::memset(r, 0, kTimeZoneRuleSize);
  store<std::int32_t>(r, static_cast<std::int32_t>(kept.size()));
  store<std::int32_t>(r + 4, static_cast<std::int32_t>(types.size()));
  store<std::int32_t>(r + 8, static_cast<std::int32_t>(chars.size()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    store<std::int64_t>(r + kOffTimes + 8 * i, kept[i].first);
    r[kOffTypes + i] = static_cast<std::uint8_t>(kept[i].second);
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    std::uint8_t* e = r + kOffTypeInfo + 16 * i;
    store<std::int32_t>(e, types[i].offset);
    e[4] = types[i].dst ? 1 : 0;
    store<std::int32_t>(e + 8, abbreviation[i]);
  }
  std::memcpy(r + kOffChars, chars.data(), chars.size());
  if (!rule_is_valid(r)) return false;
  std::memcpy(out, r, kTimeZoneRuleSize);
  return true;
}

// A zone name names a file below the database folder and nothing else.
bool safe_zone_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '/') return false;
  for (const auto& part : std::filesystem::path(name)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

std::string canonical_name(std::string name) {
  static const char* const kUtcNames[] = {"Etc/UTC", "Etc/UCT", "Etc/Universal", "Etc/Zulu", "UCT",
                                          "Universal", "Zulu", "Etc/GMT", "GMT", "Etc/GMT0"};
  for (const char* n : kUtcNames)
    if (name == n) return "UTC";
  return name;
}

}  // namespace

std::string zoneinfo_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

namespace {

std::string after_zoneinfo(const std::string& path) {
  const auto at = path.rfind("zoneinfo/");
  return at == std::string::npos ? std::string() : path.substr(at + 9);
}

// The zone a TZif file stands for: its place in the tz database after all
// links are followed, else /etc/timezone when the file is the system's
// /etc/localtime, else the file's own name.
std::string zone_name_of_file(const std::string& path) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (!ec) {
    const std::string name = after_zoneinfo(resolved.string());
    if (!name.empty()) return name;
  }
  if (std::filesystem::equivalent(path, "/etc/localtime", ec) && !ec) {
    std::ifstream in("/etc/timezone");
    std::string line;
    if (in && std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (safe_zone_name(line)) return line;
    }
  }
  return std::filesystem::path(path).filename().string();
}

// The device location name field holds 35 bytes.
std::string fit_location(std::string name) {
  if (name.size() > 35) name.resize(35);
  return name;
}

}  // namespace

bool build_host_zone_rule(const char* tz, const std::string& localtime_path, std::uint8_t* rule,
                          std::string* location_name) {
  auto done = [&](const std::string& name) {
    if (location_name) *location_name = fit_location(name);
    return true;
  };
  auto fall_back = [&](const std::string& why) {
    log::message(log::kWarn, "time", "host time zone %s; using UTC", why.c_str());
    write_utc(rule);
    if (location_name) *location_name = "UTC";
    return false;
  };
  // An empty TZ means UTC, as the C library reads it.
  if (tz && *tz == '\0') {
    write_utc(rule);
    return done("UTC");
  }
  // Unset: the zone the system's /etc/localtime holds.
  std::string value = tz ? tz : localtime_path;
  if (!value.empty() && value[0] == ':') value.erase(0, 1);
  if (value.empty()) value = localtime_path;

  if (value[0] == '/') {
    const std::string name = canonical_name(zone_name_of_file(value));
    if (name == "UTC") {
      write_utc(rule);
      return done(name);
    }
    if (build_from_file(value, rule)) return done(name);
    return fall_back("file " + value + " cannot be read as a zone");
  }
  const std::string name = canonical_name(value);
  if (name == "UTC") {
    write_utc(rule);
    return done(name);
  }
  std::error_code ec;
  const std::string file = zoneinfo_dir() + "/" + value;
  if (safe_zone_name(value) && std::filesystem::is_regular_file(file, ec)) {
    if (build_from_file(file, rule)) return done(name);
    return fall_back("\"" + value + "\" cannot be read from " + file);
  }
  // Not a database zone: a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
  if (build_from_posix(value, rule)) return done(value);
  return fall_back("\"" + value + "\" is neither a zone nor a POSIX rule");
}

void MakeUtcRule(std::uint8_t* rule) { write_utc(rule); }

bool build_time_zone_rule_for(const std::string& location, std::uint8_t* rule) {
  if (canonical_name(location) == "UTC") {
    write_utc(rule);
    return true;
  }
  return safe_zone_name(location) && build_from_file(zoneinfo_dir() + "/" + location, rule);
}

bool BuildTimeZoneRule(std::uint8_t* rule, std::string* location_name) {
  return build_host_zone_rule(std::getenv("TZ"), "/etc/localtime", rule, location_name);
}

bool rule_is_valid(const std::uint8_t* rule) {
  auto r = std::make_unique<Rule>();
  decode(rule, *r);
  return valid(*r);
}

bool rule_to_calendar_time(const std::uint8_t* rule, std::int64_t time, CalendarTime& calendar,
                           CalendarAdditionalInfo& info) {
  auto copy = std::make_unique<Rule>();
  Rule& r = *copy;
  decode(rule, r);
  if (!valid(r)) return false;
  std::int64_t years = 0;
  if (!cycle_into_span(r, time, years)) return false;
  const Rule::Type& type = r.type_info[type_at(r, time)];
  std::int64_t local = 0;
  if (__builtin_add_overflow(time, static_cast<std::int64_t>(type.utc_offset), &local)) return false;
  const std::int64_t days = floor_div(local, 86400);
  // Not local - days * 86400: that product leaves the range near the minimum.
  std::int64_t rest = local % 86400;
  if (rest < 0) rest += 86400;
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  year += years;
  if (year < INT16_MIN || year > INT16_MAX) return false;
  calendar = {};
  calendar.year = static_cast<std::int16_t>(year);
  calendar.month = static_cast<std::uint8_t>(month);
  calendar.day = static_cast<std::uint8_t>(day);
  calendar.hour = static_cast<std::uint8_t>(rest / 3600);
  calendar.minute = static_cast<std::uint8_t>(rest / 60 % 60);
  calendar.second = static_cast<std::uint8_t>(rest % 60);
  info = {};
  info.day_of_week = static_cast<std::uint32_t>(((days + 4) % 7 + 7) % 7);
  info.day_of_year = static_cast<std::uint32_t>(days - days_from_civil(year - years, 1, 1));
  const int start = type.abbreviation_index;
  for (int i = 0; i < 8 && start + i < r.char_count && r.chars[start + i] != '\0'; ++i)
    info.abbreviation[i] = r.chars[start + i];
  info.is_dst = type.is_dst ? 1 : 0;
  info.utc_offset = type.utc_offset;
  return true;
}

int rule_to_posix_time(const std::uint8_t* rule, const CalendarTime& calendar, std::int64_t out[2]) {
  auto copy = std::make_unique<Rule>();
  Rule& r = *copy;
  decode(rule, r);
  if (!valid(r) || calendar.month < 1 || calendar.month > 12 || calendar.day < 1 || calendar.day > 31) return 0;
  const std::int64_t local = (days_from_civil(calendar.year, calendar.month, 1) + calendar.day - 1) * 86400 +
                             calendar.hour * 3600 + calendar.minute * 60 + calendar.second;
  std::vector<std::int64_t> found;
  for (int i = 0; i < r.type_count; ++i) {
    const std::int32_t offset = r.type_info[i].utc_offset;
    bool seen = false;
    for (int j = 0; j < i; ++j) seen = seen || r.type_info[j].utc_offset == offset;
    if (seen) continue;
    const std::int64_t candidate = local - offset;
    std::int64_t lookup = candidate, years = 0;
    if (!cycle_into_span(r, lookup, years)) continue;
    if (r.type_info[type_at(r, lookup)].utc_offset == offset) found.push_back(candidate);
  }
  std::sort(found.begin(), found.end());
  const int n = static_cast<int>(std::min<std::size_t>(found.size(), 2));
  for (int i = 0; i < n; ++i) out[i] = found[i];
  return n;
}

}  // namespace vexa::services
