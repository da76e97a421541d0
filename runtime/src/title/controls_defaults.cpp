#include "title/controls_defaults.h"

#include <algorithm>

#include "config/settings.h"
#include "title/game_profile.h"

namespace vexa {
namespace {

enum Action : std::uint8_t {
  kMoveForward = 1, kMoveBack = 2, kMoveLeft = 3, kMoveRight = 4,
  kLookUp = 5, kLookDown = 6, kLookLeft = 7, kLookRight = 8,
  kDpadUp = 19, kDpadDown = 20, kDpadLeft = 21, kDpadRight = 22,
  kBtnA = 33, kBtnB = 34, kBtnX = 35, kBtnY = 36, kBtnL = 37, kBtnR = 38,
  kBtnZl = 39, kBtnZr = 40, kBtnPlus = 41, kBtnMinus = 42, kBtnLstick = 43, kBtnRstick = 44,
};

constexpr std::int32_t kRevision = 12;

constexpr const char kFactoryText[] =
    "# Factory controls. Only what differs from play mode's built-in values is\n"
    "# listed here; edit freely, the game keeps your changes.\n"
    "\n"
    "[meta]\n"
    "defaults_rev = 12\n"
    "\n"
    "[bindings.all]\n"
    "# Mouse1 is the left button, Mouse3 the right one; one wheel notch is one\n"
    "# d-pad step.\n"
    "W = move_forward\n"
    "S = move_back\n"
    "A = move_left\n"
    "D = move_right\n"
    "Up = move_forward\n"
    "Down = move_back\n"
    "Left = move_left\n"
    "Right = move_right\n"
    "I = look_up\n"
    "K = look_down\n"
    "J = look_left\n"
    "L = look_right\n"
    "E = btn_a\n"
    "Mouse1 = btn_a\n"
    "Return = btn_a\n"
    "Space = btn_b\n"
    "Backspace = btn_b\n"
    "Escape = btn_b\n"
    "Mouse3 = btn_r\n"
    "1 = btn_y\n"
    "2 = btn_a\n"
    "3 = btn_b\n"
    "4 = btn_x\n"
    "Q = btn_zl\n"
    "R = btn_zr\n"
    "F = btn_l\n"
    "G = btn_r\n"
    "Tab = btn_plus\n"
    "M = btn_lstick\n"
    "WheelUp = dpad_up\n"
    "WheelDown = dpad_down\n"
    "Left Ctrl = btn_rstick\n"
    "\n"
    "[mouse]\n"
    "# The mouse drives the camera and its buttons are bound, so it must not\n"
    "# also act as a menu pointer.\n"
    "menu_cursor = 0\n";

// Row order matters: an earlier row that binds a key keeps a later row for
// the same key from adding a second binding (M at revisions 11 and 7).
constexpr BindingHistoryRow kBindingHistory[] = {
    {7, 0, "W", kMoveForward},  {7, 0, "S", kMoveBack},      {7, 0, "A", kMoveLeft},
    {7, 0, "D", kMoveRight},    {7, 0, "Up", kMoveForward},  {7, 0, "Down", kMoveBack},
    {7, 0, "Left", kMoveLeft},  {7, 0, "Right", kMoveRight}, {7, 0, "I", kLookUp},
    {7, 0, "K", kLookDown},     {7, 0, "J", kLookLeft},      {7, 0, "L", kLookRight},
    {7, 0, "E", kBtnA},         {7, 0, "Mouse1", kBtnA},     {7, 0, "Return", kBtnA},
    {7, 0, "Space", kBtnB},     {7, 0, "Backspace", kBtnB},  {7, 0, "Escape", kBtnB},
    {7, 0, "Mouse3", kBtnR},    {11, 0, "M", kBtnLstick},    {10, 0, "WheelUp", kDpadUp},
    {10, 0, "WheelDown", kDpadDown}, {9, 0, "1", kBtnY},     {9, 0, "2", kBtnA},
    {9, 0, "3", kBtnB},         {9, 0, "4", kBtnX},          {7, 0, "Q", kBtnZl},
    {7, 0, "R", kBtnZr},        {7, 0, "F", kBtnL},          {7, 0, "G", kBtnR},
    {7, 0, "Tab", kBtnPlus},    {7, 0, "M", kBtnMinus},      {8, 0, "V", kBtnLstick},
    {7, 0, "Left Ctrl", kBtnRstick},
};

constexpr ValueChangeRow kValueChanges[] = {
    {12, "mouse", "menu_cursor", "1", "0"},
};

constexpr ActionLabel kLabels[] = {
    {kMoveForward, "前进", "移动", "Move forward"},
    {kMoveBack, "后退", "移动", "Move back"},
    {kMoveLeft, "左移", "移动", "Move left"},
    {kMoveRight, "右移", "移动", "Move right"},
    {kLookUp, "视角上", "视角", "Look up"},
    {kLookDown, "视角下", "视角", "Look down"},
    {kLookLeft, "视角左", "视角", "Look left"},
    {kLookRight, "视角右", "视角", "Look right"},
    {kBtnA, "确认 / 攻击 (A)", "按键", "Confirm / attack (A)"},
    {kBtnB, "取消 / 跳跃 (B)", "按键", "Cancel / jump (B)"},
    {kBtnX, "X", "按键", "X"},
    {kBtnY, "Y", "按键", "Y"},
    {kBtnL, "L", "按键", "L"},
    {kBtnR, "锁定 (R)", "按键", "Lock on (R)"},
    {kBtnZl, "ZL (技能盘翻页)", "按键", "ZL (arts palette)"},
    {kBtnZr, "ZR (技能盘翻页)", "按键", "ZR (arts palette)"},
    {kBtnPlus, "菜单 (+)", "按键", "Menu (+)"},
    {kBtnMinus, "地图 (-)", "按键", "Map (-)"},
    {kBtnLstick, "左摇杆按下", "按键", "Left stick press"},
    {kBtnRstick, "右摇杆按下", "按键", "Right stick press"},
    {kDpadUp, "十字键 上", "按键", "D-pad up"},
    {kDpadDown, "十字键 下", "按键", "D-pad down"},
    {kDpadLeft, "十字键 左", "按键", "D-pad left"},
    {kDpadRight, "十字键 右", "按键", "D-pad right"},
};

constexpr ControlVocabulary kVocabulary = {
    nullptr, nullptr, kLabels, static_cast<std::int32_t>(std::size(kLabels)),
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr ControlsDefaults kRecord = {
    kFactoryText,
    kRevision,
    kBindingHistory,
    static_cast<std::int32_t>(std::size(kBindingHistory)),
    &kVocabulary,
    kValueChanges,
    static_cast<std::int32_t>(std::size(kValueChanges)),
};

}  // namespace

const ControlsDefaults& controls_defaults() { return kRecord; }

void install_controls_defaults() { game_profile_copy()->input_record = &kRecord; }

const char* action_label(const ControlsDefaults& record, std::uint8_t action, bool english) {
  const ControlVocabulary* v = record.vocabulary;
  if (!v || !v->labels) return nullptr;
  for (std::int32_t i = 0; i < v->label_count; ++i)
    if (v->labels[i].action == action) return english ? v->labels[i].english_label : v->labels[i].chinese_label;
  return nullptr;
}

}  // namespace vexa
