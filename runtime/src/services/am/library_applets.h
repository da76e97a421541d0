#pragma once
// Library applets: the creator, one applet's state and its accessor, and the
// software keyboard. Every applet is answered at once, inside Start, as on an
// offline machine with one user; only the keyboard may keep running while the
// player types or the game checks the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/keyboard_exchange.h"
#include "ipc/service.h"
#include "kernel/handle_table.h"
#include "services/am/am_state.h"

namespace vexa::services {

inline constexpr std::uint32_t kResultInlineKeyboard = 0x59080;
inline constexpr std::uint32_t kResultAppletCancelled = 0x2C80;
inline constexpr std::uint32_t kResultPlayerSelectCancelled = 0x27C;

inline constexpr std::uint32_t kAppletControllerSupport = 12;
inline constexpr std::uint32_t kAppletDataManagement = 13;
inline constexpr std::uint32_t kAppletError = 14;
inline constexpr std::uint32_t kAppletNetConnect = 15;
inline constexpr std::uint32_t kAppletPlayerSelect = 16;
inline constexpr std::uint32_t kAppletSoftwareKeyboard = 17;
inline constexpr std::uint32_t kAppletShop = 20;
inline constexpr std::uint32_t kAppletFriends = 26;
inline constexpr std::uint32_t kAppletGameShare = 36;

// Sizes of the keyboard's storages.
inline constexpr std::size_t kKeyboardAnswerSize = 2008;
inline constexpr std::size_t kKeyboardCheckRequestSize = 2012;

// One created applet. Fields that change after creation are used only with
// am_mutex held; the events are signalled and cleared under it.
struct AppletState {
  AppletState(std::uint32_t word, std::uint32_t requested_mode);

  std::uint32_t applet_id;
  std::uint32_t applet_word;
  std::uint32_t mode;
  bool started = false;
  bool completed = false;
  std::deque<StorageData> in_data;  // read by position, never removed
  std::deque<StorageData> interactive_in;
  std::deque<StorageData> out_data;
  std::deque<StorageData> interactive_out;
  std::shared_ptr<kernel::EventState> state_changed_event;
  std::shared_ptr<kernel::EventState> out_data_event;
  std::shared_ptr<kernel::EventState> interactive_out_event;
  std::shared_ptr<kernel::EventState> cmd170_event;
  // Software keyboard only.
  bool utf8_text = false;
  bool text_check = false;
  std::u16string answer;
  gfx::KeyboardQuestion question;

  // Storage #index of in_data; null when not pushed.
  const std::vector<std::uint8_t>* in_storage(std::size_t index) const;
  void push_out_data(StorageData data);
  void end();
  void keyboard_answered(bool accepted);
  void keyboard_finish(std::uint32_t result);
};

std::shared_ptr<ipc::Service> make_library_applet_accessor(std::uint32_t word, std::uint32_t mode);

// Start's branches and the keyboard's steps; am_mutex held.
void start_library_applet(const std::shared_ptr<AppletState>& applet);
void start_keyboard(const std::shared_ptr<AppletState>& applet);
void keyboard_text_check(const std::shared_ptr<AppletState>& applet);
void ask_overlay_keyboard(const std::shared_ptr<AppletState>& applet);

// A little-endian value at `at` of a storage; 0 where the storage is too short.
template <class T>
T storage_value(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  T v{};
  if (at <= bytes.size() && bytes.size() - at >= sizeof(T)) std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// Text conversions of the keyboard's storages.
std::string read_utf16_text(const std::vector<std::uint8_t>& storage, std::size_t offset, std::size_t count);
std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace vexa::services
