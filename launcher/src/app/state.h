// The process-wide state records that commands and worker threads share.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process.h"

namespace tsr_launcher {

namespace setup {

// Progress of a Set up run; also the payload of "setup-status".
struct SetupProgress {
  std::string state;  // "", "running", "done", "cancelled", "error"
  std::string step;   // "python", "setup" or "" in a final record
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;
};
nlohmann::ordered_json to_json(const SetupProgress& progress);

inline constexpr std::size_t kLogTailLines = 600;

struct Shared {
  std::mutex status_mutex;
  SetupProgress status;
  std::mutex log_mutex;  // never held together with status_mutex
  std::deque<std::string> log_tail;
  std::atomic<std::uint64_t> start_time{0};
  std::atomic<std::uint64_t> finish_time{0};
  process::ChildGroup engine;  // the running engine until it is collected
  std::atomic<bool> cancel{false};
  // The last run's worker thread: joined before the next run starts and when
  // the application ends.
  std::mutex worker_mutex;
  std::thread worker;
};

}  // namespace setup

namespace update {

struct UpdateStatus {
  std::string state;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;
  std::string version;
  std::optional<bool> rebuild;
  std::string rebuild_reason;
};
nlohmann::ordered_json to_json(const UpdateStatus& status);

struct Shared {
  std::mutex mutex;
  UpdateStatus status;
  // The releases the last check_update answered, by version: start_update
  // takes the release from here, never the page's copy of its address or
  // digest. Guarded by `mutex`.
  std::vector<nlohmann::ordered_json> checked;
  std::atomic<bool> cancel{false};
  // The last run's worker: joined before the next run and at the end.
  std::mutex worker_mutex;
  std::thread worker;
};

}  // namespace update

struct DownloadStatus {
  std::string state;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;
};
nlohmann::ordered_json to_json(const DownloadStatus& status);

namespace streamline {
struct Shared {
  std::mutex mutex;
  DownloadStatus status;
  std::atomic<bool> cancel{false};
  std::mutex worker_mutex;
  std::thread worker;
};
}  // namespace streamline

namespace fsr {
struct Shared {
  std::mutex mutex;
  DownloadStatus status;
  std::atomic<bool> cancel{false};
  std::mutex worker_mutex;
  std::thread worker;
};
}  // namespace fsr

}  // namespace tsr_launcher
