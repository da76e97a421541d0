// The command channel's unit of work: a named command, its JSON arguments and
// a reply slot filled exactly once with an answer or one line of failure text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tsr_launcher {

class App;
using Json = nlohmann::ordered_json;

struct Outcome {
  bool ok = true;
  Json value;         // the answer when ok
  std::string error;  // the failure text otherwise

  static Outcome answer(Json v) { return {true, std::move(v), {}}; }
  static Outcome failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Fills a reply once; later calls are ignored. Copies share the one slot, so
// a task can carry it to another thread.
class ReplySlot {
 public:
  ReplySlot() = default;
  explicit ReplySlot(std::function<void(Outcome)> deliver)
      : state_(std::make_shared<State>(std::move(deliver))) {}
  void operator()(Outcome outcome) const {
    if (state_ && !state_->filled.exchange(true)) state_->deliver(std::move(outcome));
  }

 private:
  struct State {
    explicit State(std::function<void(Outcome)> d) : deliver(std::move(d)) {}
    std::function<void(Outcome)> deliver;
    std::atomic<bool> filled{false};
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  Json args = Json::object();
  ReplySlot reply;
};

// Matches the name exactly against the command table and runs the command
// (synchronous ones before returning, task ones on the task run time).
// Returns false, without replying, when the name is not a command.
bool invoke_dispatch(App& app, Invocation invocation);

// The shell's side: dispatch, or reject with "Command {} not found".
void invoke(App& app, Invocation invocation);

// How an answer goes over the channel: {"ok": value} or {"err": text}.
std::string envelope(const Outcome& outcome);

}  // namespace tsr_launcher
