#include "commands/task_runtime.h"

namespace tsr_launcher {

TaskRuntime::TaskRuntime(unsigned threads) : max_threads_(threads == 0 ? 1 : threads) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskRuntime::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // Threads start on demand, so a launcher that never runs a task has none.
  if (idle_ == 0 && threads_.size() < max_threads_) threads_.emplace_back([this] { run(); });
  lock.unlock();
  wake_.notify_one();
}

void TaskRuntime::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace tsr_launcher
