#pragma once
// The on-screen keyboard's question exchange: the applet services' keyboard
// thread posts a question and blocks; the overlay takes it and answers.

#include <cstdint>
#include <string>

namespace vexa::gfx {

struct KeyboardQuestion {
  std::string title;  // empty: the overlay titles it "Keyboard"
  std::string header;
  std::string sub_text;
  std::string guide;
  std::string ok_text;  // empty: "OK"
  std::string initial_text;
  std::uint32_t max_length = 0;  // code points; 0 means no limit
  std::uint32_t min_length = 0;
  bool password = false;
};

// Posts the question once no other is open, then blocks (no time limit) until
// it is answered; true with the text in `answer` when the player confirmed,
// false (answer untouched) when they cancelled.
bool keyboard_ask(const KeyboardQuestion& question, std::string& answer);
// The open question's id (0 = none); copies the question into `out` when one
// is open and `out` is given.
std::uint64_t keyboard_pending(KeyboardQuestion* out);
// Answers the open question when `id` is its id; otherwise dropped.
void keyboard_answer(std::uint64_t id, bool accepted, const std::string& text);

}  // namespace vexa::gfx
