#include "config/log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "config/settings.h"

namespace vexa::log {
namespace {

constexpr size_t kMessageBytes = 4096;
constexpr size_t kMaxMessage = 2000;
constexpr int kFlushEvery = 100;

struct State {
  std::mutex mutex;
  FILE* file = nullptr;
  std::string path;
  bool echo_stderr = true;
  bool echo_all = false;
  std::uint64_t counts[5] = {};
  int unflushed = 0;
  std::uint64_t start_ns = 0;
  Sink sink = nullptr;
  void* sink_user = nullptr;
};

State& state() {
  static State* s = new State();  // lines may still be logged from static destructors
  return *s;
}

std::atomic<int> g_threshold{kInfo};
std::atomic<bool> g_set_up{false};
thread_local char t_name[64];

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void set_up(const Options& options, bool first_line) {
  // Resolve path and threshold before taking the log mutex: the settings
  // store has its own lock and the two are never held together.
  std::string path = options.path ? options.path : "vexa.log";
  if (const char* env = std::getenv("VEXA_LOG")) {
    path = env;
  } else if (config::has("log", "path")) {
    path = config::get_string("log", "path", "");
  }
  int threshold = options.level;
  if (const char* env = std::getenv("VEXA_LOG_LEVEL")) {
    threshold = parse_level(env, options.level);
  } else if (config::has("log", "level")) {
    threshold = parse_level(config::get_string("log", "level", "").c_str(), options.level);
  }

  State& s = state();
  std::lock_guard lock(s.mutex);
  if (first_line && g_set_up.load()) return;
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path.clear();
  g_threshold.store(threshold);
  s.echo_stderr = options.echo_stderr;
  s.echo_all = options.echo_all;
  for (auto& c : s.counts) c = 0;
  s.unflushed = 0;
  s.start_ns = now_ns();

  if (!path.empty()) {
    // Only a regular file is kept as the previous log: a device such as
    // /dev/null must never be renamed away.
    struct stat st {};
    if (options.keep_previous && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::string prev = path + ".prev";
      std::remove(prev.c_str());
      std::rename(path.c_str(), prev.c_str());
    }
    s.file = std::fopen(path.c_str(), "w");
    if (s.file) {
      s.path = path;
    } else {
      std::fprintf(stderr, "vexa: cannot open log file '%s'\n", path.c_str());
    }
  }
  g_set_up.store(true);
}

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

bool enabled(int lvl) { return lvl >= 0 && lvl <= kTrace && lvl <= g_threshold.load(std::memory_order_relaxed); }

void init(const Options& options) { set_up(options, false); }

void message(int lvl, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(lvl, tag, format, args);
  va_end(args);
}

void vmessage(int lvl, const char* tag, const char* format, va_list args) {
  if (!g_set_up.load()) set_up(Options{}, true);
  if (!enabled(lvl)) return;

  char buf[kMessageBytes];
  std::vsnprintf(buf, sizeof buf, format ? format : "", args);
  std::string msg(buf);
  for (char& c : msg)
    if (c == '\r' || c == '\n') c = ' ';
  if (msg.size() > kMaxMessage) {
    size_t cut = kMaxMessage;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(msg[cut]))) --cut;
    msg.resize(cut);
    msg += "...";
  }

  static constexpr char kLetters[] = {'E', 'W', 'I', 'D', 'T'};
  State& s = state();
  std::lock_guard lock(s.mutex);
  const char* name = t_name[0] ? t_name : "-";
  double secs = static_cast<double>(now_ns() - s.start_ns) / 1e9;
  char prefix[256];
  std::snprintf(prefix, sizeof prefix, "[%10.6f %c t%lu %s] ", secs, kLetters[lvl],
                static_cast<unsigned long>(syscall(SYS_gettid)), name);
  std::string line = prefix;
  if (tag) line += tag;
  line += ": ";
  line += msg;

  ++s.counts[lvl];
  if (s.file) {
    std::fputs(line.c_str(), s.file);
    std::fputc('\n', s.file);
    if (lvl <= kWarn) {
      std::fflush(s.file);
      s.unflushed = 0;
    } else if (++s.unflushed >= kFlushEvery) {
      std::fflush(s.file);
      s.unflushed = 0;
    }
  }
  if (s.echo_stderr && (lvl <= kWarn || s.echo_all)) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  if (s.sink) s.sink(lvl, line.c_str(), s.sink_user);
}

void flush() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fflush(s.file);
  s.unflushed = 0;
}

void close() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file) {
    std::fflush(s.file);
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path.clear();
}

const char* file_path() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.path.c_str();
}

void set_thread_name(const char* name) {
  std::strncpy(t_name, name ? name : "", sizeof t_name - 1);
  t_name[sizeof t_name - 1] = '\0';
}

const char* thread_name() { return t_name; }

void set_level(int lvl) { g_threshold.store(lvl, std::memory_order_relaxed); }
int level() { return g_threshold.load(std::memory_order_relaxed); }

int parse_level(const char* text, int fallback) {
  std::string t = text ? text : "";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.erase(t.begin());
  while (!t.empty() && blank(t.back())) t.pop_back();
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '4') return t[0] - '0';
  static constexpr const char* kNames[] = {"error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 5; ++i)
    if (t == kNames[i]) return i;
  return fallback;
}

const char* level_name(int lvl) {
  static constexpr const char* kNames[] = {"error", "warn", "info", "debug", "trace"};
  return lvl >= 0 && lvl <= kTrace ? kNames[lvl] : "?";
}

std::uint64_t count(int lvl) {
  if (lvl < 0 || lvl > kTrace) return 0;
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.counts[lvl];
}

void set_sink(Sink sink, void* user) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = sink;
  s.sink_user = sink ? user : nullptr;
}

}  // namespace vexa::log
