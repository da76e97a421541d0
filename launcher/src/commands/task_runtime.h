// The asynchronous task run time of the task commands: a few worker threads
// that run queued jobs; nobody waits for a job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tsr_launcher {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned threads = 4);
  ~TaskRuntime();  // lets running jobs finish; queued ones are dropped
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  unsigned max_threads_;
  unsigned idle_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tsr_launcher
