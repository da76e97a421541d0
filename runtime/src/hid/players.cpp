#include "hid/players.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/log.h"
#include "config/settings.h"

namespace vexa::hid {
namespace {

constexpr const char* kTag = "play";

struct Claim {
  std::int32_t id = 0;
  std::int32_t slot = -1;
  std::uint8_t had_input = 0;
};

struct Players {
  std::mutex mutex;
  bool enabled = false;
  bool loaded = false;
  bool multi = true;
  std::int32_t keyboard = 1;
  std::string slot_settings[kPlayerSlots];
  Claim claims[kMaxGamepads];
  std::int32_t last_count = 0;
  std::int32_t last_ids[kMaxGamepads] = {};
  std::string last_names[kMaxGamepads];
  std::int32_t last_slots[kMaxGamepads] = {};
};

Players& players() {
  static Players p;
  return p;
}

std::int32_t keyboard_setting(const std::string& text) {
  if (text == "0" || text == "none" || text == "off") return 0;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 100) break;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 1, 8));
}

void load(Players& p) {
  if (p.loaded) return;
  p.loaded = true;
  p.multi = config::get_string("players", "mode", "multi") != "single";
  p.keyboard = keyboard_setting(config::get_string("players", "keyboard", "1"));
  for (int s = 0; s < kPlayerSlots; ++s) {
    const std::string key = "p" + std::to_string(s + 1);
    std::string v = config::get_string("players", key.c_str(), "auto");
    p.slot_settings[s] = v.empty() ? "auto" : v;
  }
}

// The file has one line per key: a control character would end the line
// and let a device name write further settings.
bool has_control_character(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

void save_players_key(const std::string& key, const std::string& value) {
  std::string error;
  if (has_control_character(value)) {
    error = "the value holds a control character";
  } else if (config::write_values("players", key.c_str(), value, &error)) {
    log::message(log::kInfo, kTag, "[players] %s -> %s saved to vexa.ini", key.c_str(), value.c_str());
    return;
  }
  log::message(log::kWarn, kTag, "cannot save [players] %s to vexa.ini: %s", key.c_str(), error.c_str());
}

void copy_text(char (&dst)[96], const std::string& src) {
  const std::size_t n = std::min(src.size(), sizeof dst - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

void assign_players(const GamepadEntry* gamepads, std::int32_t count, const bool* has_input, PlayerAssignment* out) {
  Players& p = players();
  std::lock_guard lock(p.mutex);
  load(p);
  const int n = gamepads ? std::clamp(count, 0, kMaxGamepads) : 0;

  std::string names[kMaxGamepads];
  for (int i = 0; i < n; ++i) {
    const std::string base = gamepads[i].name.empty() ? "Gamepad" : gamepads[i].name;
    int same = 0;
    for (int j = 0; j < i; ++j)
      if (gamepads[j].name == gamepads[i].name) ++same;
    names[i] = same ? base + " #" + std::to_string(same + 1) : base;
  }

  PlayerAssignment result;
  std::int32_t slots[kMaxGamepads];
  std::fill(std::begin(slots), std::end(slots), -1);
  const bool multi = p.enabled && p.multi;
  const auto index_of = [&](std::int32_t id) {
    for (int i = 0; i < n; ++i)
      if (gamepads[i].id == id) return i;
    return -1;
  };

  if (!multi) {
    for (int i = 0; i < n; ++i) slots[i] = 0;
    if (n > 0) result.occupied[0] = 1;
    result.keyboard_slot = 0;
    for (Claim& c : p.claims) c = Claim{};
  } else {
    bool taken[kPlayerSlots] = {};
    for (int s = 0; s < kPlayerSlots; ++s) {
      const std::string& setting = p.slot_settings[s];
      if (setting == "auto") continue;
      taken[s] = true;
      if (setting == "none") continue;
      for (int i = 0; i < n; ++i)
        if (slots[i] == -1 && names[i] == setting) {
          slots[i] = s;
          break;
        }
    }
    for (Claim& c : p.claims) {
      if (c.slot == -1) continue;
      const int i = index_of(c.id);
      if (i < 0 || slots[i] != -1 || taken[c.slot]) {
        c = Claim{};
        continue;
      }
      slots[i] = c.slot;
      taken[c.slot] = true;
    }
    for (int i = 0; i < n; ++i) {
      if (slots[i] != -1) continue;
      int free_slot = -1;
      for (int s = 0; s < kPlayerSlots; ++s)
        if (!taken[s]) {
          free_slot = s;
          break;
        }
      if (free_slot < 0) break;
      Claim* claim = nullptr;
      for (Claim& c : p.claims)
        if (c.slot == -1) {
          claim = &c;
          break;
        }
      if (!claim) continue;
      *claim = Claim{gamepads[i].id, free_slot, 0};
      slots[i] = free_slot;
      taken[free_slot] = true;
      log::message(log::kInfo, kTag, "players: %s joined as player %d", names[i].c_str(), free_slot + 1);
    }
    for (Claim& c : p.claims) {
      if (c.slot == -1 || c.had_input) continue;
      const int i = index_of(c.id);
      if (i < 0 || !has_input || !has_input[i]) continue;
      c.had_input = 1;
      Claim* idle = nullptr;
      for (Claim& o : p.claims)
        if (&o != &c && o.slot != -1 && o.slot < c.slot && !o.had_input && (!idle || o.slot < idle->slot)) idle = &o;
      if (!idle) continue;
      std::swap(c.slot, idle->slot);
      slots[i] = c.slot;
      const int other = index_of(idle->id);
      if (other >= 0) slots[other] = idle->slot;
      log::message(log::kInfo, kTag, "players: %s has input and moves up to player %d (an idle gamepad held that seat)",
                   names[i].c_str(), c.slot + 1);
    }
    for (int i = 0; i < n; ++i)
      if (slots[i] >= 0) result.occupied[slots[i]] = 1;
    result.keyboard_slot = p.keyboard - 1;
  }
  result.multi = multi ? 1 : 0;
  for (int i = 0; i < n; ++i) result.slots[i] = slots[i];

  p.last_count = n;
  for (int i = 0; i < n; ++i) {
    p.last_ids[i] = gamepads[i].id;
    p.last_names[i] = names[i];
    p.last_slots[i] = slots[i];
  }
  if (out) *out = result;
}

std::int32_t player_of_gamepad(std::int32_t id) {
  Players& p = players();
  std::lock_guard lock(p.mutex);
  for (int i = 0; i < p.last_count; ++i)
    if (p.last_ids[i] == id) return p.last_slots[i];
  return -1;
}

void players_view(PlayersView* out) {
  if (!out) return;
  Players& p = players();
  std::lock_guard lock(p.mutex);
  load(p);
  PlayersView v;
  v.enabled = p.enabled ? 1 : 0;
  v.multi = p.multi ? 1 : 0;
  v.keyboard = p.keyboard;
  for (int s = 0; s < kPlayerSlots; ++s) {
    copy_text(v.slots[s].setting, p.slot_settings[s]);
    for (int i = 0; i < p.last_count; ++i)
      if (p.last_slots[i] == s) {
        copy_text(v.slots[s].gamepad, p.last_names[i]);
        break;
      }
  }
  v.gamepad_count = p.last_count;
  for (int i = 0; i < p.last_count; ++i) {
    copy_text(v.gamepads[i].name, p.last_names[i]);
    v.gamepads[i].slot = p.last_slots[i];
  }
  *out = v;
}

void set_players_mode(bool multi) {
  {
    Players& p = players();
    std::lock_guard lock(p.mutex);
    load(p);
    p.multi = multi;
  }
  save_players_key("mode", multi ? "multi" : "single");
}

void set_keyboard_player(std::int32_t player) {
  const std::int32_t clamped = std::clamp(player, 0, 8);
  {
    Players& p = players();
    std::lock_guard lock(p.mutex);
    load(p);
    p.keyboard = clamped;
  }
  save_players_key("keyboard", player <= 0 ? "off" : std::to_string(clamped));
}

void set_player_device(std::int32_t slot, const std::string& name) {
  if (slot < 0 || slot >= kPlayerSlots || name.empty()) return;
  std::vector<int> changed;
  {
    Players& p = players();
    std::lock_guard lock(p.mutex);
    load(p);
    if (name != "auto" && name != "none")
      for (int s = 0; s < kPlayerSlots; ++s)
        if (s != slot && p.slot_settings[s] == name) {
          p.slot_settings[s] = "auto";
          changed.push_back(s);
        }
    p.slot_settings[slot] = name;
    for (Claim& c : p.claims)
      if (c.slot == slot) c = Claim{};
  }
  for (int s : changed) save_players_key("p" + std::to_string(s + 1), "auto");
  save_players_key("p" + std::to_string(slot + 1), name);
}

void set_players_enabled(bool on) {
  Players& p = players();
  std::lock_guard lock(p.mutex);
  p.enabled = on;
}

bool players_enabled() {
  Players& p = players();
  std::lock_guard lock(p.mutex);
  return p.enabled;
}

namespace detail {
void reset_players() {
  Players& p = players();
  std::lock_guard lock(p.mutex);
  p.loaded = false;
  for (Claim& c : p.claims) c = Claim{};
  p.last_count = 0;
}
}  // namespace detail

}  // namespace vexa::hid
