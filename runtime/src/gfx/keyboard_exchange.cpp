#include "gfx/keyboard_exchange.h"

#include <condition_variable>
#include <mutex>

#include "diag/immortal.h"

namespace vexa::gfx {

namespace {

struct Exchange {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t open_id = 0;
  std::uint64_t next_id = 1;
  KeyboardQuestion question;
  bool accepted = false;
  std::string answer;
};

// Never destroyed: a detached keyboard thread may still wait in it at exit.
Exchange& exchange() {
  static diag::Immortal<Exchange> e;
  return e.value;
}

}  // namespace

bool keyboard_ask(const KeyboardQuestion& question, std::string& answer) {
  Exchange& e = exchange();
  std::unique_lock lock(e.lock);
  e.changed.wait(lock, [&] { return e.open_id == 0; });
  const std::uint64_t id = e.next_id++;
  e.open_id = id;
  e.question = question;
  e.changed.wait(lock, [&] { return e.open_id != id; });
  if (e.accepted) answer = e.answer;
  return e.accepted;
}

std::uint64_t keyboard_pending(KeyboardQuestion* out) {
  Exchange& e = exchange();
  std::lock_guard lock(e.lock);
  if (e.open_id != 0 && out) *out = e.question;
  return e.open_id;
}

void keyboard_answer(std::uint64_t id, bool accepted, const std::string& text) {
  Exchange& e = exchange();
  {
    std::lock_guard lock(e.lock);
    if (id == 0 || id != e.open_id) return;
    e.accepted = accepted;
    e.answer = text;
    e.open_id = 0;
  }
  // Wakes the asker and the next asker queued behind it.
  e.changed.notify_all();
}

}  // namespace vexa::gfx
